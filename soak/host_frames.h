// SPDX-License-Identifier: MIT
// The frames that the soak's host writes to terminals with EscrevePorta, and
// which of them reached their terminal. A frame for which EscrevePorta
// returned 0 must reach its terminal once; one for which it returned 1 must
// never reach the line.
//
// Each frame's data carry its terminal's slot and a sequence number, so that
// the far end can tell whose it is; the rest is a filler that depends on both,
// DLEs among it, so a frame changed on the way does not pass for a sound one.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace soak {

inline constexpr uint8_t kHostDataCommand = 40;
inline constexpr size_t kHostDataHead = 6;  // 'F', slot, four bytes of sequence

std::vector<uint8_t> make_host_data(int slot, uint32_t seq, size_t length);
struct HostDataId {
  int slot = 0;
  uint32_t seq = 0;
};
std::optional<HostDataId> parse_host_data(const std::vector<uint8_t>& data);

struct HostFrameFigures {
  uint64_t written = 0;          // EscrevePorta calls
  uint64_t queued = 0, busy = 0; // their results 0 and 1
  uint64_t arrived = 0;          // frames that reached their terminal (once)
  uint64_t arrived_spoilt = 0;   // of those, heard damaged: they reached the line all the same
  uint64_t queued_not_sent = 0;  // result 0, never arrived
  uint64_t busy_but_sent = 0;    // result 1, arrived all the same
  uint64_t duplicated = 0;       // arrived more than once
  uint64_t wrong_terminal = 0;   // arrived at another terminal than its own
  uint64_t malformed = 0;        // host data the host never wrote
};

class HostFrames {
 public:
  // capacity: the most frames one run writes; kept from the start so that the
  // bookkeeping does not grow the soak's memory while it is measured.
  explicit HostFrames(size_t capacity);

  // Host side, around one EscrevePorta. begin gives the frame's sequence
  // number, or nothing when capacity is used up.
  std::optional<uint32_t> write_begin(int slot);
  void write_end(uint32_t seq, int32_t result);

  // Far end: a frame with host data reached the terminal of slot.
  void arrived(int slot, const std::vector<uint8_t>& data, bool spoilt);

  // After the far end has stopped.
  HostFrameFigures finish();

 private:
  struct Record {
    int8_t slot = 0;
    int8_t result = -1;  // -1 while EscrevePorta runs
    bool spoilt = false;
    uint16_t arrivals = 0;
  };
  std::mutex mutex_;
  size_t capacity_;
  std::vector<Record> records_;  // by sequence number
  HostFrameFigures figures_;
};

// Feeds the bookkeeping made-up histories with known faults; the description
// of the first miss, or empty when all were caught.
std::string host_frames_self_check();

}  // namespace soak
