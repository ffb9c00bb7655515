// SPDX-License-Identifier: MIT
// IOThread: the only code on the line while the engine runs. It visits the
// poll positions, polls, receives and checks answers, acknowledges them,
// hands sound ones to LePorta and sends what EscrevePorta queued; it feeds the
// watchdog and records line errors in "CommErrors.txt".
//
// Choices of this driver:
// - The transmitter-empty test after a poll is bounded: it gives up after ten
//   times the frame's line time plus 20 ms, sleeping briefly between reads.
//   Write completions are bounded likewise (ten times the line time plus 1 s).
// - Every transmit step that sends a frame advances WatchdogCount too, so a
//   long download is never taken for a stall.
// - An answer whose stored data exceed 298 bytes (a DLE followed by an
//   ordinary byte stores two bytes for one read) is refused with a NACK.
// - A round of passes in which every position was skipped does no I/O; the
//   thread then sleeps 1 ms so that it never spins.
// - Frames in the host's buffer (host_interface.h) go out at the top of a
//   pass, before its visit, never inside an exchange.
// - A transmit step ends early on a stop; a download then sends no further
//   block and no end frame. A line that fails ends a transfer at once.
#pragma once

#include "wire/commands.h"
#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvan {

struct EngineInstance;

namespace command = wire::command;
inline constexpr uint32_t kTransmitWaitMs = 5000;
inline constexpr uint32_t kHeaderTimeoutMs = 20;
inline constexpr int32_t kWatchdogWrapAbove = 5000;

// Thread body; ends when IoStopEvent is found set before a poll.
uint32_t IOThread(std::shared_ptr<EngineInstance> engine);

// One step of the progress counter: above 5000 it goes back to 0. Returns the new value.
int32_t AdvanceWatchdogCount();

// Records a line error of the polled terminal: one record in "CommErrors.txt",
// DcbReloadPending and LastCommError set.
void LogCommError(uint32_t error_mask, uint16_t polled_address);

}  // namespace quorvan
