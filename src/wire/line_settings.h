// SPDX-License-Identifier: MIT
// The line both libraries speak: 57600 baud, 8 data bits, no parity, one stop
// bit, no flow control of either kind, DTR and RTS driven by the libraries
// themselves. Applied over the port's own settings, which keep every field
// not named here.
#pragma once
#include "platform/serial/serial_port.h"

namespace wire {

inline void apply_line_settings(platform::CommSettings& s) {
  s.BaudRate = 57600;
  s.ByteSize = 8;
  s.Parity = platform::NOPARITY;
  s.StopBits = platform::ONESTOPBIT;
  s.fBinary = 1;
  s.fParity = 0;
  s.fOutxCtsFlow = 0;
  s.fOutxDsrFlow = 0;
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fDsrSensitivity = 0;
  s.fTXContinueOnXoff = 1;
  s.fOutX = 0;
  s.fInX = 0;
  s.fErrorChar = 0;
  s.fNull = 0;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  s.fAbortOnError = 0;
}

}  // namespace wire
