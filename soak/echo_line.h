// SPDX-License-Identifier: MIT
// The soak's line as a two-wire adapter without a receiver switch makes it:
// every byte the host writes comes back to the host (the echo), which the
// driver takes back with `?echo`, and goes on to the far end; the far end's
// answers come to the host behind it. Now and then the echo of one write
// trickles back a byte every 40 ms instead, as an adapter (or noise) may
// bring it: the driver must give it up within the frame's line time and
// drop what of it comes late, and the network be served all the same.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "sim/pty.h"

namespace soak {

class EchoLine {
 public:
  static std::unique_ptr<EchoLine> create(int* error);
  ~EchoLine();
  EchoLine(const EchoLine&) = delete;
  EchoLine& operator=(const EchoLine&) = delete;

  // The device the driver opens (with `?echo` after it).
  const std::string& host_path() const { return host_->slave_path(); }
  // The far end's side: the master of the second pseudo-terminal.
  int far_end_fd() const { return device_->master_fd(); }
  // The echo of the host's next write trickles (its first kTrickledBytes).
  void trickle_next_echo() { trickle_next_ = true; }
  uint64_t trickled_echoes() const { return trickled_.load(); }

  static constexpr size_t kTrickledBytes = 16;
  static constexpr std::chrono::milliseconds kTrickleGap{40};

 private:
  using Clock = std::chrono::steady_clock;
  EchoLine() = default;
  void run();

  std::unique_ptr<sim::PtyPair> host_, device_;
  int device_side_ = -1;
  std::deque<std::pair<Clock::time_point, uint8_t>> trickle_;
  std::atomic<bool> trickle_next_{false}, stop_{false};
  std::atomic<uint64_t> trickled_{0};
  std::thread thread_;
};

}  // namespace soak
