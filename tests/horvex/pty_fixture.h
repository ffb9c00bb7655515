// SPDX-License-Identifier: MIT
// Black-box surroundings: a Sandbox with a usable stalvo.cfg whose network
// line (COM3) is a pseudo-terminal where terminals never answer, drained so
// the engine's polls never fill it, and a far-end clock pty behind COM2.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/horvex/host_process.h"

class SilentNetwork {
 public:
  SilentNetwork() : pty_(sim::PtyPair::create()) {
    if (!pty_) return;
    drain_ = std::thread([this] {
      // Nothing here may allocate, and the constructor waits until the
      // thread's own start-up (which allocates inside the sanitizers'
      // runtimes) is over: the tests fork host processes while this thread
      // runs, and a child that inherits an allocator lock held by it stalls
      // in its first allocation on a new thread.
      started_ = true;
      uint8_t buffer[4096];
      while (!stop_) {
        pollfd pfd{pty_->master_fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) (void)!::read(pty_->master_fd(), buffer, sizeof buffer);
      }
    });
    while (!started_) std::this_thread::yield();
  }
  ~SilentNetwork() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
  }
  bool ok() const { return pty_ != nullptr; }
  std::string path() const { return pty_->slave_path(); }

 private:
  std::unique_ptr<sim::PtyPair> pty_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread drain_;
};

class ClockOverPty : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;

  void SetUp() override {
    ASSERT_TRUE(network_.ok());
    clock_ = sim::PtyPair::create();
    ASSERT_TRUE(clock_);
    testsupport::Sandbox::map_port(3, network_.path());
    testsupport::Sandbox::map_port(2, clock_->slave_path());
    testsupport::ConfigFile()
        .terminal(0, 1, "APP01.QEO")
        .terminal(1, 2, "APP02.QEO")
        .terminal(2, 3, "APP03.QEO")
        .count(3)
        .port(3, 0x3E8)
        .write(sandbox_.dir() / "stalvo.cfg");
  }
  void TearDown() override {
    for (int n = 1; n <= 4; ++n) unsetenv(("COM" + std::to_string(n) + "_DEVICE").c_str());
  }
  // The next frame the library puts on the clock line.
  Bytes frame_on(sim::PtyPair& pty, uint32_t timeout_ms = 8000) { return pty.read_frame(timeout_ms); }
  void reply(sim::PtyPair& pty, const Bytes& bytes) { ASSERT_TRUE(pty.write(bytes)); }

  testsupport::Sandbox sandbox_;
  SilentNetwork network_;
  std::unique_ptr<sim::PtyPair> clock_;
};
