// SPDX-License-Identifier: MIT
// Per-thread message queues with thread timers, as the watchdog needs them: a
// timer belongs to the thread that set it and fires only while that thread
// pumps its messages. On Windows this is the thread's own message queue and
// SetTimer without a window, so a host's GetMessage/DispatchMessage loop
// serves the timers as well as pump() does.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// <windows.h> defines these as macros of the same values.
#ifndef WM_QUIT
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
#endif

struct Message {
  uint32_t message = 0;
  uintptr_t wparam = 0;  // WM_TIMER: the timer id; WM_QUIT: the exit code
  intptr_t lparam = 0;
};

class MessageQueue {
 public:
  // The calling thread's queue, created on first use and kept for the thread's life.
  [[nodiscard]] static std::shared_ptr<MessageQueue> current();

  // Any thread may post.
  void post(const Message& message);
  void post_quit(int exit_code);

  // Owner thread only. Returns the first waiting message: posted messages in
  // order, then a due timer as a WM_TIMER message; remove = false leaves it
  // waiting (a timer stays due).
  [[nodiscard]] bool peek(Message& out, bool remove);
  // Owner thread only. Waits until a message is waiting or a timer is due, at
  // most timeout_ms (kInfinite: no limit); true when one is. Sleeps until the
  // next due time, never polls. A suspension point.
  [[nodiscard]] bool wait(uint32_t timeout_ms);
  // Runs a WM_TIMER message's procedure, unless the timer has been killed
  // since; other messages have no handler here. The procedure may set and
  // kill timers of this queue.
  void dispatch(const Message& message);
  // The host's message loop: dispatches what comes due for wait_ms
  // milliseconds (0: only what is due now) and returns how many messages it
  // dispatched. Stops early on WM_QUIT, which it removes and counts. A
  // suspension point. The count is information, not an outcome: callers that
  // pump for the time may drop it.
  int pump(uint32_t wait_ms);

  // Thread timers. set_timer is called on the owner thread; kill_timer from any
  // thread (on Windows a timer killed from another thread is taken off the
  // owner's queue at its next tick). Ids are never 0 and are not reused by another queue of the
  // process. Periods are held to 10 ms .. 0x7FFFFFFF ms. The next tick is due a
  // period after the last one was taken, so a timer that falls behind produces
  // one WM_TIMER, not a burst.
  [[nodiscard]] uint32_t set_timer(uint32_t period_ms, std::function<void()> procedure);
  [[nodiscard]] bool kill_timer(uint32_t id);
  [[nodiscard]] size_t timer_count() const;

 private:
#ifdef _WIN32
  unsigned long thread_id_ = 0;  // the owner
#else
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
    // Shared so that a procedure can kill its own timer while it runs.
    std::shared_ptr<const std::function<void()>> procedure;
  };

  Clock::time_point next_due_locked() const;
  // Timers count as due when due at `now`: a pass of the pump fixes its time,
  // so that a procedure slower than its period cannot hold the pass forever.
  [[nodiscard]] bool take_locked(Message& out, bool remove, Clock::time_point now);
  // Waits for a message or a due timer until deadline; true when one is.
  [[nodiscard]] bool wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::map<uint32_t, Timer> timers_;
#endif
};

}  // namespace platform
