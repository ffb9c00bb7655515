// SPDX-License-Identifier: MIT
#include "tools/os.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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
    case EACCES:
      text += " (add the user to the dialout group: sudo usermod -aG dialout $USER, then log in again)";
      break;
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

const char* system_help_note() { return ""; }

bool port_fallback_worth_saying() { return true; }

}  // namespace tools
