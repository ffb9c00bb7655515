// SPDX-License-Identifier: MIT
// Bytes from the line or from a file, made safe to print on an operator's
// terminal: a terminal's text or a trace line may hold control sequences that
// would set the window title, clear the screen or worse.
#pragma once
#include <string>
#include <string_view>

namespace tools {

// C0 controls (0x00-0x1F), DEL and C1 controls (0x80-0x9F) as \xNN, a
// backslash as \\ so that the escapes stay unambiguous; every other byte as it is.
std::string escape_controls(std::string_view bytes);

}  // namespace tools
