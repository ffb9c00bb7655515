// Per-thread message queues with thread timers, as the watchdog needs them: a
// timer belongs to the thread that set it and fires only while that thread
// pumps its messages.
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

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;

struct Message {
  uint32_t message = 0;
  uintptr_t wparam = 0;  // WM_TIMER: the timer id; WM_QUIT: the exit code
  intptr_t lparam = 0;
};

class MessageQueue {
 public:
  // The calling thread's queue, created on first use and kept for the thread's life.
  static std::shared_ptr<MessageQueue> current();

  // Any thread may post.
  void post(const Message& message);
  void post_quit(int exit_code);

  // Owner thread only. Returns the first waiting message (a due timer produces
  // a WM_TIMER message here); remove = false leaves it in the queue.
  bool peek(Message& out, bool remove);
  // Owner thread only. Waits until a message is waiting or a timer is due, at
  // most timeout_ms; true when one is. A suspension point.
  bool wait(uint32_t timeout_ms);
  // Runs a WM_TIMER message's procedure; other messages have no handler here.
  void dispatch(const Message& message);
  // The host's message loop: dispatches what comes due for wait_ms
  // milliseconds (0: only what is due now) and returns how many messages it
  // dispatched. Stops early on WM_QUIT, which it removes and counts.
  int pump(uint32_t wait_ms);

  // Thread timers. set_timer is called on the owner thread; kill_timer from any
  // thread. Ids are never 0. A timer that falls behind produces one WM_TIMER,
  // not a burst.
  uint32_t set_timer(uint32_t period_ms, std::function<void()> procedure);
  bool kill_timer(uint32_t id);
  size_t timer_count() const;

  struct Timer {
    uint32_t period_ms;
    std::chrono::steady_clock::time_point due;
    std::function<void()> procedure;
  };

 private:
  std::chrono::steady_clock::time_point next_due_locked() const;
  bool take_due_timer_locked(Message& out, bool remove);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::map<uint32_t, Timer> timers_;
};

}  // namespace platform
