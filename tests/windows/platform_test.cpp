// SPDX-License-Identifier: MIT
// The Win32 backend of the platform layer, where it is not the serial port
// (the port has its own contract suite): the fault guard's codes, real thread
// suspension and exit codes, events, thread timers served by a message loop,
// the shared section and named mappings, port names. A plain program: Wine
// runs it beside the DLLs, and it exits 0 when every check holds.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/os/event.h"
#include "platform/os/errors.h"
#include "platform/os/fault_guard.h"
#include "platform/os/message_queue.h"
#include "platform/serial/serial_port.h"
#include "platform/os/shared_block.h"
#include "platform/os/thread.h"

#include <windows.h>

namespace {

int failures = 0;

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition);     \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

uint64_t now_ms() { return GetTickCount64(); }

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;

void fault_guard_codes() {
  const auto null_write = platform::run_guarded([] { *g_null = 1; });
  CHECK(null_write && *null_write == 0xC0000005u);
  const auto divide = platform::run_guarded([] { g_zero = 10 / g_zero; });
  CHECK(divide && *divide == 0xC0000094u);
  const auto thrown = platform::run_guarded([] { throw std::runtime_error("x"); });
  CHECK(thrown && *thrown == 0xE06D7363u);
  // Nested: the inner guard takes the fault, the outer body goes on to its end.
  bool outer_finished = false;
  std::optional<uint32_t> inner;
  const auto outer = platform::run_guarded([&] {
    inner = platform::run_guarded([] { *g_null = 2; });
    outer_finished = true;
  });
  CHECK(!outer && outer_finished && inner && *inner == 0xC0000005u);
  // The guard is whole again after each fault, on this thread and others.
  int ran = 0;
  for (int i = 0; i < 3; ++i) CHECK(!platform::run_guarded([&] { ++ran; }));
  CHECK(ran == 3);
  std::atomic<uint32_t> on_thread{0};
  int error = 0;
  auto t = platform::Thread::start(
      [&]() -> uint32_t {
        on_thread = platform::run_guarded([] { *g_null = 3; }).value_or(0);
        return 0;
      },
      10240, platform::ThreadPriority::Normal, &error);
  CHECK(t && t->join(5000) == platform::WaitResult::Signalled && on_thread == 0xC0000005u);
}

void threads() {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> turns{0};
  int error = 0;
  auto t = platform::Thread::start(
      [&]() -> uint32_t {
        while (!go) {
          ++turns;
          Sleep(1);
        }
        return 42;
      },
      10240, platform::ThreadPriority::Highest, &error);
  CHECK(t != nullptr);
  if (!t) return;
  Sleep(50);
  CHECK(t->running() && t->exit_code() == platform::kStillActive);
  // Suspension is the system's: the thread stops wherever it is, counted.
  CHECK(t->suspend() == 0 && t->suspend() == 1 && t->suspend_count() == 2);
  Sleep(20);
  const uint64_t stopped_at = turns;
  Sleep(150);
  CHECK(turns == stopped_at);
  CHECK(t->resume() == 2 && t->resume() == 1 && t->suspend_count() == 0);
  Sleep(150);
  CHECK(turns > stopped_at);
  CHECK(t->join(50) == platform::WaitResult::Timeout);
  go = true;
  CHECK(t->join(5000) == platform::WaitResult::Signalled);
  CHECK(!t->running() && t->exit_code() == 42);
  int e = 0;
  CHECK(t->suspend(&e) == -1 && e != 0);
}

void events() {
  auto manual = platform::make_event(true, false);
  CHECK(!manual->is_set() && manual->wait(0) == platform::WaitResult::Timeout);
  CHECK(manual->set() && manual->is_set() && manual->wait(0) == platform::WaitResult::Signalled);
  CHECK(manual->is_set());  // a wait does not take a manual-reset event
  CHECK(manual->reset() && !manual->is_set());

  auto automatic = platform::make_event(false, true);
  CHECK(automatic->is_set() && automatic->is_set());  // looking does not take it
  CHECK(automatic->wait(0) == platform::WaitResult::Signalled);
  CHECK(automatic->wait(0) == platform::WaitResult::Timeout);

  const uint64_t start = now_ms();
  CHECK(manual->wait(100) == platform::WaitResult::Timeout);
  CHECK(now_ms() - start >= 90);

  // close() wakes a waiter with Abandoned; later calls fail.
  std::atomic<int> outcome{-1};
  int error = 0;
  auto waiter = platform::Thread::start(
      [&]() -> uint32_t {
        outcome = static_cast<int>(manual->wait(platform::kInfinite));
        return 0;
      },
      0, platform::ThreadPriority::Normal, &error);
  Sleep(100);
  CHECK(manual->close() && !manual->close() && manual->closed());
  CHECK(waiter && waiter->join(5000) == platform::WaitResult::Signalled);
  CHECK(outcome == static_cast<int>(platform::WaitResult::Abandoned));
  CHECK(manual->wait(0) == platform::WaitResult::Failed && !manual->set() && !manual->is_set());
}

void timers() {
  auto queue = platform::MessageQueue::current();
  int ticks = 0;
  const uint32_t id = queue->set_timer(50, [&] { ++ticks; });
  CHECK(id != 0 && queue->timer_count() == 1);
  // A host's own loop serves the timer as well as pump() does.
  const uint64_t until = now_ms() + 400;
  MSG msg;
  while (now_ms() < until) {
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
  CHECK(ticks >= 3);
  const int by_loop = ticks;
  CHECK(queue->pump(300) >= 2 && ticks > by_loop);
  // Killed from another thread: it stops at once, and the owner's next tick
  // takes it off the system's queue.
  int error = 0;
  auto killer = platform::Thread::start([&]() -> uint32_t { return queue->kill_timer(id) ? 1 : 0; }, 0,
                                        platform::ThreadPriority::Normal, &error);
  CHECK(killer && killer->join(5000) == platform::WaitResult::Signalled && killer->exit_code() == 1);
  CHECK(queue->timer_count() == 0);
  const int at_kill = ticks;
  queue->pump(300);
  CHECK(ticks == at_kill);
  // A quit message ends the pump early and counts.
  queue->post_quit(7);
  const uint64_t start = now_ms();
  CHECK(queue->pump(5000) == 1 && now_ms() - start < 2000);
}

void shared_blocks() {
  struct Payload {
    uint32_t value;
  };
  int inits = 0;
  const auto init = [&](void* p) {
    ++inits;
    static_cast<Payload*>(p)->value = 1234;
  };
  // The section: the same bytes for every opener, laid out once.
  platform::SharedBlock a, b;
  CHECK(a.open("", sizeof(Payload), init) == 0 && b.open("", sizeof(Payload), init) == 0);
  CHECK(inits == 1 && a.as<Payload>() == b.as<Payload>() && b.as<Payload>()->value == 1234);
  platform::SharedBlock wrong;
  CHECK(wrong.open("", sizeof(Payload) + 8, init) == platform::kErrInvalid);
  CHECK(wrong.open("", 1 << 20, init) == platform::kErrInvalid);  // larger than the section
  CHECK(a.claim_owner() && a.owned_by_me() && b.owned_by_me());
  CHECK(a.live_owner() == static_cast<pid_t>(GetCurrentProcessId()));
  a.release_owner();
  CHECK(!b.owned_by_me() && b.live_owner() == 0);

  // A named mapping: shared by name, apart from the section.
  const std::string name = "Local\\quorvan-platform-test-" + std::to_string(GetCurrentProcessId());
  platform::SharedBlock c, d;
  CHECK(c.open(name, sizeof(Payload), init) == 0 && inits == 2);
  c.as<Payload>()->value = 99;
  CHECK(d.open(name, sizeof(Payload), init) == 0 && inits == 2 && d.as<Payload>()->value == 99);
  CHECK(c.as<Payload>() != a.as<Payload>());
}

void port_names() {
  _putenv("COM3_DEVICE=");
  CHECK(platform::resolve_port_device("COM3") == "\\\\.\\COM3");
  CHECK(platform::resolve_port_device("com3") == "\\\\.\\COM3");
  _putenv("COM3_DEVICE=loop://");
  CHECK(platform::resolve_port_device("COM3") == "loop://");
  _putenv("COM3_DEVICE=");
  CHECK(platform::resolve_port_device("COM10") == "COM10");
  int error = 0;
  CHECK(platform::SerialPort::open("\\\\.\\COM251", &error) == nullptr && error == platform::kErrNotFound);
}

}  // namespace

int main() {
  fault_guard_codes();
  threads();
  events();
  timers();
  shared_blocks();
  port_names();
  std::printf("%s\n", failures ? "FAILED" : "PASSED");
  return failures ? 1 : 0;
}
