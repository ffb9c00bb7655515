// SPDX-License-Identifier: MIT
#include "platform/serial/rs485_query.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Asks the driver for its RS-485 state and turns the answer, or the errno of the step that failed,
// into one line of text; only a missing node gives an empty string. O_NOCTTY keeps the device from
// becoming the process's controlling terminal.
std::string rs485_mode_report(const std::string& device_path) {
  const int fd = ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // No node, nothing to say (sysfs under another root, a node udev has not made).
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0) return std::string("RS-485 mode: not asked (") + std::strerror(errno) + ")";
  serial_rs485 rs{};
  const int rc = ::ioctl(fd, TIOCGRS485, &rs);
  // Saved before close(), which may overwrite errno, so that the message below names the ioctl's
  // failure.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::string("RS-485 mode: not in this driver (TIOCGRS485: ") + std::strerror(e) + ")";
  if (!(rs.flags & SER_RS485_ENABLED)) return "RS-485 mode: off; the driver takes it (?rs485)";
  std::string s = "RS-485 mode: on, RTS ";
  s += (rs.flags & SER_RS485_RTS_ON_SEND) ? "high" : "low";
  s += " while sending, delays " + std::to_string(rs.delay_rts_before_send) + " ms before, " +
       std::to_string(rs.delay_rts_after_send) + " ms after";
  if (rs.flags & SER_RS485_RX_DURING_TX) s += ", receives while sending (hears itself: ?echo)";
  return s;
}

}  // namespace platform
