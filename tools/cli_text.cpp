// SPDX-License-Identifier: MIT
#include "tools/cli_text.h"

namespace tools {

// Copies the bytes one by one, replacing backslashes and control bytes with visible escapes: 0x1B
// comes out as \x1b.
std::string escape_controls(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, 0xC3 would be negative and pass the below-0x20 test.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace tools
