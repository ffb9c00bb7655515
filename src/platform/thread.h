// Threads with the controls the engine needs: stack size, best-effort
// priority, counted suspension and a bounded wait for the end.
//
// Linux cannot stop another thread at an arbitrary instruction without risking
// a lock it holds, so suspension is cooperative: it takes effect at the target
// thread's next suspension point (every Event wait, sleep_ms, serial read and
// message-queue wait of that thread, and explicit suspension_point() calls at
// loop boundaries).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "event.h"

namespace platform {

inline constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE of the original platform

enum class ThreadPriority { Idle, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// Stack sizes below this are raised to it: glibc and the sanitizers need more
// than the 10240 bytes the engine asks for.
size_t minimum_stack_size();

class Thread : public std::enable_shared_from_this<Thread> {
 public:
  using Body = std::function<uint32_t()>;

  // Starts body on a new thread. On failure returns nullptr and sets *error to
  // the errno value. A priority that needs privilege the process lacks is
  // dropped silently: the start never fails for it.
  static std::shared_ptr<Thread> start(Body body, size_t stack_size, ThreadPriority priority,
                                       int* error);

  ~Thread();  // never blocks: a thread still running is left to finish on its own

  // 0, or an errno value for a real failure (never for lack of privilege).
  int set_priority(ThreadPriority priority);
  // Previous suspend count, or -1 with *error set when the thread has ended.
  int suspend(int* error = nullptr);
  int resume(int* error = nullptr);
  int suspend_count() const;

  // Waits for the body to return.
  WaitResult join(uint32_t timeout_ms);
  // kStillActive while the body runs, then its result.
  uint32_t exit_code() const;
  bool running() const;
  bool is_current() const;

  // The platform thread that is running the caller, or nullptr on threads this
  // layer did not start (the host's).
  static Thread* current();

  struct State;  // shared with the running thread; outlives this object if needed

 private:
  explicit Thread(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Blocks while the calling platform thread is suspended. A no-op elsewhere.
void suspension_point();
// Sleeps ms milliseconds on the monotonic clock; a suspension point.
void sleep_ms(uint32_t ms);
// Best-effort equivalent of the real-time priority class for the whole
// process; never fails and never lowers anything.
void raise_process_priority();

}  // namespace platform
