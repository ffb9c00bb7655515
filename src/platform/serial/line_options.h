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

// A port name split at its first `?`. For a device path every option must be
// one of ours; a URL keeps the options of its own backend in `name`
// (`rfc2217://h:p?timeout=3&echo` gives name `rfc2217://h:p?timeout=3`).
struct NamedLine {
  std::string name;
  LineOptions options;
  int error = 0;         // 0, or kErrInvalid for an option refused
  std::string message;   // why, naming the option (empty when error is 0)
};
[[nodiscard]] NamedLine split_line_options(std::string_view device);

}  // namespace platform
