// SPDX-License-Identifier: MIT
// Threads with the controls the engine needs: stack size, best-effort
// priority, counted suspension and a bounded wait for the end.
//
// On Windows suspension is the system's own (SuspendThread): the thread stops
// wherever it is, and the suspension points
// below do nothing.
//
// Linux cannot stop another thread at an arbitrary instruction without risking
// a lock it holds, so suspension is cooperative there: it takes effect at the target
// thread's next suspension point (every Event wait, sleep_ms, join, serial
// read and message-queue wait of that thread, and explicit suspension_point()
// calls at loop boundaries). None of these is reached with a lock of this
// layer held. A thread that runs without reaching one is not stopped.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/event.h"

namespace platform {

inline constexpr uint32_t kStillActive = 259;  // Win32's STILL_ACTIVE

enum class ThreadPriority { Idle, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// Stack sizes below this are raised to it: glibc and the sanitizers need more
// than the 10240 bytes the engine asks for.
[[nodiscard]] size_t minimum_stack_size();

class Thread : public std::enable_shared_from_this<Thread> {
 public:
  using Body = std::function<uint32_t()>;

  // Starts body on a new thread (stack_size 0: the C library's default). On
  // failure returns nullptr and sets *error to the system error code. A priority
  // that needs privilege the process lacks is dropped silently: the start
  // never fails for it.
  [[nodiscard]] static std::shared_ptr<Thread> start(Body body, size_t stack_size, ThreadPriority priority,
                                       int* error);

  // The running thread holds a reference to its own object until its body has
  // returned, so the last outside reference may go at any time: this never
  // blocks and never stops the body.
  ~Thread();

  // Linux: Highest and TimeCritical ask for a real-time policy, the others for
  // a nice value around the host's; what the process may not do is left as it
  // is. Windows: SetThreadPriority. 0, or a system error code for a real
  // failure (never for lack of privilege). Takes effect at once, also from
  // another thread.
  [[nodiscard]] int set_priority(ThreadPriority priority);
  // Previous suspend count, or -1 with *error set (kErrNoThread, or the
  // system's code) when the thread has ended. Counted: as many resumes as suspends let the thread run again.
  [[nodiscard]] int suspend(int* error = nullptr);
  [[nodiscard]] int resume(int* error = nullptr);
  [[nodiscard]] int suspend_count() const;

  // Waits for the body to return: Signalled, Timeout, or Failed when called
  // on the thread itself (it could never end). A suspension point.
  [[nodiscard]] WaitResult join(uint32_t timeout_ms);
  // kStillActive while the body runs, then its result.
  [[nodiscard]] uint32_t exit_code() const;
  [[nodiscard]] bool running() const;
  [[nodiscard]] bool is_current() const;

  // The platform thread that is running the caller, or nullptr on threads this
  // layer did not start (the host's). Valid while the caller's body runs.
  static Thread* current();

  struct State;  // shared with the running thread

 private:
  explicit Thread(std::shared_ptr<State> state);
#ifdef _WIN32
  static unsigned long __stdcall run(void* launch);
#else
  static void* run(void* launch);
#endif
  std::shared_ptr<State> state_;
};

// Blocks while the calling platform thread is suspended. A no-op elsewhere.
void suspension_point();
// True when the calling platform thread has been suspended and should stop at
// its next suspension point rather than take anything.
[[nodiscard]] bool suspension_pending();
// Sleeps ms milliseconds on the monotonic clock (0: yields); a suspension point.
void sleep_ms(uint32_t ms);
// Sleeps a short while, never spinning: microsecond pauses between looks at a
// register. Not a suspension point. Windows has no shorter sleep than its
// tick (and the C++ library spins through anything below a millisecond), so
// there the pause is a high-resolution waitable timer where the system has
// one, else rounded up to whole milliseconds; under Wine, whose delays are
// the host system's own sleeps, a delay to the microsecond.
void sleep_for(std::chrono::microseconds pause);
// Windows only: whether this process runs under Wine, where some system calls
// cost a request to the wineserver that they would not cost on Windows (and
// the reverse). Always false elsewhere.
bool running_under_wine();
// The calling thread's priority. On a platform thread, Thread::set_priority;
// on a host thread only raising is tried, so that the host never ends up below
// its default: Normal and below are no-ops there. Never fails for privilege.
[[nodiscard]] int set_current_thread_priority(ThreadPriority priority);
// Best-effort equivalent of the real-time priority class for the whole
// process: on Linux platform threads given a priority from then on sit a few
// nice steps above the host's default where the process may do that; on
// Windows the process goes to the high priority class. Never fails and never
// lowers anything.
void raise_process_priority();

}  // namespace platform
