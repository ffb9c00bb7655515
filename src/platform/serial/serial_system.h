// SPDX-License-Identifier: MIT
// What the system's own backend supplies to the port-name layer: the device
// a COMn name stands for when COMn_DEVICE is not set, and the open of a
// device path. serial_tty.cpp on Linux, serial_win32.cpp on Windows.
#pragma once
#include <string>

#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"

namespace platform {

// n is 1 to 9.
std::string default_com_device(int n);
// nullptr with *error set on failure; with rs485.enabled, the driver's own
// error when it refuses the mode (a message on standard error names the
// device and the option), never a port without it.
[[nodiscard]] SerialPortPtr open_system_port(const std::string& device, const Rs485Options& rs485, int* error);

}  // namespace platform
