// SPDX-License-Identifier: MIT
#include "platform/serial/line_options.h"

#include "platform/os/errors.h"

namespace platform {

namespace {

// 0..kMaxRs485DelayMs in plain decimal digits; anything else is refused
// rather than read as far as it goes.
bool parse_delay(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 3) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > kMaxRs485DelayMs) return false;
  out = value;
  return true;
}

}  // namespace

NamedLine split_line_options(std::string_view device) {
  NamedLine out;
  const size_t q = device.find('?');
  if (q == std::string_view::npos) {
    out.name = std::string(device);
    return out;
  }
  const bool url = device.find("://") != std::string_view::npos;
  out.name = std::string(device.substr(0, q));
  std::string kept;  // a URL backend's own options, in their order
  auto refuse = [&](std::string_view item, const char* why) {
    out.error = kErrInvalid;
    out.message = "serial: " + out.name + ": option '" + std::string(item) + "' " + why;
    return out;
  };
  bool seen_rs485 = false, seen_rts = false, seen_before = false, seen_after = false, seen_echo = false;
  std::string_view query = device.substr(q + 1);
  if (query.empty()) return refuse("", "is empty");
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? item.substr(eq + 1) : std::string_view();
    auto once = [&](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (item.empty()) return refuse(item, "is empty");
    if (key == "rs485") {
      if (has_value) return refuse(item, "takes no value");
      if (!once(seen_rs485)) return refuse(item, "is given twice");
      out.options.rs485.enabled = true;
    } else if (key == "echo") {
      if (has_value) return refuse(item, "takes no value");
      if (!once(seen_echo)) return refuse(item, "is given twice");
      out.options.echo = true;
    } else if (key == "rts_on_send") {
      if (!once(seen_rts)) return refuse(item, "is given twice");
      if (value == "high") {
        out.options.rs485.rts_on_send_high = true;
      } else if (value == "low") {
        out.options.rs485.rts_on_send_high = false;
      } else {
        return refuse(item, "takes high or low");
      }
    } else if (key == "delay_before_ms" || key == "delay_after_ms") {
      const bool before = key == "delay_before_ms";
      if (!once(before ? seen_before : seen_after)) return refuse(item, "is given twice");
      if (!parse_delay(value, before ? out.options.rs485.delay_before_ms : out.options.rs485.delay_after_ms))
        return refuse(item, "takes milliseconds from 0 to 100");
    } else if (url) {
      if (!kept.empty()) kept += '&';
      kept += item;
    } else {
      return refuse(item, "is not known (rs485, rts_on_send, delay_before_ms, delay_after_ms, echo)");
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // RS-485 settings are the driver's, so they come with the mode or not at all.
  if (!seen_rs485 && (seen_rts || seen_before || seen_after))
    return refuse(seen_rts ? "rts_on_send" : seen_before ? "delay_before_ms" : "delay_after_ms",
                  "needs rs485");
  if (url && seen_rs485) return refuse("rs485", "needs a serial device whose driver turns the line round");
  if (!kept.empty()) out.name += "?" + kept;
  return out;
}

}  // namespace platform
