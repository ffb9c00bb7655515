// SPDX-License-Identifier: MIT
#include "tools/arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/serial/serial_port.h"
#include "tools/os.h"

#ifndef TOOLS_VERSION
#define TOOLS_VERSION "unknown"
#endif

namespace tools {

// Turns command-line text into checked numbers, and failures into sentences for the operator. Both
// parsers return false with the reason in why and leave out unchanged, so a caller's default
// survives a refusal. The reason can go to refuse, as can the wording getopt_refusal builds from
// getopt's state, while open_failure joins the port, its device and the system error.
bool parse_number(const std::string& text, long min, long max, long& out, std::string& why) {
  // A bare 0x is too short to count as hexadecimal, so it is read as decimal and refused at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  bool ok = !digits.empty();
  for (size_t i = 0; ok && i < digits.size(); ++i) {
    const char c = digits[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex_digit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // A minus sign is taken only in front of a decimal number.
    ok = digit || (hex && hex_digit) || (i == 0 && c == '-' && !hex && digits.size() > 1);
  }
  if (!ok) {
    why = "'" + text + "' is not a number (write it in decimal, or in hexadecimal after 0x)";
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long long v = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
  // An overflowing value comes back clamped to the limit of long long, which could pass the
  // comparison with max; ERANGE catches it.
  if (errno == ERANGE || v < min || v > max) {
    why = text + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
    return false;
  }
  out = static_cast<long>(v);
  return true;
}

bool parse_fraction(const std::string& text, double min, double max, double& out, std::string& why) {
  char* end = nullptr;
  errno = 0;
  const double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  // The empty test comes first because end is still null then. strtod also takes inf and nan,
  // which isfinite refuses, and 1.5x fails because end stops at the x.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    why = "'" + text + "' is not a number";
    return false;
  }
  if (v < min || v > max) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", min, max);
    why = text + " is out of range " + range;
    return false;
  }
  out = v;
  return true;
}

int refuse(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, reason.c_str(),
               program);
  return kExitUsage;
}

std::string getopt_refusal(int returned, char* const* argv) {
  const std::string text = argv[optind - 1];
  if (returned == ':') return "option '" + text + "' needs a value";
  const bool long_form = text.compare(0, 2, "--") == 0;
  if (!long_form) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  // For --help=yes this keeps --help; with no equals sign the whole text stays.
  const std::string name = text.substr(0, text.find('='));
  // getopt_long names the option in optopt when it is known but was handed a value.
  if (optopt != 0) return "option '" + name + "' takes no value";
  return "unknown option '" + name + "'";
}

std::string device_of(const std::string& port) { return platform::resolve_port_device(port); }

std::string open_failure(const std::string& port, int system_error) {
  std::string text = port;
  const std::string device = device_of(port);
  if (device != port) text += " -> " + device;
  text += ": ";
  text += open_error_text(port, system_error);
  return text;
}

const char* tool_version() { return TOOLS_VERSION; }

}  // namespace tools
