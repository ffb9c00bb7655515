// SPDX-License-Identifier: MIT
#include "tools/os.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"

namespace tools {
namespace {
std::atomic<bool>* g_flag = nullptr;
void on_signal(int) {
  if (g_flag) *g_flag = true;
}
}  // namespace

void catch_interrupts(std::atomic<bool>* flag) {
  g_flag = flag;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool ansi_terminal(int fd) {
  const char* term = std::getenv("TERM");
  return isatty(fd) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int terminal_rows(int fd) {
  winsize size {};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_row : 0;
}

void set_environment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string device_typed_here(const std::string& device) {
  if (device.find("://") != std::string::npos) return device;
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(device, ec).string();
  return ec ? device : absolute;
}

void keep_running_on_closed_output() { ::signal(SIGPIPE, SIG_IGN); }

std::string system_error_text(int code) { return std::strerror(code); }

std::string open_error_text(const std::string& port, int system_error) {
  std::string text = std::strerror(system_error);
  switch (system_error) {
    case EACCES: {
      // The group that may use the device, as the system set it: dialout on
      // Debian for serial ports, often another for adapters (uucp, plugdev).
      const std::string device = platform::split_line_options(platform::resolve_port_device(port)).name;
      struct stat st {};
      const struct group* g = ::stat(device.c_str(), &st) == 0 ? ::getgrgid(st.st_gid) : nullptr;
      if (g != nullptr && std::strcmp(g->gr_name, "root") != 0)
        text += std::string(" (") + device + " belongs to the group " + g->gr_name +
                ": add the user to it, sudo usermod -aG " + g->gr_name + " $USER, then log in again)";
      else if (g != nullptr)
        text += " (" + device + " is root's own: ask for its permissions, e.g. a udev rule)";
      break;
    }
    case ENOENT:
    case ENXIO:
    case ENODEV:
      if (port.size() == 4 && port.compare(0, 3, "COM") == 0)
        text += " (name the device behind the port with " + port + "_DEVICE, e.g. " + port +
                "_DEVICE=/dev/ttyUSB0; 'quorvan ports' lists the serial devices)";
      break;
    case EBUSY:
      text += " (another program holds the port: stop it, e.g. a running 'quorvan run' or host)";
      break;
    default:
      break;
  }
  return text;
}

bool typed_line(std::string& line) {
  static std::string pending;
  static bool ended = false;
  while (!ended) {
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) break;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      ended = n == 0 || (errno != EINTR && errno != EAGAIN);
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
    if (pending.size() > 4096) pending.erase(0, pending.size() - 4096);
  }
  const size_t end = pending.find('\n');
  if (end == std::string::npos) return false;
  line = pending.substr(0, end);
  pending.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

const char* system_help_note() { return ""; }

bool port_fallback_worth_saying() { return true; }

}  // namespace tools
