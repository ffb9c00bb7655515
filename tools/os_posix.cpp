#include "tools/os.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  out.assign(std::min<uint64_t>(max_bytes, *size), '\0');
  size_t got = 0;
  int e = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (e != 0) {
    error = std::strerror(e);
    return false;
  }
  return true;
}

bool path_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string read_write_refusal(const std::string& path) {
  return ::access(path.c_str(), R_OK | W_OK) == 0 ? "" : std::strerror(errno);
}

bool replace_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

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

}  // namespace tools
