// SPDX-License-Identifier: MIT
#include "soak/echo_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace soak {

// Joins two pseudo-terminals with one thread: what the host writes is read from the first one's
// master, written back there as the echo and passed on to the second, whose answers return the
// same way. The queue of trickled bytes belongs to that thread alone, and other threads reach it
// only through atomics.
std::unique_ptr<EchoLine> EchoLine::create(int* error) {
  std::unique_ptr<EchoLine> e(new EchoLine);
  e->host_ = sim::PtyPair::create(error);
  if (!e->host_) return nullptr;
  e->device_ = sim::PtyPair::create(error);
  if (!e->device_) return nullptr;
  e->device_side_ = ::open(e->device_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (e->device_side_ < 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  termios t{};
  ::tcgetattr(e->device_side_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(e->device_side_, TCSANOW, &t);
  // Started last, when both descriptors the loop polls exist; the raw pointer holds because the
  // destructor joins the thread.
  e->thread_ = std::thread([p = e.get()] { p->run(); });
  return e;
}

EchoLine::~EchoLine() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (device_side_ >= 0) ::close(device_side_);
}

void EchoLine::run() {
  uint8_t buf[4096];
  while (!stop_) {
    int wait_ms = 20;
    if (!trickle_.empty()) {
      // Rounded up, since a byte due in 0.4 ms would otherwise give a wait of 0 and spin; the cap
      // of 20 ms keeps stop_ looked at.
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(trickle_.front().first - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(due, 0, 20));
    }
    pollfd fds[2] = {{host_->master_fd(), POLLIN, 0}, {device_side_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    const auto now = Clock::now();
    // Trickled bytes come on their own time, between whatever else the
    // host hears.
    while (!trickle_.empty() && trickle_.front().first <= now) {
      const uint8_t b = trickle_.front().second;
      trickle_.pop_front();
      sim::write_all(host_->master_fd(), {&b, 1});
    }
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(host_->master_fd(), buf, sizeof buf);
      if (n > 0) {
        const size_t count = static_cast<size_t>(n);
        size_t prompt = 0;
        if (trickle_next_.exchange(false)) {
          ++trickled_;
          const size_t slow = std::min(count, kTrickledBytes);
          // Of a read of 20 bytes, 16 come back after 40, 80 and so on up to 640 ms; the device
          // side still gets all 20 at once below.
          for (size_t i = 0; i < slow; ++i)
            trickle_.emplace_back(now + kTrickleGap * static_cast<int>(i + 1), buf[i]);
          prompt = slow;  // the rest of that echo is lost
        }
        if (prompt == 0) sim::write_all(host_->master_fd(), {buf, count});
        sim::write_all(device_side_, {buf, count});
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(device_side_, buf, sizeof buf);
      if (n > 0) sim::write_all(host_->master_fd(), {buf, static_cast<size_t>(n)});
    }
  }
}

}  // namespace soak
