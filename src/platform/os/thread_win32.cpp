// SPDX-License-Identifier: MIT
// Threads on CreateThread, with the system's own SuspendThread/ResumeThread,
// SetThreadPriority and exit codes (GetExitCodeThread): the thread's result is
// its real exit code, STILL_ACTIVE while it runs.
#include "platform/os/thread.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/os/errors.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002  // Windows 10 1803 and later
#endif

namespace platform {

struct Thread::State {
  HANDLE handle = nullptr;
  DWORD id = 0;
  // The system's count as of our last suspend or resume: what
  // suspend_count() reports without a system call.
  std::atomic<int> suspend_count{0};
  ~State() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

namespace {

thread_local Thread* t_current = nullptr;
thread_local HANDLE t_sleep_timer = nullptr;  // sleep_for's, on threads of ours

struct Launch {
  std::shared_ptr<Thread> thread;
  Thread::Body body;
  // The DLL that holds this code, kept loaded while the thread runs: a host
  // that frees the library with the engine running must not pull the code
  // from under its threads. nullptr when the code is in the program itself.
  HMODULE module = nullptr;
};

HMODULE hold_own_module() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&hold_own_module), &module)) {
    return nullptr;
  }
  if (module == GetModuleHandleW(nullptr)) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

int system_priority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Idle: return THREAD_PRIORITY_IDLE;
    case ThreadPriority::Lowest: return THREAD_PRIORITY_LOWEST;
    case ThreadPriority::BelowNormal: return THREAD_PRIORITY_BELOW_NORMAL;
    case ThreadPriority::AboveNormal: return THREAD_PRIORITY_ABOVE_NORMAL;
    case ThreadPriority::Highest: return THREAD_PRIORITY_HIGHEST;
    case ThreadPriority::TimeCritical: return THREAD_PRIORITY_TIME_CRITICAL;
    default: return THREAD_PRIORITY_NORMAL;
  }
}

// NtDelayExecution, when this runs under Wine: there a non-alertable delay
// is the host system's own sleep, to the microsecond, where a waitable timer
// costs two requests to the wineserver (arm it, wait for it) at every
// sleep, and the link thread sleeps at every poll. nullptr on Windows,
// whose delay keeps to the timer tick: the high-resolution timer serves
// there.
using DelayFn = LONG(__stdcall*)(BOOLEAN alertable, PLARGE_INTEGER interval);
DelayFn wine_delay() {
  static const DelayFn delay = [] {
    if (!running_under_wine()) return DelayFn{nullptr};
    return reinterpret_cast<DelayFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
  }();
  return delay;
}

int last_error_or(int fallback) {
  const DWORD e = GetLastError();
  return e != 0 ? static_cast<int>(e) : fallback;
}

}  // namespace

size_t minimum_stack_size() {
  // What Windows commits first; the stack still grows up to its reservation.
  return 64 * 1024;
}

Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}

Thread::~Thread() = default;

std::shared_ptr<Thread> Thread::start(Body body, size_t stack_size, ThreadPriority priority, int* error) {
  auto state = std::make_shared<State>();
  std::shared_ptr<Thread> thread(new Thread(state));
  auto* launch = new Launch{thread, std::move(body), hold_own_module()};
  const SIZE_T stack = stack_size == 0 ? 0 : std::max(stack_size, minimum_stack_size());
  // Suspended until its handle and priority are in place.
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, stack, &Thread::run, launch, CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    if (error) *error = last_error_or(kErrAgain);
    if (launch->module != nullptr) FreeLibrary(launch->module);
    delete launch;
    return nullptr;
  }
  state->handle = handle;
  state->id = id;
  SetThreadPriority(handle, system_priority(priority));  // best effort
  ResumeThread(handle);
  return thread;
}

unsigned long __stdcall Thread::run(void* argument) {
  HMODULE module;
  uint32_t code;
  {
    std::shared_ptr<Thread> self;
    Body body;
    {
      std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
      self = std::move(launch->thread);
      body = std::move(launch->body);
      module = launch->module;
    }
    t_current = self.get();
    code = body ? body() : 0;
    body = nullptr;  // what the body captured goes before anyone sees the end
    t_current = nullptr;
    if (t_sleep_timer != nullptr) CloseHandle(t_sleep_timer);
    t_sleep_timer = nullptr;
  }  // self goes before the thread ends: the object lives as long as the body
  if (module != nullptr) FreeLibraryAndExitThread(module, code);
  return code;
}

int Thread::set_priority(ThreadPriority priority) {
  if (!SetThreadPriority(state_->handle, system_priority(priority))) return last_error_or(kErrInvalid);
  return 0;
}

int Thread::suspend(int* error) {
  if (!running()) {
    if (error) *error = kErrNoThread;
    return -1;
  }
  const DWORD previous = SuspendThread(state_->handle);
  if (previous == static_cast<DWORD>(-1)) {
    if (error) *error = last_error_or(kErrNoThread);
    return -1;
  }
  // The system's count is the truth: ours follows it, also where someone
  // else suspended or resumed the thread.
  state_->suspend_count.store(static_cast<int>(previous) + 1);
  return static_cast<int>(previous);
}

int Thread::resume(int* error) {
  if (!running()) {
    if (error) *error = kErrNoThread;
    return -1;
  }
  const DWORD previous = ResumeThread(state_->handle);
  if (previous == static_cast<DWORD>(-1)) {
    if (error) *error = last_error_or(kErrNoThread);
    return -1;
  }
  state_->suspend_count.store(previous > 0 ? static_cast<int>(previous) - 1 : 0);
  return static_cast<int>(previous);
}

int Thread::suspend_count() const { return state_->suspend_count.load(); }

WaitResult Thread::join(uint32_t timeout_ms) {
  if (is_current()) return WaitResult::Failed;
  switch (WaitForSingleObject(state_->handle, timeout_ms)) {
    case WAIT_OBJECT_0: return WaitResult::Signalled;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    default: return WaitResult::Failed;
  }
}

uint32_t Thread::exit_code() const {
  DWORD code = kStillActive;
  if (!GetExitCodeThread(state_->handle, &code)) return kStillActive;
  return code;
}

bool Thread::running() const { return WaitForSingleObject(state_->handle, 0) == WAIT_TIMEOUT; }

bool Thread::is_current() const { return state_->id == GetCurrentThreadId(); }

Thread* Thread::current() { return t_current; }

void suspension_point() {}

bool suspension_pending() { return false; }

bool running_under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

void sleep_for(std::chrono::microseconds pause) {
  if (pause.count() <= 0) return;
  if (const DelayFn delay = wine_delay()) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(pause.count()) * 10;  // relative, in 100 ns
    if (delay(FALSE, &interval) == 0) return;
  }
  // A thread of ours keeps its timer until it ends; any other thread gets
  // one per call, as it has no end of ours to close it at (a thread_local
  // with a destructor would pin the DLL: see message_queue_win32.cpp).
  // nullptr where the system has no high-resolution timers (before Windows
  // 10 1803).
  const bool ours = t_current != nullptr;
  HANDLE timer = ours ? t_sleep_timer : nullptr;
  if (timer == nullptr) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (ours) t_sleep_timer = timer;
  }
  if (timer != nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(pause.count()) * 10;  // relative, in 100 ns
    const bool slept = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                       WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    if (!ours) CloseHandle(timer);
    if (slept) return;
  }
  Sleep(static_cast<DWORD>((pause.count() + 999) / 1000));
}

int set_current_thread_priority(ThreadPriority priority) {
  if (Thread* thread = Thread::current()) return thread->set_priority(priority);
  // A host thread is only ever raised, never put below its own level.
  const int wanted = system_priority(priority);
  if (priority > ThreadPriority::Normal && GetThreadPriority(GetCurrentThread()) < wanted) {
    SetThreadPriority(GetCurrentThread(), wanted);
  }
  return 0;
}

void raise_process_priority() {
  // The high class, not the real-time one: a real-time host process would
  // starve the system's own input and disk threads whenever it spins.
  const DWORD current = GetPriorityClass(GetCurrentProcess());
  if (current != HIGH_PRIORITY_CLASS && current != REALTIME_PRIORITY_CLASS) {
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  }
}

}  // namespace platform
