// SPDX-License-Identifier: MIT
// Echo suppression for a two-wire adapter that never disables its receiver:
// every byte the host sends comes back before the answer. Wraps any backend
// (`?echo` on a device name or a URL): each write takes back exactly the
// bytes written, before it returns, so that the reader's answer window
// starts after the echo and the echo never reaches a receiver. A byte that
// differs, or an echo that does not come, means that another station drove
// the bus at the same time: a collision, reported as a framing error
// (CE_FRAME, with EV_ERR) at the next take_errors, once however many bytes
// differed.
#pragma once
#include "platform/serial/serial_port.h"

namespace platform {

[[nodiscard]] SerialPortPtr with_echo_suppression(SerialPortPtr inner);

}  // namespace platform
