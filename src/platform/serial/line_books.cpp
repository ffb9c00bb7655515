// SPDX-License-Identifier: MIT
#include "platform/serial/line_books.h"

#include <algorithm>

#include "platform/serial/serial_port.h"

namespace platform {

// Keeps two separate records for a serial line: one atomic tick count for when the transmitter
// falls idle, and bit sets of events and errors waiting to be collected. Writes push the tick
// count forward, while drains and purges only pull it back. The free note_drained updates both,
// the event book under the caller's mutex and the estimate after releasing it.
int64_t line_ticks(uint64_t frame_ns, size_t bytes) {
  return std::chrono::duration_cast<LineClock::duration>(
             std::chrono::nanoseconds(frame_ns * static_cast<uint64_t>(bytes)))
      .count();
}

void TransmitEstimate::note_written(int64_t now_ticks, uint64_t frame_ns, size_t bytes) {
  if (bytes == 0) return;
  const int64_t idle = idle_ticks_.load(std::memory_order_relaxed);
  // Starting from the later time queues the burst behind unsent bytes without counting idle gaps:
  // with now 300 and 100 ticks of line time, idle 500 becomes 600, but idle 200 becomes 400.
  idle_ticks_.store(std::max(idle, now_ticks) + line_ticks(frame_ns, bytes), std::memory_order_relaxed);
}

void TransmitEstimate::note_drained(uint64_t frame_ns) {
  const int64_t cap = LineClock::now().time_since_epoch().count() + line_ticks(frame_ns, kTransmitFifoBytes);
  int64_t idle = idle_ticks_.load(std::memory_order_relaxed);
  // A failed exchange reloads idle, so the cap is tested again against the newest value.
  while (idle > cap && !idle_ticks_.compare_exchange_weak(idle, cap, std::memory_order_relaxed)) {
  }
}

void TransmitEstimate::forget_until(int64_t now_ticks) {
  int64_t idle = idle_ticks_.load(std::memory_order_relaxed);
  while (idle > now_ticks && !idle_ticks_.compare_exchange_weak(idle, now_ticks, std::memory_order_relaxed)) {
  }
}

LineClock::time_point TransmitEstimate::idle_at() const {
  return LineClock::time_point(LineClock::duration(idle_ticks_.load(std::memory_order_relaxed)));
}

uint32_t TransmitEstimate::remaining_us() const {
  const auto left = idle_at() - LineClock::now();
  if (left.count() <= 0) return 0;
  // The added 1 keeps a remainder under a microsecond from reading as 0; exactly 2 us left gives
  // 3.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1);
}

void CommEventBook::set_mask(uint32_t mask) {
  mask_ = mask;
  // Pending events outside the new mask are dropped for good; widening it later does not bring
  // them back.
  events_ &= mask;
}

bool CommEventBook::transmit_empty_armed() const { return (mask_ & EV_TXEMPTY) && tx_armed_; }

void CommEventBook::note_transmit_empty() {
  if (!tx_armed_) return;
  events_ |= EV_TXEMPTY & mask_;
  // Disarms even when the mask leaves EV_TXEMPTY out, so a later mask hears nothing of this write.
  tx_armed_ = false;
}

void CommEventBook::note_received() {
  if (mask_ & EV_RXCHAR) events_ |= EV_RXCHAR;
}

void CommEventBook::note_errors(uint32_t errors) {
  // Errors are kept whatever the mask; it filters only the events.
  errors_ |= errors;
  if ((errors & CE_BREAK) && (mask_ & EV_BREAK)) events_ |= EV_BREAK;
  if ((errors & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) && (mask_ & EV_ERR)) events_ |= EV_ERR;
}

uint32_t CommEventBook::take_events() {
  const uint32_t taken = events_ & mask_;
  events_ = 0;
  return taken;
}

uint32_t CommEventBook::take_errors() {
  const uint32_t taken = errors_;
  errors_ = 0;
  return taken;
}

void note_drained(std::mutex& state_mutex, const uint64_t& frame_ns, CommEventBook& events,
                  TransmitEstimate& transmit, std::atomic<bool>& drained) {
  uint64_t ns;
  {
    std::lock_guard lock(state_mutex);
    ns = frame_ns;
    events.note_transmit_empty();
  }
  transmit.note_drained(ns);
  drained.store(true, std::memory_order_relaxed);
}

}  // namespace platform
