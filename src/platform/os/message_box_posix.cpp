// SPDX-License-Identifier: MIT
#include "platform/os/message_box.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/text.h"

namespace platform {
namespace {

std::atomic<MessageBoxHandler> g_handler{nullptr};

// A box written at once may wait this long for another box's line to finish.
constexpr int kConsoleLockTries = 100;
constexpr auto kConsoleLockPause = std::chrono::milliseconds(1);

// Boxes may come from several threads at once; one box is one line group on
// standard error, never interleaved with another.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Tried rather than timed: the timed lock of the C library is invisible to
// the thread sanitizer, which then reports every unlock of it.
std::unique_lock<std::mutex> lock_stderr_briefly() {
  std::unique_lock<std::mutex> lock(stderr_mutex(), std::try_to_lock);
  for (int i = 1; !lock.owns_lock() && i < kConsoleLockTries; ++i) {
    std::this_thread::sleep_for(kConsoleLockPause);
    lock.try_lock();
  }
  return lock;
}

// without_waiting: each write only when poll says standard error takes bytes
// now. On a pipe whose reader has stopped that write cannot block as long as
// the line is within the pipe's atomic size (4096 bytes), and the driver's
// warnings are a few hundred.
bool write_all(int fd, const std::string& bytes, bool without_waiting) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (without_waiting) {
      pollfd ready{fd, POLLOUT, 0};
      const int r = ::poll(&ready, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r != 1 || (ready.revents & POLLOUT) == 0) return false;
    }
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // nobody reads standard error: the box is lost, the caller goes on
    }
  }
  return true;
}

std::string console_line(const char* text, const char* caption) {
  std::string line = cp1252_to_utf8(caption != nullptr ? caption : "Error");
  line += ": ";
  line += cp1252_to_utf8(text != nullptr ? text : "");
  line += '\n';
  return line;
}

}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
  g_handler.store(handler, std::memory_order_release);
}

int32_t message_box(const char* text, const char* caption, uint32_t style) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "Error";
  if (MessageBoxHandler handler = g_handler.load(std::memory_order_acquire)) {
    return handler(text, caption, style);
  }
  const std::string line = console_line(text, caption);
  std::lock_guard<std::mutex> lock(stderr_mutex());
  write_all(STDERR_FILENO, line, false);
  return IDOK;
}

bool message_box_to_console_now(const char* text, const char* caption) {
  const std::string line = console_line(text, caption);
  const std::unique_lock<std::mutex> lock = lock_stderr_briefly();
  if (!lock.owns_lock()) return false;  // a box stuck in its write holds standard error
  return write_all(STDERR_FILENO, line, true);
}

void message_beep(uint32_t) {}

}  // namespace platform
