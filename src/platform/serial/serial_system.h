// What the system's own backend supplies to the port-name layer: the device
// a COMn name stands for when COMn_DEVICE is not set, and the open of a
// device path. serial_tty.cpp on Linux, serial_win32.cpp on Windows.
#pragma once
#include <string>

#include "platform/serial/serial_port.h"

namespace platform {

// n is 1 to 9.
std::string default_com_device(int n);
// nullptr with *error set on failure.
[[nodiscard]] SerialPortPtr open_system_port(const std::string& device, int* error);

}  // namespace platform
