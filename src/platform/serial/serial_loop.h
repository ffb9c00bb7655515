// SPDX-License-Identifier: MIT
// The `loop://` backend: an in-process loopback plug. What is written comes
// back, each byte once its time on the line (at the rate of the settings) has
// passed; RTS is wired to CTS and DTR to DSR. Every open is a plug of its own,
// whatever follows the scheme, so tests and the self-test can run side by side.
#pragma once
#include <string>

#include "platform/serial/serial_port.h"

namespace platform {

// Never fails: *error is set to 0.
[[nodiscard]] SerialPortPtr open_loop_port(const std::string& url, int* error);

}  // namespace platform
