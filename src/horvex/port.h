// SPDX-License-Identifier: MIT
// The clock's serial port: which of COM1 to COM4 was chosen, its UART base
// address, and the open handle. Opening stops the terminal network engine so
// that it lets go of the line; every exit starts it again.
#pragma once
#include <cstdint>

#include "platform/serial/serial_port.h"

namespace horvex {

inline constexpr uint32_t kQueueBytes = 4096;

struct ClockPort {
  platform::SerialPortPtr handle;  // ClockPortHandle: empty while closed
  char name[5] = {};               // ClockPortName: "COM1".."COM4" or empty
  uint16_t uart_base = 0;          // ClockUartBase
};

// The library's one port record (per process, unguarded: the host calls us
// from one thread at a time).
ClockPort& ProcessClockPort();

// Base address of a canonical name, 0 when it is none of the four.
uint16_t UartBaseOf(const char* name);

// name is cut after four characters and upper-cased in place. 0 or a system
// error code; HORVEX_BAD_ARGUMENT for a null name (then nothing else happens).
uint32_t AbrePorta(char* name);
// 0 (also when nothing was open) or the system error code of the failed close.
uint32_t FechaPorta();

}  // namespace horvex
