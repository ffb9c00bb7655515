// SPDX-License-Identifier: MIT
// The loopback plug. Nothing runs in the background: each byte written is
// stamped with the moment its stop bit would leave a real line, and every call
// first settles what has "arrived" by now. Waits are condition-variable waits
// on the monotonic clock up to the next moment that matters.
//
// Timing model, as a UART with a driver queue would show it:
//   - a byte starts when the line is free, and arrives one frame time later;
//   - the driver's transmit queue is empty once the last byte has started
//     (wait_tx_empty, EV_TXEMPTY); the transmitter is empty once it has arrived;
//   - the receive queue holds what setup_queues allowed; bytes arriving at a
//     full queue are lost and reported as CE_RXOVER;
//   - a write blocks while the transmit queue is full, bounded by the line time.
#include "platform/serial/serial_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/os/errors.h"
#include "platform/os/thread.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr uint32_t kMinQueue = 16, kMaxQueue = 1u << 20;

class LoopSerialPort final : public SerialPort {
 public:
  explicit LoopSerialPort(std::string url) : device_(std::move(url)) {
    frame_ = nanoseconds(frame_time_ns(settings_));
    apply_modem_controls(settings_);
  }

  int setup_queues(uint32_t in_bytes, uint32_t out_bytes) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    settle(Clock::now());
    in_queue_ = std::clamp(in_bytes, kMinQueue, kMaxQueue);
    out_queue_ = std::clamp(out_bytes, kMinQueue, kMaxQueue);
    return 0;
  }

  int get_settings(CommSettings& out) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    out = settings_;
    return 0;
  }

  int set_settings(const CommSettings& settings) override {
    if (int e = check_line_format(settings); e != 0) return e;
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    settle(Clock::now());
    settings_ = settings;
    // Bytes already on the way keep the times they were sent with.
    frame_ = nanoseconds(frame_time_ns(settings_));
    apply_modem_controls(settings_);
    return 0;
  }

  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    suspension_point();
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!open_) return false;
      const auto now = Clock::now();
      settle(now);
      if (arrived_ > 0) {
        out = line_.front().byte;
        line_.pop_front();
        --arrived_;
        return true;
      }
      if (now >= deadline) return false;
      auto wake = deadline;
      if (!line_.empty()) wake = std::min(wake, line_.front().arrives);
      cv_.wait_until(lock, wake);
    }
  }

  int write(std::span<const uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    if (!open_) return kErrBadHandle;
    auto now = Clock::now();
    const auto budget = frame_ * static_cast<int64_t>(2 * (bytes.size() + out_queue_));
    const auto deadline = now + budget + std::chrono::seconds(1);
    for (uint8_t b : bytes) {
      for (;;) {
        if (!open_) return kErrBadHandle;
        now = Clock::now();
        settle(now);
        if (queued_unstarted(now) < out_queue_) break;
        if (now >= deadline) return kErrTimedOut;
        // Room comes when the oldest waiting byte starts.
        const auto room_at = idle_at_ - frame_ * static_cast<int64_t>(out_queue_) + nanoseconds(1);
        cv_.wait_until(lock, std::min(deadline, room_at));
      }
      const auto start = std::max(now, idle_at_);
      idle_at_ = start + frame_;
      line_.push_back({b, idle_at_});
      tx_armed_ = true;
    }
    cv_.notify_all();
    return 0;
  }

  int wait_tx_empty(uint32_t timeout_ms) override {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!open_) return kErrBadHandle;
      const auto now = Clock::now();
      const auto empty_at = idle_at_ - frame_;
      if (now >= empty_at) return 0;
      if (now >= deadline) return kErrTimedOut;
      cv_.wait_until(lock, std::min(deadline, empty_at));
    }
  }

  bool transmitter_empty() override {
    std::lock_guard lock(mutex_);
    return Clock::now() >= idle_at_;
  }

  uint32_t transmit_remaining_us() override {
    std::lock_guard lock(mutex_);
    const auto left = idle_at_ - Clock::now();
    return left.count() > 0
               ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1)
               : 0;
  }

  int purge(uint32_t flags) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    const auto now = Clock::now();
    settle(now);
    if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) {
      line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(arrived_));
      arrived_ = 0;
    }
    if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) {
      line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(arrived_), line_.end());
      idle_at_ = std::min(idle_at_, now);
      tx_armed_ = false;
    }
    cv_.notify_all();
    return 0;
  }

  size_t drop_stale_input() override {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    settle(Clock::now());
    const size_t dropped = arrived_;
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(arrived_));
    arrived_ = 0;
    cv_.notify_all();
    return dropped;
  }

  int set_dtr(bool on) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    dtr_ = on;
    return 0;
  }

  int set_rts(bool on) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    rts_ = on;
    return 0;
  }

  uint8_t modem_control() override {
    std::lock_guard lock(mutex_);
    return static_cast<uint8_t>((dtr_ ? MCR_DTR : 0) | (rts_ ? MCR_RTS : 0));
  }

  uint8_t modem_status() override {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    return static_cast<uint8_t>((rts_ ? MSR_CTS : 0) | (dtr_ ? MSR_DSR : 0));
  }

  int set_event_mask(uint32_t mask) override {
    std::lock_guard lock(mutex_);
    if (!open_) return kErrBadHandle;
    settle(Clock::now());
    mask_ = mask;
    events_ &= mask;
    return 0;
  }

  uint32_t take_events() override {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    settle(now);
    if ((mask_ & EV_TXEMPTY) && tx_armed_ && now >= idle_at_ - frame_) {
      events_ |= EV_TXEMPTY;
      tx_armed_ = false;
    }
    const uint32_t taken = events_ & mask_;
    events_ = 0;
    return taken;
  }

  uint32_t take_errors() override {
    std::lock_guard lock(mutex_);
    settle(Clock::now());
    const uint32_t taken = errors_;
    errors_ = 0;
    return taken;
  }

  int close() override {
    std::lock_guard lock(mutex_);
    open_ = false;
    line_.clear();
    arrived_ = 0;
    cv_.notify_all();
    return 0;
  }

  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }

  const std::string& device() const override { return device_; }

  uint32_t byte_time_us() const override {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>((frame_.count() + 999) / 1000);
  }

 private:
  struct InFlight {
    uint8_t byte;
    Clock::time_point arrives;
  };

  void apply_modem_controls(const CommSettings& s) {
    dtr_ = s.fDtrControl != DTR_CONTROL_DISABLE;
    rts_ = s.fRtsControl == RTS_CONTROL_ENABLE || s.fRtsControl == RTS_CONTROL_HANDSHAKE;
  }

  // Bytes written that have not started on the line yet.
  size_t queued_unstarted(Clock::time_point now) const {
    if (idle_at_ <= now || frame_.count() == 0) return 0;
    return static_cast<size_t>((idle_at_ - now) / frame_);
  }

  // Moves what has arrived by now into the receive queue; what finds the queue
  // full is lost, as it would be in a UART whose reader is late. Exact even
  // though it runs late: no read can have happened since the last settle.
  void settle(Clock::time_point now) {
    size_t fresh = 0;
    while (arrived_ + fresh < line_.size() && line_[arrived_ + fresh].arrives <= now) ++fresh;
    if (fresh == 0) return;
    if (mask_ & EV_RXCHAR) events_ |= EV_RXCHAR;
    const size_t room = in_queue_ > arrived_ ? in_queue_ - arrived_ : 0;
    if (fresh > room) {
      const auto first_lost = line_.begin() + static_cast<std::ptrdiff_t>(arrived_ + room);
      line_.erase(first_lost, first_lost + static_cast<std::ptrdiff_t>(fresh - room));
      errors_ |= CE_RXOVER;
      fresh = room;
    }
    arrived_ += fresh;
  }

  const std::string device_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<InFlight> line_;  // arrived (the first arrived_) then still on the way
  size_t arrived_ = 0;
  Clock::time_point idle_at_{};  // the last written byte's stop bit leaves then
  CommSettings settings_{};
  nanoseconds frame_{0};
  uint32_t in_queue_ = 4096, out_queue_ = 4096;
  bool open_ = true;
  bool dtr_ = false, rts_ = false;
  bool tx_armed_ = false;
  uint32_t mask_ = 0, events_ = 0, errors_ = 0;
};

}  // namespace

SerialPortPtr open_loop_port(const std::string& url, int* error) {
  if (error != nullptr) *error = 0;
  return std::make_shared<LoopSerialPort>(url);
}

}  // namespace platform
