// SPDX-License-Identifier: MIT
// A record of the frames on the line, for a technician who must see what the
// line does: with the variable set (QUORVAN_TRACE=FILE, HORVEX_TRACE=FILE)
// every frame written and every answer received, damaged or cut ones with
// the receiver's outcome, becomes one line of FILE:
//
//   <monotonic us> TX|RX <bytes in hex> | to D from S cmd C len N checksum ok|bad|missing [| outcome]
//   <monotonic us> EC <bytes in hex> | echo ok|echo differs at byte K|echo short by N
//
// (addresses, command and length in decimal). EC lines, on a port that takes
// back the echo of its own frames (`?echo`), follow the TX line of the frame
// they echo: what the adapter heard, apart from the answer's RX line.
//
//   <monotonic us> DR <N> bytes that came before the poll dropped
//
// (before a poll, when the line held input no poll had asked for yet: a late
// answer, a second copy, noise).
//
// Bytes sent are the frame as on the line; bytes received are the stored
// form the receiver kept. Off, a trace is one test of an empty name. The file
// is appended a line at a time through the log appender, so it is bounded
// and rotated like the logs, and a file that cannot take a line loses the
// line, never the engine's time. A file of procfs or sysfs and the network
// engine's shared block are refused when the trace is made (one line on
// standard error), and the trace is off.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "wire/frame.h"

namespace wire {

class FrameTrace {
 public:
  // Reads the variable once; one writer thread at a time.
  explicit FrameTrace(const char* variable);
  bool on() const { return !path_.empty(); }
  void sent(std::span<const uint8_t> line_form) {
    if (on()) write(sent_line(now_us(), line_form));
  }
  void echoed(std::span<const uint8_t> sent, std::span<const uint8_t> echo) {
    if (on()) write(echo_line(now_us(), sent, echo));
  }
  // Bytes that came before a poll and were dropped unread; nothing for none.
  void dropped(size_t bytes) {
    if (on() && bytes > 0) write(dropped_line(now_us(), bytes));
  }
  // Nothing is recorded for a poll that nothing answered.
  void received(std::span<const uint8_t> stored, const ReceiveReport& report) {
    if (on() && report.outcome != ReceiveOutcome::NoHeader) write(received_line(now_us(), stored, report));
  }

  // The lines themselves (without the line feed), for the reader and tests.
  static std::string sent_line(uint64_t us, std::span<const uint8_t> line_form);
  static std::string echo_line(uint64_t us, std::span<const uint8_t> sent, std::span<const uint8_t> echo);
  static std::string dropped_line(uint64_t us, size_t bytes);
  static std::string received_line(uint64_t us, std::span<const uint8_t> stored, const ReceiveReport& report);
  static uint64_t now_us();

 private:
  void write(const std::string& line);
  std::string path_;
};

}  // namespace wire
