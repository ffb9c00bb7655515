// SPDX-License-Identifier: MIT
// The thread's own message queue (PostThreadMessageA, PeekMessageA,
// TranslateMessage, DispatchMessageA) and timers without a window (SetTimer,
// KillTimer). A timer's WM_TIMER carries our procedure as lParam, so whatever
// loop dispatches it (pump(), or the host's GetMessage loop) runs the timer.
#include "platform/os/message_queue.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/os/event.h"

namespace platform {

namespace {

constexpr uint32_t kMinimumPeriodMs = USER_TIMER_MINIMUM;
constexpr uint32_t kMaximumPeriodMs = USER_TIMER_MAXIMUM;

struct TimerEntry {
  // Shared so that a procedure can kill its own timer while it runs.
  std::shared_ptr<const std::function<void()>> procedure;
  const MessageQueue* queue;
};

struct Timers {
  std::mutex mutex;
  std::map<UINT_PTR, TimerEntry> entries;
};

Timers& timers() {
  // Never destroyed: a timer may tick while the process runs its static destructors.
  static Timers* instance = new Timers;
  return *instance;
}

void CALLBACK timer_procedure(HWND, UINT, UINT_PTR id, DWORD) {
  std::shared_ptr<const std::function<void()>> procedure;
  {
    Timers& t = timers();
    std::lock_guard lock(t.mutex);
    if (auto it = t.entries.find(id); it != t.entries.end()) procedure = it->second.procedure;
  }
  if (!procedure) {
    // Killed from another thread, where KillTimer cannot reach it: this is its owner.
    KillTimer(nullptr, id);
    return;
  }
  if (*procedure) (*procedure)();
}

Message from_msg(const MSG& msg) {
  return Message{msg.message, static_cast<uintptr_t>(msg.wParam), static_cast<intptr_t>(msg.lParam)};
}


// The queues of the threads that asked for one. Not a thread_local
// shared_ptr: libstdc++ registers a thread_local's destructor with a
// reference on the DLL that holds it (GetModuleHandleExW), given back only
// when the thread ends, so a host thread that once started the engine or
// pumped would keep the DLL loaded through every FreeLibrary. The thread's
// own slot is a plain pointer, which needs no destructor; the objects live
// here, and go with the DLL's static destructors. An entry whose thread has
// ended is dropped when another thread joins.
struct QueueEntry {
  HANDLE thread = nullptr;  // to see that it has ended
  std::shared_ptr<MessageQueue> queue;
};

struct Queues {
  std::mutex mutex;
  std::vector<QueueEntry> entries;
  ~Queues() {
    for (QueueEntry& e : entries)
      if (e.thread != nullptr) CloseHandle(e.thread);
  }
};

Queues& queues() {
  static Queues instance;
  return instance;
}

thread_local MessageQueue* t_queue = nullptr;

}  // namespace

std::shared_ptr<MessageQueue> MessageQueue::current() {
  Queues& all = queues();
  if (t_queue != nullptr) {
    std::lock_guard lock(all.mutex);
    for (const QueueEntry& e : all.entries)
      if (e.queue.get() == t_queue) return e.queue;
  }
  auto q = std::make_shared<MessageQueue>();
  q->thread_id_ = GetCurrentThreadId();
  // A thread has a queue only once it has called a message function.
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  std::lock_guard lock(all.mutex);
  std::erase_if(all.entries, [](QueueEntry& e) {
    if (e.thread == nullptr || WaitForSingleObject(e.thread, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(e.thread);
    return true;
  });
  all.entries.push_back(QueueEntry{self, q});
  t_queue = q.get();
  return q;
}

void MessageQueue::post(const Message& message) {
  PostThreadMessageA(thread_id_, message.message, static_cast<WPARAM>(message.wparam),
                     static_cast<LPARAM>(message.lparam));
}

void MessageQueue::post_quit(int exit_code) {
  if (GetCurrentThreadId() == thread_id_) {
    PostQuitMessage(exit_code);
  } else {
    PostThreadMessageA(thread_id_, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
  }
}

bool MessageQueue::peek(Message& out, bool remove) {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  out = from_msg(msg);
  return true;
}

bool MessageQueue::wait(uint32_t timeout_ms) {
  MSG msg;
  if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return true;
  const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return r == WAIT_OBJECT_0 && PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

void MessageQueue::dispatch(const Message& message) {
  MSG msg{};
  msg.message = message.message;
  msg.wParam = static_cast<WPARAM>(message.wparam);
  msg.lParam = static_cast<LPARAM>(message.lparam);
  msg.time = GetTickCount();
  DispatchMessageA(&msg);
}

int MessageQueue::pump(uint32_t wait_ms) {
  const ULONGLONG start = GetTickCount64();
  int dispatched = 0;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ++dispatched;
      if (msg.message == WM_QUIT) return dispatched;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (wait_ms == 0) return dispatched;
    DWORD left = INFINITE;
    if (wait_ms != kInfinite) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= wait_ms) return dispatched;
      left = static_cast<DWORD>(wait_ms - elapsed);
    }
    if (MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT &&
        wait_ms != kInfinite) {
      return dispatched;
    }
  }
}

uint32_t MessageQueue::set_timer(uint32_t period_ms, std::function<void()> procedure) {
  const UINT period = std::clamp(period_ms, kMinimumPeriodMs, kMaximumPeriodMs);
  Timers& t = timers();
  // Under the lock, so that the first tick cannot come before the entry.
  std::lock_guard lock(t.mutex);
  const UINT_PTR id = SetTimer(nullptr, 0, period, &timer_procedure);
  if (id == 0) return 0;
  t.entries[id] = TimerEntry{std::make_shared<const std::function<void()>>(std::move(procedure)), this};
  return static_cast<uint32_t>(id);
}

bool MessageQueue::kill_timer(uint32_t id) {
  bool known;
  {
    Timers& t = timers();
    std::lock_guard lock(t.mutex);
    known = t.entries.erase(id) != 0;
  }
  if (known && GetCurrentThreadId() == thread_id_) KillTimer(nullptr, id);
  return known;
}

size_t MessageQueue::timer_count() const {
  Timers& t = timers();
  std::lock_guard lock(t.mutex);
  return static_cast<size_t>(std::count_if(t.entries.begin(), t.entries.end(),
                                           [this](const auto& entry) { return entry.second.queue == this; }));
}

}  // namespace platform
