// SPDX-License-Identifier: MIT
#include "horvex/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "horvex/link_status.h"
#include "horvex/port.h"
#include "platform/os/local_time.h"
#include "platform/os/log_file.h"
#include "wire/line_errors.h"
#include "platform/serial/serial_port.h"
#include "platform/os/thread.h"
#include "wire/frame_layout.h"
#include "wire/log_limit.h"
#include "wire/trace.h"
#include "platform/serial/uart.h"

namespace horvex {
namespace {

using platform::SerialPort;

constexpr uint32_t kDefaultByteTimeUs = 174;  // 10 bits at 57600 baud
constexpr uint32_t kSchedulerSlackMs = 250;
constexpr auto kRegisterRecheck = std::chrono::microseconds(100);

int32_t SendFrame(SerialPort& line, uint32_t uart_base, const uint8_t* bytes, size_t count) {
  if (line.write({bytes, count}) != 0) return HORVEX_TX_TIMEOUT;
  // A driver in RS-485 mode turns the line round itself; the frame's line
  // time is waited within the reply's first read instead.
  if (line.turns_line_round()) return HORVEX_OK;
  return HasLeftPort(line, uart_base, count) ? HORVEX_OK : HORVEX_TX_TIMEOUT;
}

int32_t CodeOf(wire::ReceiveOutcome outcome) {
  switch (outcome) {
    case wire::ReceiveOutcome::Accepted: return HORVEX_OK;
    case wire::ReceiveOutcome::NoHeader: return HORVEX_NO_HEADER;
    case wire::ReceiveOutcome::ShortHeader: return HORVEX_SHORT_HEADER;
    case wire::ReceiveOutcome::NoEnd: return HORVEX_NO_END;
    case wire::ReceiveOutcome::NoChecksum: return HORVEX_NO_CHECKSUM;
    case wire::ReceiveOutcome::BadFrame: return HORVEX_BAD_FRAME;
  }
  return HORVEX_BAD_FRAME;
}

int32_t Finish(SerialPort& line, int32_t code) {
  line.set_rts(false);
  FechaPorta();
  return code;
}

}  // namespace

ClockBuffers& ProcessClockBuffers() {
  static ClockBuffers buffers;
  return buffers;
}

uint32_t TransmitBoundMs(size_t bytes, uint32_t byte_time_us) {
  const uint64_t per_byte = byte_time_us != 0 ? byte_time_us : kDefaultByteTimeUs;
  const uint64_t line_ms = (bytes * per_byte + 999) / 1000;
  return static_cast<uint32_t>(kSchedulerSlackMs + 4 * line_ms);
}

// After the driver reports its queue empty the UART still holds the last
// character; we look at the register until that has gone too, sleeping a
// fraction of a byte time between looks.
bool HasLeftPort(SerialPort& line, uint32_t uart_base, size_t bytes) {
  const uint32_t bound = TransmitBoundMs(bytes, line.byte_time_us());
  if (line.wait_tx_empty(bound) != 0) return false;
  return platform::AwaitTransmitterEmpty(uart_base, std::chrono::steady_clock::now() + std::chrono::milliseconds(bound),
                                         kRegisterRecheck);
}

namespace {

int32_t RunExchange(uint16_t address) {
  ClockPort& port = ProcessClockPort();
  char name[5];
  std::memcpy(name, port.name, sizeof name);
  AbrePorta(name);
  if (!port.handle) {
    FechaPorta();
    return HORVEX_PORT_NOT_OPEN;
  }
  // Keep the line alive for the whole exchange whatever happens to the record.
  const platform::SerialPortPtr line = port.handle;
  const uint32_t uart_base = port.uart_base;
  ClockBuffers& buffers = ProcessClockBuffers();

  line->purge(platform::PURGE_TXABORT | platform::PURGE_RXABORT | platform::PURGE_TXCLEAR |
              platform::PURGE_RXCLEAR);
  line->set_dtr(true);
  line->set_event_mask(platform::EV_TXEMPTY);
  line->set_dtr(true);

  const size_t count =
      std::min<size_t>(size_t{buffers.tx_data_length} + wire::kFrameOverhead, buffers.tx_frame.size());
  wire::FrameTrace trace("HORVEX_TRACE");
  trace.sent(std::span<const uint8_t>(buffers.tx_frame.data(), count));
  if (int32_t code = SendFrame(*line, uart_base, buffers.tx_frame.data(), count); code != HORVEX_OK)
    return Finish(*line, code);
  if (line->takes_echo()) trace.echoed(std::span<const uint8_t>(buffers.tx_frame.data(), count), line->last_echo());
  // What the frame still takes on the line, when nothing above waited for it.
  uint32_t first_read_extra_ms = (line->transmit_remaining_us() + 999) / 1000;

  if (IsCommandWithoutReply(wire::FrameView(buffers.tx_frame).command())) {
    platform::sleep_ms(kNoReplyWaitMs);
    return Finish(*line, HORVEX_OK);
  }

  // Line errors during the reply are worth a record; the transmit event is not.
  line->set_event_mask(platform::EV_BREAK | platform::EV_ERR);
  line->set_rts(true);
  const wire::ReadByte read = [&](uint8_t& byte, uint32_t timeout_ms, wire::ReceiveStage) {
    const bool came = line->read_byte(byte, timeout_ms + first_read_extra_ms);
    first_read_extra_ms = 0;
    if (line->take_events() & (platform::EV_BREAK | platform::EV_ERR))
      LogClockErrors(line->take_errors(), address);
    return came;
  };
  const wire::StageHook on_stage = [&](wire::ReceiveStage stage) {
    if (stage == wire::ReceiveStage::ChecksumDone) line->set_rts(false);
  };
  const wire::ReceiveReport report =
      wire::ReceiveFrame(address, kReplyHeaderTimeoutMs, read, buffers.reply, on_stage);
  trace.received(buffers.reply, report);
  return Finish(*line, CodeOf(report.outcome));
}

}  // namespace

int32_t ClockTransaction(uint16_t address) {
  const int32_t result = RunExchange(address);
  RecordExchange(address, wire::FrameView(ProcessClockBuffers().tx_frame).command(), result);
  return result;
}

void LogClockErrors(uint32_t error_word, uint16_t address) {
  const std::string when = platform::asctime_text(platform::local_now());
  // One line per flag, all of one error word in one record.
  wire::LineErrorRecord record;
  for (const wire::LineErrorFlag& flag : wire::kLineErrorFlags) {
    if ((error_word & flag.bit) == 0) continue;
    record.add_format("%.*s %05u %s", static_cast<int>(flag.name.size()), flag.name.data(), unsigned{address},
                      when.c_str());
    record.end_line_with_crlf();
  }
  // A file that cannot be opened loses the records; an error word without a
  // logged flag still creates the file, empty.
  record.append();
}

}  // namespace horvex
