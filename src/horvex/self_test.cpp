// SPDX-License-Identifier: MIT
#include "horvex/self_test.h"

#include "horvex/port.h"
#include "horvex/transaction.h"
#include "platform/serial/serial_port.h"
#include "platform/os/thread.h"
#include "platform/serial/uart.h"

namespace horvex {
namespace {

constexpr uint32_t kModemControl = 4, kModemStatus = 6;

void SetModemControlBit(uint32_t uart_base, uint8_t bit, bool on) {
  uint8_t mcr = platform::DlPortReadPortUchar(uart_base + kModemControl);
  mcr = on ? static_cast<uint8_t>(mcr | bit) : static_cast<uint8_t>(mcr & ~bit);
  platform::DlPortWritePortUchar(uart_base + kModemControl, mcr);
}

bool ModemStatusBitAfterSettle(uint32_t uart_base, uint8_t bit) {
  platform::sleep_ms(kModemSettleMs);
  return (platform::DlPortReadPortUchar(uart_base + kModemStatus) & bit) != 0;
}

// Raises the output, expects the input high; drops it, expects it low. The
// fault bit is added once whichever half fails.
int32_t CheckHandshake(uint32_t uart_base, uint8_t output, uint8_t input, int32_t fault, int32_t result) {
  SetModemControlBit(uart_base, output, true);
  if (!ModemStatusBitAfterSettle(uart_base, input)) result += fault;
  SetModemControlBit(uart_base, output, false);
  if (ModemStatusBitAfterSettle(uart_base, input) && result < fault) result += fault;
  return result;
}

}  // namespace

int32_t TestaSerial() {
  ClockPort& port = ProcessClockPort();
  if (!port.handle) return kSelfTestPortClosed;
  const platform::SerialPortPtr line = port.handle;
  const uint32_t uart_base = port.uart_base;

  int32_t result = 0;
  for (unsigned value = 0; value < 256; ++value) {
    const uint8_t sent = static_cast<uint8_t>(value);
    line->set_event_mask(platform::EV_TXEMPTY);
    if (line->write({&sent, 1}) != 0 || !HasLeftPort(*line, uart_base, 1)) {
      result = kSelfTestByteLost;
      break;
    }
    uint8_t back = 0;
    if (!line->read_byte(back, kSelfTestReadTimeoutMs)) {
      result = kSelfTestByteLost;
      break;
    }
    if (back != sent) {
      result = kSelfTestByteChanged;
      break;
    }
  }
  // In the driver's RS-485 mode RTS is the driver's, raised only while it
  // sends: the RTS-CTS wire cannot be looked at, and is reported as not
  // passed rather than as a level that happened to match.
  if (line->turns_line_round()) {
    result |= kSelfTestCtsFault;
  } else {
    result = CheckHandshake(uart_base, platform::MCR_RTS, platform::MSR_CTS, kSelfTestCtsFault, result);
  }
  result = CheckHandshake(uart_base, platform::MCR_DTR, platform::MSR_DSR, kSelfTestDsrFault, result);
  // A remote line shows the server's last report of CTS and DSR, not the
  // wires 5 ms after the change: those two wires are untested there, and
  // reported as not passed whatever stale levels happened to match. The
  // lines were still driven, so that they end low as on a local port.
  if (!line->modem_inputs_live()) result = (result & (kSelfTestByteLost | kSelfTestByteChanged)) |
                                           kSelfTestCtsFault | kSelfTestDsrFault;
  return result;
}

}  // namespace horvex
