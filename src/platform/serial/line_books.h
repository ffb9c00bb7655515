// SPDX-License-Identifier: MIT
// The bookkeeping that every serial backend keeps the same way, whatever its
// system: when the transmitter will have sent the last byte written (an
// estimate from the bytes and the line time, corrected when the driver says
// its queue is empty), and the comm events and line errors the port has seen
// and the caller has not taken yet. The backends own the locking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

using LineClock = std::chrono::steady_clock;

// The line time of `bytes` bytes in steady-clock ticks.
int64_t line_ticks(uint64_t frame_ns, size_t bytes);

// Lock-free: the writer moves it forward, the drain wait and the turn-round
// read it from other threads.
class TransmitEstimate {
 public:
  // What a UART or a USB adapter may still hold once the driver's queue is
  // empty: 16 bytes in a 16550A, a few hundred in common USB adapters.
  static constexpr size_t kTransmitFifoBytes = 256;

  // `bytes` handed to the driver at `now_ticks` go out after whatever was
  // still on its way.
  void note_written(int64_t now_ticks, uint64_t frame_ns, size_t bytes);
  // With the driver's queue empty, no more than a FIFO's worth can still be on
  // its way. Without this cap a pseudo-terminal, which takes any burst at
  // once, would report the transmitter busy for the burst's whole line time.
  void note_drained(uint64_t frame_ns);
  // A purge of the output: nothing written before now is still to come.
  void forget_until(int64_t now_ticks);
  LineClock::time_point idle_at() const;
  // Microseconds until idle_at, rounded up; 0 once it has passed.
  uint32_t remaining_us() const;

 private:
  std::atomic<int64_t> idle_ticks_{0};
};

// Not thread-safe: the backend holds its own state lock around every call.
class CommEventBook {
 public:
  void set_mask(uint32_t mask);
  uint32_t mask() const { return mask_; }
  // A write arms the transmit-empty event; it fires once the transmitter is
  // seen empty.
  void arm_transmit_empty() { tx_armed_ = true; }
  // Armed and asked for: whether a check of the transmitter is due.
  bool transmit_empty_armed() const;
  void note_transmit_empty();
  void note_received();
  // Line errors (CE_* bits) fold into the errors not yet taken and raise the
  // events they stand for.
  void note_errors(uint32_t errors);
  uint32_t take_events();
  uint32_t take_errors();

 private:
  uint32_t mask_ = 0, events_ = 0, errors_ = 0;
  bool tx_armed_ = false;
};

// The driver said its queue is empty: the transmit-empty event fires, the
// estimate is capped at what a FIFO may still hold, and `drained` says so.
// `state_mutex` is the backend's lock over its frame time and event book.
void note_drained(std::mutex& state_mutex, const uint64_t& frame_ns, CommEventBook& events,
                  TransmitEstimate& transmit, std::atomic<bool>& drained);

}  // namespace platform
