// SPDX-License-Identifier: MIT
// Which poll positions are visited with a poll: answering terminals stay in
// fast rotation, silent ones are probed on one visit in LowPollSkip + 1.
// Every entry is a single 32-bit atomic, since the host may demote a position
// while the link thread decides on it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>

#include "quorvan/config.h"
#include "wire/frame.h"

namespace quorvan {

// One poll position per configuration slot at most.
inline constexpr int kPositions = kSlots;

class PollSchedule {
 public:
  void reset(int32_t low_poll_skip);
  // false (nothing touched) for a position outside 0..31.
  bool demote(int position, int32_t low_poll_skip);
  // true: poll now; false: skip (the countdown moves), and for a position
  // outside 0..31.
  bool visit(int position, int32_t low_poll_skip);
  // Its checksum byte arrived, whatever the checks say. The rules do nothing
  // for a position outside 0..31.
  void answer_completed(int position, int32_t low_poll_skip, int32_t high_hold_factor);
  // DLE ETX came, the checksum byte did not.
  void answer_without_checksum(int position, int32_t low_poll_skip);
  // Applies whichever of the two rules above a reception's outcome calls for;
  // outcomes that broke off before DLE ETX change nothing.
  void record_outcome(int position, wire::ReceiveOutcome outcome, int32_t low_poll_skip,
                      int32_t high_hold_factor);

  // 0 for a position outside 0..31.
  int32_t priority_high(int position) const;
  int32_t countdown(int position) const;

 private:
  static bool valid(int position) { return position >= 0 && position < kPositions; }
  static_assert(std::atomic<int32_t>::is_always_lock_free);
  std::array<std::atomic<int32_t>, kPositions> priority_high_{};
  std::array<std::atomic<int32_t>, kPositions> countdown_{};
};

}  // namespace quorvan
