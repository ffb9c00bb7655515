#include "message_box.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "text.h"

namespace platform {
namespace {

std::atomic<MessageBoxHandler> g_handler{nullptr};

// Boxes may come from several threads at once; one box is one line group on
// standard error, never interleaved with another.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nobody reads standard error: the box is lost, the caller goes on
    }
  }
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
  std::string line = cp1252_to_utf8(caption);
  line += ": ";
  line += cp1252_to_utf8(text);
  line += '\n';
  std::lock_guard<std::mutex> lock(stderr_mutex());
  write_all(STDERR_FILENO, line);
  return IDOK;
}

void message_beep(uint32_t) {}

}  // namespace platform
