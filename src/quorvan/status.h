// SPDX-License-Identifier: MIT
// What each terminal's traffic has been, for hosts and tools that watch a
// line: counters the link thread and the download bump with one call per
// event, kept by address for as long as the library is loaded (restarts
// included). status_query.cpp reads them with the rotation from the poll
// tables for the export.
#pragma once
#include <cstdint>

struct QuorvanTerminalStatus;

namespace quorvan::status {

enum class Event { Answer, Nack, Request, Served };

// The link thread polled the terminal at this poll position.
void Polled(uint16_t address, int position);
void Record(uint16_t address, Event event);
// A download to the terminal: blocks queued so far of the blocks in its file.
void DownloadProgress(uint16_t address, uint32_t sent, uint32_t total, bool finished);

enum class Download : uint8_t { None, Running, Done };
struct Snapshot {
  int32_t position = -1;  // the last poll position it was polled at; -1 never
  uint32_t polls = 0, answers = 0, nacks = 0, requests = 0, served = 0;
  int64_t ms_since_answer = -1;  // -1: none yet
  uint32_t blocks_sent = 0, blocks_total = 0;
  Download download = Download::None;
};
// false when the address was never met (the snapshot is left as it was).
bool Read(uint16_t address, Snapshot& out);

// index: configuration slot 0..31. 0 filled in, 1 refused (index, NULL).
int32_t GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* out);

}  // namespace quorvan::status
