// SPDX-License-Identifier: MIT
#include "platform/serial/line_options.h"

#include "platform/os/errors.h"

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 0..kMaxRs485DelayMs in plain decimal digits; anything else is refused
// rather than read as far as it goes.
bool parse_delay(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 3) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > kMaxRs485DelayMs) return false;
  out = value;
  return true;
}

// Seconds as plain decimal digits, optionally a point and one to three more:
// "3", "0.5", "60". No sign, space, exponent or hexadecimal form, which a
// reading "as far as it goes" would take for some other time.
bool parse_seconds(std::string_view text, uint32_t& out_ms) {
  size_t i = 0;
  uint64_t ms = 0;
  while (i < text.size() && is_digit(text[i])) {
    ms = ms * 10 + static_cast<uint64_t>(text[i] - '0');
    if (ms > kMaxRemoteTimeoutMs) return false;
    ++i;
  }
  if (i == 0) return false;
  ms *= 1000;
  if (i < text.size()) {
    if (text[i++] != '.') return false;
    uint64_t scale = 100;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits, scale /= 10) {
      if (!is_digit(text[i]) || digits == 3) return false;
      ms += static_cast<uint64_t>(text[i] - '0') * scale;
    }
    if (digits == 0) return false;
  }
  if (ms < kMinRemoteTimeoutMs || ms > kMaxRemoteTimeoutMs) return false;
  out_ms = static_cast<uint32_t>(ms);
  return true;
}

struct Item {
  std::string_view text;  // the whole item, as written
  std::string_view key;
  bool has_value = false;
  std::string_view value;
};

Item item_of(std::string_view text) {
  Item item;
  item.text = text;
  const size_t eq = text.find('=');
  item.key = text.substr(0, eq);
  item.has_value = eq != std::string_view::npos;
  if (item.has_value) item.value = text.substr(eq + 1);
  return item;
}

bool once(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

// One item against the rfc2217 backend's options: taken (empty), refused
// (why), or not one of them (kNotMine).
constexpr const char* kNotMine = "\x01";
struct RemoteSeen {
  bool timeout = false, ign_set_control = false;
};
std::string take_remote_item(const Item& item, RemoteOptions& options, RemoteSeen& seen) {
  if (item.key == "timeout") {
    if (!once(seen.timeout)) return "is given twice";
    if (!parse_seconds(item.value, options.timeout_ms)) return "takes seconds from 0.01 to 60";
    return "";
  }
  if (item.key == "ign_set_control") {
    if (item.has_value) return "takes no value";
    if (!once(seen.ign_set_control)) return "is given twice";
    options.ign_set_control = true;
    return "";
  }
  return kNotMine;
}

// Calls take(item) for each item of a query, in order, and stops at the
// first refusal; "" when every item was taken.
template <typename Take>
std::string each_item(std::string_view query, Take&& take) {
  if (query.empty()) return "'' is empty";
  for (;;) {
    const size_t amp = query.find('&');
    const Item item = item_of(query.substr(0, amp));
    if (item.text.empty()) return "'' is empty";
    if (std::string why = take(item); !why.empty()) return why;
    if (amp == std::string_view::npos) return "";
    query = query.substr(amp + 1);
  }
}

std::string quoted(const Item& item, std::string_view why) {
  return "'" + std::string(item.text) + "' " + std::string(why);
}

}  // namespace

std::string_view url_scheme(std::string_view name) {
  const size_t sep = name.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_letter(name[0])) return {};
  for (size_t i = 1; i < sep; ++i) {
    const char c = name[i];
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return name.substr(0, sep);
}

bool parse_remote_options(std::string_view query, RemoteOptions& options, std::string& why) {
  RemoteSeen seen;
  why = each_item(query, [&](const Item& item) -> std::string {
    const std::string r = take_remote_item(item, options, seen);
    if (r == kNotMine) return quoted(item, "is not known (timeout, ign_set_control)");
    return r.empty() ? r : quoted(item, r);
  });
  return why.empty();
}

NamedLine split_line_options(std::string_view device) {
  NamedLine out;
  const size_t q = device.find('?');
  out.name = std::string(device.substr(0, q));
  out.scheme = std::string(url_scheme(out.name));
  const bool url = !out.scheme.empty();
  auto refuse = [&](const std::string& what) {
    out.error = kErrInvalid;
    out.message = "serial: " + out.name + ": " + what;
    return out;
  };
  // The plug is the same for any name: a path after it would be read as
  // nothing, so that "loop://x" looked like a line of its own.
  if (out.scheme == "loop" && out.name.size() > 7)
    return refuse("loop:// takes no path ('" + out.name.substr(7) + "')");
  if (q == std::string_view::npos) return out;

  std::string kept;  // a URL backend's own options, in their order
  RemoteOptions remote;
  RemoteSeen remote_seen;
  bool seen_rs485 = false, seen_rts = false, seen_before = false, seen_after = false, seen_echo = false;
  const char* unknown = url ? (out.scheme == "rfc2217" ? "is not known (timeout, ign_set_control, echo)"
                                                        : "is not known (echo)")
                            : "is not known (rs485, rts_on_send, delay_before_ms, delay_after_ms, echo)";
  const bool builtin = out.scheme == "loop" || out.scheme == "socket" || out.scheme == "rfc2217";
  const std::string why = each_item(device.substr(q + 1), [&](const Item& item) -> std::string {
    if (item.key == "rs485") {
      if (item.has_value) return quoted(item, "takes no value");
      if (!once(seen_rs485)) return quoted(item, "is given twice");
      out.options.rs485.enabled = true;
    } else if (item.key == "echo") {
      if (item.has_value) return quoted(item, "takes no value");
      if (!once(seen_echo)) return quoted(item, "is given twice");
      out.options.echo = true;
    } else if (item.key == "rts_on_send") {
      if (!once(seen_rts)) return quoted(item, "is given twice");
      if (item.value == "high") {
        out.options.rs485.rts_on_send_high = true;
      } else if (item.value == "low") {
        out.options.rs485.rts_on_send_high = false;
      } else {
        return quoted(item, "takes high or low");
      }
    } else if (item.key == "delay_before_ms" || item.key == "delay_after_ms") {
      const bool before = item.key == "delay_before_ms";
      if (!once(before ? seen_before : seen_after)) return quoted(item, "is given twice");
      if (!parse_delay(item.value, before ? out.options.rs485.delay_before_ms : out.options.rs485.delay_after_ms))
        return quoted(item, "takes milliseconds from 0 to 100");
    } else if (url && (out.scheme == "rfc2217" || !builtin)) {
      if (out.scheme == "rfc2217") {
        const std::string r = take_remote_item(item, remote, remote_seen);
        if (r == kNotMine) return quoted(item, unknown);
        if (!r.empty()) return quoted(item, r);
      }
      if (!kept.empty()) kept += '&';
      kept += item.text;
    } else {
      return quoted(item, unknown);
    }
    return "";
  });
  if (!why.empty()) return refuse("option " + why);
  // RS-485 settings are the driver's, so they come with the mode or not at all.
  if (!seen_rs485 && (seen_rts || seen_before || seen_after))
    return refuse(std::string("option '") + (seen_rts ? "rts_on_send" : seen_before ? "delay_before_ms" : "delay_after_ms") +
                  "' needs rs485");
  if (url && seen_rs485) return refuse("option 'rs485' needs a serial device whose driver turns the line round");
  if (!kept.empty()) out.name += "?" + kept;
  return out;
}

}  // namespace platform
