// SPDX-License-Identifier: MIT
// A far end that hears the host as a two-wire adapter without a receiver
// switch makes the host hear itself: a proxy between the library's pty and a
// simulator's. Every byte the host writes goes back to the host at once (the
// echo) and on to the simulator; whatever the simulator answers goes to the
// host after it. The simulator is not touched, so its answers are exactly
// those of a clean line.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "sim/pty.h"

namespace echotest {

class EchoingFarEnd {
 public:
  // Both pairs exist for the life of the object: host_ is the library's line
  // (its slave named in COMn_DEVICE), device_ the simulator's (its master).
  static std::unique_ptr<EchoingFarEnd> create() {
    std::unique_ptr<EchoingFarEnd> e(new EchoingFarEnd);
    e->host_ = sim::PtyPair::create();
    e->device_ = sim::PtyPair::create();
    if (!e->host_ || !e->device_) return nullptr;
    e->device_side_ = ::open(e->device_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (e->device_side_ < 0) return nullptr;
    termios t{};
    ::tcgetattr(e->device_side_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(e->device_side_, TCSANOW, &t);
    e->thread_ = std::thread([p = e.get()] { p->run(); });
    return e;
  }
  ~EchoingFarEnd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (device_side_ >= 0) ::close(device_side_);
  }

  const std::string& host_path() const { return host_->slave_path(); }
  int simulator_fd() const { return device_->master_fd(); }
  // The echo of the host's byte number n from now (0: the next) comes back
  // with its bits flipped, once, as when another station drove the bus.
  void corrupt_echo_of(uint64_t n) { corrupt_at_ = echoed_.load() + n; }
  uint64_t echoed() const { return echoed_.load(); }

 private:
  EchoingFarEnd() = default;

  void run() {
    uint8_t buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{host_->master_fd(), POLLIN, 0}, {device_side_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(host_->master_fd(), buf, sizeof buf);
        if (n > 0) {
          uint8_t echo[sizeof buf];
          for (ssize_t i = 0; i < n; ++i) {
            echo[i] = buf[i];
            if (echoed_.fetch_add(1) == corrupt_at_.load()) echo[i] = static_cast<uint8_t>(~buf[i]);
          }
          sim::write_all(host_->master_fd(), {echo, static_cast<size_t>(n)});
          sim::write_all(device_side_, {buf, static_cast<size_t>(n)});
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(device_side_, buf, sizeof buf);
        if (n > 0) sim::write_all(host_->master_fd(), {buf, static_cast<size_t>(n)});
      }
    }
  }

  std::unique_ptr<sim::PtyPair> host_, device_;
  int device_side_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoed_{0};
  std::atomic<uint64_t> corrupt_at_{UINT64_MAX};
  std::thread thread_;
};

}  // namespace echotest
