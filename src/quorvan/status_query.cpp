// SPDX-License-Identifier: MIT
// The status export's reading: the counters of status.cpp for the address in
// a configuration slot, and the rotation from the poll tables themselves.
#include "quorvan/config.h"
#include "quorvan/engine.h"
#include "quorvan/poll_schedule.h"
#include "quorvan.h"
#include "quorvan/status.h"

namespace quorvan::status {

int32_t GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* out) {
  if (out == nullptr || index >= kSlots) return 1;
  *out = QuorvanTerminalStatus{};
  out->address = CurrentConfig()->address(index);
  out->ms_since_answer = 0xFFFFFFFFu;
  Snapshot s;
  if (!Read(out->address, s)) return 0;
  out->polled = CurrentEngine() != nullptr && s.position >= 0 ? 1 : 0;
  out->fast = out->polled && Schedule().priority_high(s.position) != 0 ? 1 : 0;
  out->polls = s.polls;
  out->answers = s.answers;
  out->nacks = s.nacks;
  out->requests = s.requests;
  out->served = s.served;
  if (s.ms_since_answer >= 0)
    out->ms_since_answer = s.ms_since_answer >= 0xFFFFFFFFll ? 0xFFFFFFFEu : static_cast<uint32_t>(s.ms_since_answer);
  out->download_blocks_sent = s.blocks_sent;
  out->download_blocks_total = s.blocks_total;
  out->download_state = s.download == Download::Done      ? QUORVAN_DOWNLOAD_DONE
                        : s.download == Download::Running ? QUORVAN_DOWNLOAD_RUNNING
                                                          : QUORVAN_DOWNLOAD_NONE;
  return 0;
}

}  // namespace quorvan::status
