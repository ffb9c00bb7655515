// What each terminal's traffic has been, for hosts and tools that watch a
// line: counters the link thread and the download bump with one call per
// event, kept by address for as long as the library is loaded (restarts
// included), and read with the rotation from the poll tables themselves.
#pragma once
#include <cstdint>

#include "quorvan.h"

namespace quorvan::status {

enum class Event { Answer, Nack, Request, Served };

// The link thread polled the terminal at this poll position.
void Polled(uint16_t address, int position);
void Record(uint16_t address, Event event);
// A download to the terminal: blocks queued so far of the blocks in its file.
void DownloadProgress(uint16_t address, uint32_t sent, uint32_t total, bool finished);

// index: configuration slot 0..31. 0 filled in, 1 refused (index, NULL).
int32_t GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* out);

}  // namespace quorvan::status
