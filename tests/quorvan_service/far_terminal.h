// SPDX-License-Identifier: MIT
// A terminal on the far end of the pty, played by hand: it waits for its poll,
// answers with a request frame built here byte by byte, and reads what the
// driver sends back. Nothing here uses the driver's own codec.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/pty.h"

namespace servicetest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline uint8_t ones_complement_sum(const Bytes& bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint8_t>(255 - (sum & 0xFF));
}

// Terminal to host: 10 02 00 01, source, command, length, data with DLE
// doubled, 10 03, and the checksum of the undoubled frame.
inline Bytes request_frame(uint16_t source, uint8_t command, const Bytes& data) {
  Bytes stored = {0x10, 0x02, 0x00, 0x01, static_cast<uint8_t>(source >> 8),
                  static_cast<uint8_t>(source & 0xFF), command,
                  static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF)};
  Bytes line = stored;
  for (uint8_t b : data) {
    stored.push_back(b);
    line.push_back(b);
    if (b == 0x10) line.push_back(b);
  }
  for (uint8_t b : {uint8_t{0x10}, uint8_t{0x03}}) {
    stored.push_back(b);
    line.push_back(b);
  }
  line.push_back(ones_complement_sum(stored, stored.size()));
  return line;
}

// A frame from the host as it came off the line, taken apart.
struct HostFrame {
  Bytes line;
  Clock::time_point when;

  uint16_t destination() const { return static_cast<uint16_t>(line[2] << 8 | line[3]); }
  uint8_t command() const { return line[6]; }
  uint16_t length_field() const { return static_cast<uint16_t>(line[7] << 8 | line[8]); }
  bool is_poll() const { return line.size() == 12 && command() == 1; }
  // The data with doubled DLE made single; nullopt when the frame is malformed.
  std::optional<Bytes> data() const {
    if (line.size() < 12) return std::nullopt;
    Bytes out;
    size_t end = line.size() - 3;
    for (size_t i = 9; i < end; ++i) {
      out.push_back(line[i]);
      if (line[i] == 0x10) {
        if (i + 1 >= end || line[i + 1] != 0x10) return std::nullopt;
        ++i;
      }
    }
    return out;
  }
  // The sender's rule: over every byte before the checksum as it went on the line.
  bool checksum_ok() const {
    return line.size() >= 12 && line.back() == ones_complement_sum(line, line.size() - 1);
  }
};

class FarTerminal {
 public:
  explicit FarTerminal(sim::PtyPair& pty) : pty_(pty) {}

  // Next frame from the host, whatever it is.
  std::optional<HostFrame> next(uint32_t timeout_ms) {
    Bytes line = pty_.read_frame(timeout_ms);
    if (line.empty()) return std::nullopt;
    return HostFrame{std::move(line), Clock::now()};
  }

  // Next frame to address that is not a poll; polls and frames to others are passed over.
  std::optional<HostFrame> reply(uint16_t address, uint32_t timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto f = next(static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)));
      if (!f) break;
      if (f->destination() == address && !f->is_poll()) return f;
    }
    return std::nullopt;
  }

  // Waits for this terminal's poll, answers it with the request and waits for
  // the ACK. An answer that came too late is still read by the driver at its
  // next poll; after a NACK two polls go unanswered so that the driver reads
  // past what is left of the refused frame, then the request goes again.
  bool request(uint16_t address, uint8_t command, const Bytes& data, uint32_t timeout_ms = 8000) {
    const Bytes frame = request_frame(address, command, data);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool sent = false;
    int quiet_polls = 0;
    while (Clock::now() < deadline) {
      auto f = next(200);
      if (!f || f->destination() != address) continue;
      if (f->is_poll() && !sent) {
        if (quiet_polls > 0) {
          --quiet_polls;
          continue;
        }
        pty_.write(frame);
        sent = true;
        continue;
      }
      if (f->command() == 8 && f->line.size() == 12) return true;
      if (f->command() == 7 && f->line.size() == 12) {
        sent = false;
        quiet_polls = 2;
      }
    }
    return false;
  }

 private:
  sim::PtyPair& pty_;
};

}  // namespace servicetest
