// SPDX-License-Identifier: MIT
// A simulated time clock on the far end of a line: it answers commands at its
// address, command 10 with its six-digit number, its punch command with the
// next page of the punch records it holds, any other command with a frame
// without data, and keeps the last table it was sent (command 31, which it
// does not answer, like every command above 144).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_frame.h"
#include "sim/line_end.h"

namespace sim {

struct Punch {
  int day = 1, month = 1, year = 2024;  // year 1941 to 2040
  int hour = 0, minute = 0;
  int number = 1;   // 1 to 8191
  int code = -1;    // 0 to 99 marks the record with a code; -1 none
};

// The words of a punch list for these punches, as the clock sends them after
// the 21 leading data bytes; end_word appends 00 00.
std::vector<uint8_t> encode_punch_words(const std::vector<Punch>& punches, bool end_word);
// The 22-character text record a host decodes for a punch (with CR LF).
std::string punch_record_text(const Punch& p);

class ClockSim {
 public:
  static constexpr uint8_t kPunchCommand = 0x20;
  ClockSim(int fd, uint16_t address, uint32_t number, std::vector<Punch> punches,
           uint8_t punch_command = kPunchCommand);
  ~ClockSim();
  void start();
  void stop();

  std::vector<uint8_t> last_table() const;   // data field of the last command 31 frame
  uint64_t commands_seen() const { return commands_.load(); }
  uint8_t last_command() const { return last_command_.load(); }
  // Punches sent so far (pages go on from there until the list ends).
  size_t punches_sent() const;

 private:
  void on_frame(const HostFrame& f);

  LineEnd line_;
  uint16_t address_;
  uint32_t number_;
  std::vector<Punch> punches_;
  uint8_t punch_command_;
  size_t next_punch_ = 0;
  std::vector<uint8_t> table_;
  mutable std::mutex mutex_;
  std::atomic<uint64_t> commands_{0};
  std::atomic<uint8_t> last_command_{0};
};

}  // namespace sim
