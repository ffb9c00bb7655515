// SPDX-License-Identifier: MIT
// The poll-or-skip rule and the two answer rules. The host's demotion may land
// between any two of these loads and stores; each decision then acts on the
// old or the new values of a position, never on a torn one.
#include "quorvan/poll_schedule.h"

#include <algorithm>
#include <limits>

namespace quorvan {

// Puts every position in slow rotation with a full countdown, so with low_poll_skip 3 the first
// poll comes on the fourth visit.
void PollSchedule::reset(int32_t low_poll_skip) {
  for (int p = 0; p < kPositions; ++p) {
    priority_high_[p].store(0);
    countdown_[p].store(low_poll_skip);
  }
}

bool PollSchedule::demote(int position, int32_t low_poll_skip) {
  if (!valid(position)) return false;
  // The flag falls before the countdown is replaced, so a visit between the two stores may still
  // count down from the old hold value.
  priority_high_[position].store(0);
  countdown_[position].store(low_poll_skip);
  return true;
}

// A fast position is polled without touching its countdown, which then serves
// answer_without_checksum. A slow one with skip 3 goes 3, 2, 1, 0 over three skipped visits, is
// polled on the fourth and starts again at 3. A skip of 0 or less polls on each visit.
bool PollSchedule::visit(int position, int32_t low_poll_skip) {
  if (!valid(position)) return false;
  const int32_t high = priority_high_[position].load();
  if (high == 1) return true;
  const int32_t left = countdown_[position].load();
  if (high == 0 && left <= 0) {
    countdown_[position].store(low_poll_skip);
    return true;
  }
  if (high == 0) countdown_[position].store(left - 1);
  return false;
}

void PollSchedule::answer_completed(int position, int32_t low_poll_skip,
                                    int32_t high_hold_factor) {
  if (!valid(position)) return;
  priority_high_[position].store(1);
  // Multiplied in 64 bits and then clamped: 100000 times 50000 is 5000000000, which is stored as
  // 2147483647 instead of wrapping.
  const int64_t hold = int64_t{low_poll_skip} * high_hold_factor;
  countdown_[position].store(static_cast<int32_t>(
      std::clamp<int64_t>(hold, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max())));
}

// Uses up the hold set by answer_completed. With 2 left, two such answers bring it to 0 and the
// third returns the position to slow rotation. A completed answer in between refills the hold.
void PollSchedule::answer_without_checksum(int position, int32_t low_poll_skip) {
  if (!valid(position)) return;
  if (priority_high_[position].load() == 0) return;
  const int32_t left = countdown_[position].load();
  if (left <= 0) {
    priority_high_[position].store(0);
    countdown_[position].store(low_poll_skip);
  } else {
    countdown_[position].store(left - 1);
  }
}

void PollSchedule::record_outcome(int position, wire::ReceiveOutcome outcome,
                                  int32_t low_poll_skip, int32_t high_hold_factor) {
  switch (outcome) {
    case wire::ReceiveOutcome::Accepted:
    // A complete but faulty answer still shows that a terminal is there, so it earns fast rotation
    // like a sound one.
    case wire::ReceiveOutcome::BadFrame:
      answer_completed(position, low_poll_skip, high_hold_factor);
      break;
    case wire::ReceiveOutcome::NoChecksum:
      answer_without_checksum(position, low_poll_skip);
      break;
    // Silence does not slow a fast position down here; that takes answer_without_checksum, demote
    // or reset.
    case wire::ReceiveOutcome::NoHeader:
    case wire::ReceiveOutcome::ShortHeader:
    case wire::ReceiveOutcome::NoEnd:
      break;
  }
}

int32_t PollSchedule::priority_high(int position) const {
  return valid(position) ? priority_high_[position].load() : 0;
}

int32_t PollSchedule::countdown(int position) const {
  return valid(position) ? countdown_[position].load() : 0;
}

}  // namespace quorvan
