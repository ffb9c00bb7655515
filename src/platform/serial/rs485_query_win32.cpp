// SPDX-License-Identifier: MIT
#include "platform/serial/rs485_query.h"

namespace platform {

// Windows has no such question short of opening the port and trying
// RTS_CONTROL_TOGGLE, which `?rs485` does at open.
std::string rs485_mode_report(const std::string&) { return {}; }

}  // namespace platform
