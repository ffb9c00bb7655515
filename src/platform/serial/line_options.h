// SPDX-License-Identifier: MIT
// Options after a device name, as a site writes them in COMn_DEVICE:
//
//   /dev/ttyS1?rs485                       the driver turns the bus round
//   /dev/ttyS1?rs485&rts_on_send=low&delay_before_ms=1&delay_after_ms=2
//   /dev/ttyUSB0?echo                      the adapter hears its own bytes
//   /dev/ttyS1?rs485&echo                  both
//
// Which to use: a converter that needs RTS for direction on a port whose
// driver knows RS-485 (Linux: TIOCSRS485; Windows: RTS_CONTROL_TOGGLE):
// `rs485`, so that the driver drops RTS on the last stop bit instead of a
// thread that the scheduler may wake late. A two-wire adapter that never
// disables its receiver: `echo`, so that the host's own bytes are taken back
// and compared before the answer is listened for. A converter with automatic
// direction control (and no echo): neither. A name without `?` is opened as
// it always was.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Defaults are those of a port that was given `?rs485` alone.
struct Rs485Options {
  bool enabled = false;
  bool rts_on_send_high = true;  // rts_on_send=high|low: RTS level while sending
  uint32_t delay_before_ms = 0;  // RTS set this long before the first start bit
  uint32_t delay_after_ms = 0;   // ... and dropped this long after the last stop bit
  bool operator==(const Rs485Options&) const = default;
};

inline constexpr uint32_t kMaxRs485DelayMs = 100;

struct LineOptions {
  Rs485Options rs485;
  bool echo = false;
  bool operator==(const LineOptions&) const = default;
};

// The options of an rfc2217:// URL: `timeout=<seconds>` (connection,
// negotiation and acknowledgement) and `ign_set_control` (do not wait for the
// acknowledgement of DTR, RTS and flow control).
struct RemoteOptions {
  uint32_t timeout_ms = 1000;
  bool ign_set_control = false;
};
inline constexpr uint32_t kMinRemoteTimeoutMs = 10, kMaxRemoteTimeoutMs = 60000;

// A port name split at its first `?`, every option read by one rule, for a
// device and for every URL: an option is known to the line (rs485 and its
// settings for a device, echo for any) or to the URL's backend (rfc2217's
// timeout and ign_set_control; loop:// and socket:// have none), is given
// once, and carries a value only where it takes one, in its exact form;
// anything else is refused naming it. A URL (`scheme://`, the scheme first)
// keeps its backend's options in `name` (`rfc2217://h:p?timeout=3&echo` gives
// name `rfc2217://h:p?timeout=3`); loop:// takes no path. A scheme that no
// built-in backend has (one a test registers) keeps whatever options it is
// given, for its backend to judge.
struct NamedLine {
  std::string name;
  std::string scheme;    // empty for a device path
  LineOptions options;
  int error = 0;         // 0, or kErrInvalid for an option refused
  std::string message;   // why, naming the option (empty when error is 0)
};
[[nodiscard]] NamedLine split_line_options(std::string_view device);

// The scheme of a URL ("rfc2217" of "rfc2217://h:p"), or empty when the name
// is no URL: the scheme is a letter, then letters, digits, '+', '-' or '.',
// right before "://" at the start of the name.
[[nodiscard]] std::string_view url_scheme(std::string_view name);

// An rfc2217 URL's query (after its `?`) read by the same rule into options;
// false with the refusal's message (naming the option) in why.
bool parse_remote_options(std::string_view query, RemoteOptions& options, std::string& why);

}  // namespace platform
