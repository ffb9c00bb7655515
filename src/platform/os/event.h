// SPDX-License-Identifier: MIT
// Win32-style event objects: on Linux a mutex and a condition variable
// (monotonic clock), on Windows the system's own events. The engine hands
// buffers between its threads through these alone, so every wait is bounded by
// the caller and reports one of four outcomes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signalled, Timeout, Failed, Abandoned };

class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // false on a closed event, which keeps its state. Not [[nodiscard]]: the
  // engine sets and resets events it owns, where a closed event only means
  // the engine is stopping, and its link thread drops the outcome.
  bool set();
  bool reset();
  // Waits up to timeout_ms (kInfinite: no limit; 0 only tests the state). An
  // automatic-reset event is cleared by the wait that takes it. A suspension
  // point of the calling platform thread (see thread.h): a suspended thread
  // stops before it waits and before it returns, and never takes an
  // automatic-reset event while it is suspended, so that it cannot sit on one
  // that other threads use as a lock.
  // Not [[nodiscard]]: a wait used as a pause (the link thread's) has no
  // outcome to act on.
  WaitResult wait(uint32_t timeout_ms);
  // State without taking it (an automatic-reset event stays set; on Windows it
  // is taken and set again); false once closed.
  [[nodiscard]] bool is_set() const;
  // Waiters still blocked are woken with Abandoned; every later wait, set or
  // reset on a closed event fails (wait returns Failed). false when it was
  // already closed. The event must outlive its waiters: share it (EventPtr).
  [[nodiscard]] bool close();
  [[nodiscard]] bool closed() const;

 private:
#ifdef _WIN32
  // The event itself, and a manual-reset one set by close() that every wait
  // also waits on, so that close wakes the waiters as Windows would not.
  // closed_ answers closed() without a system call, and so does signalled_
  // is_set() for a manual-reset event, whose state only set() and reset()
  // change (under mirror_mutex_, so that the two stay in step). The engine's
  // link thread looks at its stop event at every poll position.
  void* handle_ = nullptr;
  void* closed_handle_ = nullptr;
  bool manual_reset_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> signalled_{false};
  std::mutex mirror_mutex_;
#else
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool manual_reset_;
  bool signalled_;
  bool closed_ = false;
#endif
};

using EventPtr = std::shared_ptr<Event>;
[[nodiscard]] inline EventPtr make_event(bool manual_reset, bool initially_set) {
  return std::make_shared<Event>(manual_reset, initially_set);
}

}  // namespace platform
