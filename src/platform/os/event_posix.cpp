// SPDX-License-Identifier: MIT
#include "platform/os/event.h"

#include <chrono>

#include "platform/os/thread.h"

namespace platform {

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), signalled_(initially_set) {}

Event::~Event() = default;

bool Event::set() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    signalled_ = true;
  }
  // An automatic-reset event releases one waiter, but the one woken may be
  // suspended and leave it to another, so every waiter looks.
  cv_.notify_all();
  return true;
}

bool Event::reset() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  signalled_ = false;
  return true;
}

WaitResult Event::wait(uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout_ms != kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);

  suspension_point();
  std::unique_lock lock(mutex_);
  if (closed_) return WaitResult::Failed;
  for (;;) {
    if (closed_) {
      lock.unlock();
      suspension_point();
      return WaitResult::Abandoned;
    }
    if (signalled_) {
      if (!suspension_pending()) {
        if (!manual_reset_) signalled_ = false;
        return WaitResult::Signalled;
      }
      // Suspended: leave the event to others and stop here until resumed.
      lock.unlock();
      suspension_point();
      lock.lock();
      continue;
    }
    if (!bounded) {
      cv_.wait(lock);
    } else if (Clock::now() >= deadline) {
      lock.unlock();
      suspension_point();
      return WaitResult::Timeout;
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return signalled_ && !closed_;
}

bool Event::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Event::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform
