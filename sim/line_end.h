// SPDX-License-Identifier: MIT
// The far end's side of a line: a thread that waits on the master side of a
// pseudo-terminal, reads what the host sends, and hands every frame the
// parser completes to its owner; and the writes back, whole or a byte at a
// time. Every far end (the simulators, the soak, the bench, the noisy
// network) keeps only its own answers on top of it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "sim/device_frame.h"

namespace sim {

// One 10-bit character at 57600 baud, in microseconds.
inline constexpr uint32_t kLineByteUs = 174;

struct LineEndOptions {
  int poll_ms = 50;           // how long one wait for the host's bytes lasts (stop() waits that long)
  int retry_ms = 20;          // pause after a read found nobody on the other end
  uint32_t give_up_ms = 2000; // a write that finds no room for this long is dropped; 0: until stop()
};

class LineEnd {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the line end's thread for each frame; at: when the read that
  // brought the frame's first byte returned.
  using FrameHandler = std::function<void(const HostFrame& frame, Clock::time_point at)>;
  // Called on the line end's thread for each read, before its bytes are parsed.
  using ReadHandler = std::function<void(size_t bytes, Clock::time_point at)>;

  // fd: the master side of the line (never closed here).
  explicit LineEnd(int fd, LineEndOptions options = {});
  ~LineEnd();
  LineEnd(const LineEnd&) = delete;
  LineEnd& operator=(const LineEnd&) = delete;

  // on_thread runs first on the new thread (before any read).
  void start(FrameHandler on_frame, ReadHandler on_read = {}, std::function<void()> on_thread = {});
  void stop();

  // All bytes, in one piece among the writes of other threads; false when the
  // line had no room in time or failed.
  bool write(std::span<const uint8_t> bytes);
  // One byte at a time with gap_us after each (a slow terminal, or one that
  // sends at the line rate); at once when gap_us is 0.
  bool write_spaced(std::span<const uint8_t> bytes, uint32_t gap_us);
  // The far end stops for ms, as a process stopped by a signal would: it
  // reads nothing and answers nothing, while the host's bytes wait in the
  // line; then it takes them all at once and answers each in turn.
  void pause(uint32_t ms);

 private:
  void run();

  int fd_;
  LineEndOptions options_;
  FrameHandler on_frame_;
  ReadHandler on_read_;
  std::function<void()> on_thread_;
  std::mutex write_mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> pause_until_ns_{0};  // steady clock, 0: no pause
  std::thread thread_;
};

}  // namespace sim
