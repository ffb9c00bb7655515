// SPDX-License-Identifier: MIT
// One exchange with a clock: reopen the port by its recorded name, send the
// frame the calling export built, wait until it has left the UART, then
// either wait out a command the clock does not answer or receive the reply.
// The port is always closed again before the result goes back.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "horvex.h"
#include "wire/commands.h"
#include "wire/frame.h"
#include "platform/serial/serial_port.h"

namespace horvex {

struct ClockBuffers {
  // ClockTxFrame: its command is read again by the next table.
  std::array<uint8_t, wire::kFrameBufferSize> tx_frame{};
  // ClockTxDataLength: data bytes as placed, after doubling.
  uint16_t tx_data_length = 0;
  // ClockReply, in the receiver's stored form.
  std::array<uint8_t, wire::kFrameBufferSize> reply{};
};
ClockBuffers& ProcessClockBuffers();

inline constexpr uint32_t kReplyHeaderTimeoutMs = 2000;
inline constexpr uint32_t kNoReplyWaitMs = 2000;

// The table command and everything above 144 get no answer from the clock.
constexpr bool IsCommandWithoutReply(uint8_t command) {
  return command == wire::command::kClockTable || command > wire::command::kClockLastAnswered;
}

// How long sending bytes may take before we give up on the port: four times
// their line time plus room for the scheduler. byte_time_us 0 means 57600 8N1.
uint32_t TransmitBoundMs(size_t bytes, uint32_t byte_time_us);

// After bytes were written: the driver's queue drained and the UART's
// transmitter-empty bit set, each within TransmitBoundMs.
bool HasLeftPort(platform::SerialPort& line, uint32_t uart_base, size_t bytes);

// The code the exports hand on: 0 accepted (or sent, for commands without a
// reply), HORVEX_PORT_NOT_OPEN, HORVEX_NO_HEADER ... HORVEX_BAD_FRAME, or
// HORVEX_TX_TIMEOUT when the write failed or the frame did not leave the port
// within TransmitBoundMs (then nothing is read).
int32_t ClockTransaction(uint16_t address);

// Appends one "CommErrors.txt" record per line-error flag set in error_word.
void LogClockErrors(uint32_t error_word, uint16_t address);

}  // namespace horvex
