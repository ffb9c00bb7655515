// SPDX-License-Identifier: MIT
#include "sim/line_end.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim/pty.h"

namespace sim {

// Runs one thread that polls the descriptor, times each read and passes its bytes through a parser
// to the frame handler. The handlers are stored before the thread starts, so it reads them without
// a lock. Writers share write_mutex_, and stop_ ends both the loop and a write waiting for room.
LineEnd::LineEnd(int fd, LineEndOptions options) : fd_(fd), options_(options) {}

LineEnd::~LineEnd() { stop(); }

void LineEnd::start(FrameHandler on_frame, ReadHandler on_read, std::function<void()> on_thread) {
  on_frame_ = std::move(on_frame);
  on_read_ = std::move(on_read);
  on_thread_ = std::move(on_thread);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void LineEnd::stop() {
  stop_ = true;
  // The joinable() test lets stop() run twice or before start(). A handler must not call it, as
  // the thread would join itself.
  if (thread_.joinable()) thread_.join();
}

void LineEnd::run() {
  if (on_thread_) on_thread_();
  HostFrameParser parser;
  Clock::time_point frame_start{};
  uint8_t buf[4096];
  while (!stop_) {
    const auto resume = Clock::time_point(Clock::duration(pause_until_ns_.load()));
    if (Clock::now() < resume) {
      // Sleeping at most poll_ms at a time lets a long pause still notice stop_.
      std::this_thread::sleep_for(std::min<Clock::duration>(resume - Clock::now(), std::chrono::milliseconds(options_.poll_ms)));
      continue;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, options_.poll_ms) <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) break;
    if ((pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) {
      // Nobody holds the line's other end right now (the library reopens
      // its port): wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.retry_ms));
      continue;
    }
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    const Clock::time_point at = Clock::now();
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.retry_ms));
      continue;
    }
    if (on_read_) on_read_(static_cast<size_t>(n), at);
    for (ssize_t i = 0; i < n; ++i) {
      // Asked before feed() changes the state. The time outlives the read, so a frame split over
      // two reads keeps the first one's.
      if (parser.opens_frame(buf[i])) frame_start = at;
      if (auto f = parser.feed(buf[i])) on_frame_(*f, frame_start);
    }
  }
}

void LineEnd::pause(uint32_t ms) {
  pause_until_ns_.store((Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count());
}

bool LineEnd::write(std::span<const uint8_t> bytes) {
  std::lock_guard lock(write_mutex_);
  return write_all(fd_, bytes, options_.give_up_ms, &stop_);
}

bool LineEnd::write_spaced(std::span<const uint8_t> bytes, uint32_t gap_us) {
  if (gap_us == 0) return write(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The lock is taken per byte, so another thread's write can fall between two bytes.
    if (!write(bytes.subspan(i, 1))) return false;
    ::usleep(gap_us);
  }
  return true;
}

}  // namespace sim
