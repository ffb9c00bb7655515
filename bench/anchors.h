// SPDX-License-Identifier: MIT
// The masters we hold the engine against, each on the same kind of
// pseudo-terminal with its responder on the far end: libmodbus's RTU master
// reading holding registers, and a minimal master that writes its request and
// reads whatever is there until the whole answer is in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct MasterFigures {
  uint64_t exchanges = 0;
  uint64_t failures = 0;
  uint64_t syscalls = 0;        // of the master's thread, over the exchanges
  uint64_t cpu_ns = 0;          // user + system of the master's thread
  uint64_t user_ticks = 0, system_ticks = 0;
  size_t reply_bytes = 0;       // bytes of one answer on the line
  double seconds = 0;
  bool syscalls_counted = false;
  std::string note;
};

// libmodbus RTU master on the slave side of a pty: modbus_read_registers of
// `registers` holding registers per transaction, for `seconds`. The responder
// answers at once, or (line_timed) once the request would have left the line.
MasterFigures run_modbus_master(int registers, double seconds, bool line_timed = false);

// A master that sends `request` and reads until `answer_bytes` have come, with
// one ppoll and one read per chunk; the responder answers each request with
// the given answer.
MasterFigures run_minimal_master(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer,
                                 double seconds);

// Modbus RTU CRC-16 (polynomial 0xA001, low byte first on the line).
uint16_t modbus_crc(const uint8_t* bytes, size_t n);

}  // namespace bench
