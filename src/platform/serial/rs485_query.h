// SPDX-License-Identifier: MIT
// Whether a serial device's driver takes the kernel's RS-485 mode, and how
// it is set now, for a technician choosing between `?rs485` and `?echo`
// (see line_options.h). Changes no setting: the device is opened without
// waiting for carrier, asked, and closed; like any open of a tty, that raises
// DTR and RTS for the moment and drops them at close where HUPCL is set, and
// a port held by a running engine is busy and not asked.
#pragma once
#include <string>

namespace platform {

// "RS-485 mode: off (the driver takes it)", "RS-485 mode: on, RTS high on
// send, ... delays 0/0 ms", "RS-485 mode: not in this driver (...)", or why the
// device could not be asked. Empty where the system has no such question or
// there is no device node.
[[nodiscard]] std::string rs485_mode_report(const std::string& device_path);

}  // namespace platform
