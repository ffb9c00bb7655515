// SPDX-License-Identifier: MIT
#include "platform/os/message_queue.h"

#include <algorithm>
#include <atomic>

#include "platform/os/event.h"
#include "platform/os/thread.h"

namespace platform {

namespace {

constexpr uint32_t kMinimumPeriodMs = 10;           // USER_TIMER_MINIMUM
constexpr uint32_t kMaximumPeriodMs = 0x7FFFFFFF;   // USER_TIMER_MAXIMUM

std::atomic<uint32_t> g_next_timer_id{1};

// Starts at 1 and is shared by the whole process, so two queues do not hand out the same id until
// the counter wraps. After 0xFFFFFFFF the counter yields 0, which the loop skips, and the next id
// is 1.
uint32_t new_timer_id() {
  uint32_t id;
  do {
    id = g_next_timer_id.fetch_add(1);
  } while (id == 0);
  return id;
}

std::chrono::steady_clock::time_point deadline_after(uint32_t ms) {
  if (ms == kInfinite) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

std::shared_ptr<MessageQueue> MessageQueue::current() {
  thread_local const std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  return queue;
}

void MessageQueue::post(const Message& message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  cv_.notify_all();
}

void MessageQueue::post_quit(int exit_code) {
  // Widening through intptr_t keeps the sign: exit code -1 arrives as a wparam with every bit set.
  post(Message{WM_QUIT, static_cast<uintptr_t>(static_cast<intptr_t>(exit_code)), 0});
}

MessageQueue::Clock::time_point MessageQueue::next_due_locked() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
  return next;
}

// The caller holds mutex_. Timers are looked at only when no posted message waits; the earliest
// due wins, and on a tie the lowest id, since the map is walked in id order and the comparison is
// strict.
bool MessageQueue::take_locked(Message& out, bool remove, Clock::time_point now) {
  if (!messages_.empty()) {
    out = messages_.front();
    if (remove) messages_.pop_front();
    return true;
  }
  auto first = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due <= now && (first == timers_.end() || it->second.due < first->second.due)) first = it;
  }
  if (first == timers_.end()) return false;
  out = Message{WM_TIMER, first->first, 0};
  // Counted from now, not from the old due time: a 10 ms timer due at 100 and taken at 135 is next
  // due at 145.
  if (remove) first->second.due = now + first->second.period;
  return true;
}

bool MessageQueue::peek(Message& out, bool remove) {
  std::lock_guard lock(mutex_);
  return take_locked(out, remove, Clock::now());
}

bool MessageQueue::wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next_due = next_due_locked();
    // Tested before the deadline, so a message already waiting counts even with a timeout of 0.
    if (!messages_.empty() || next_due <= now) return true;
    if (now >= deadline) return false;
    const Clock::time_point wake = std::min(deadline, next_due);
    // Neither a deadline nor a timer: only a notify from post or set_timer can end this sleep.
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
}

bool MessageQueue::wait(uint32_t timeout_ms) {
  const Clock::time_point deadline = deadline_after(timeout_ms);
  suspension_point();
  bool ready;
  {
    std::unique_lock lock(mutex_);
    ready = wait_locked(lock, deadline);
  }
  suspension_point();
  return ready;
}

void MessageQueue::dispatch(const Message& message) {
  if (message.message != WM_TIMER) return;
  std::shared_ptr<const std::function<void()>> procedure;
  {
    std::lock_guard lock(mutex_);
    const auto it = timers_.find(static_cast<uint32_t>(message.wparam));
    if (it == timers_.end()) return;
    // The copy lets the procedure run without mutex_, which set_timer and kill_timer lock
    // themselves, and keeps it alive if it erases its own entry.
    procedure = it->second.procedure;
  }
  if (procedure && *procedure) (*procedure)();
}

int MessageQueue::pump(uint32_t wait_ms) {
  const Clock::time_point deadline = deadline_after(wait_ms);
  int dispatched = 0;
  for (;;) {
    suspension_point();
    // A timer taken in this pass becomes due at least 10 ms after `pass`, so it fires at most once
    // per pass. Messages posted meanwhile are still taken in it.
    const Clock::time_point pass = Clock::now();
    Message message;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!take_locked(message, true, pass)) break;
      }
      dispatch(message);
      ++dispatched;
      if (message.message == WM_QUIT) return dispatched;
    }
    // With wait_ms 0 the deadline is no later than `pass`, so one pass is made.
    if (pass >= deadline) return dispatched;
    std::unique_lock lock(mutex_);
    if (!wait_locked(lock, deadline)) return dispatched;
  }
}

uint32_t MessageQueue::set_timer(uint32_t period_ms, std::function<void()> procedure) {
  const auto period = std::chrono::milliseconds(std::clamp(period_ms, kMinimumPeriodMs, kMaximumPeriodMs));
  const uint32_t id = new_timer_id();
  {
    std::lock_guard lock(mutex_);
    timers_[id] = Timer{period, Clock::now() + period,
                        std::make_shared<const std::function<void()>>(std::move(procedure))};
  }
  cv_.notify_all();  // a wait elsewhere recomputes its wake-up time
  return id;
}

// A procedure that dispatch has already copied still runs once after this returns true.
bool MessageQueue::kill_timer(uint32_t id) {
  std::lock_guard lock(mutex_);
  return timers_.erase(id) != 0;
}

size_t MessageQueue::timer_count() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace platform
