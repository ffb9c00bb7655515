// SPDX-License-Identifier: MIT
// The clock library through ser2net: COM2_DEVICE is an rfc2217:// URL in
// front of the clock simulator's pseudo-terminal; the network engine, which
// every AbrePorta stops and restarts, runs on a local line of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "horvex.h"
#include "sim/clock_sim.h"
#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/support/ser2net.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The network line: terminals that never answer, drained so that the polls
// never fill it.
class SilentLine {
 public:
  SilentLine() : pty_(sim::PtyPair::create()) {
    thread_ = std::thread([this] {
      uint8_t buffer[4096];
      while (!stop_) {
        pollfd p{pty_->master_fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) (void)!::read(pty_->master_fd(), buffer, sizeof buffer);
      }
    });
  }
  ~SilentLine() {
    stop_ = true;
    thread_.join();
  }
  std::string path() const { return pty_->slave_path(); }

 private:
  std::unique_ptr<sim::PtyPair> pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RemoteClock, CommandNumberPunchesAndTableThroughSer2net) {
  ASSERT_TRUE(testsupport::Ser2net::available()) << "ser2net is missing: scripts/deps installs it";
  testsupport::Sandbox sandbox;
  SilentLine network;
  testsupport::Sandbox::map_port(3, network.path());
  testsupport::ConfigFile().terminal(0, 21, "PROG.QEO").count(1).port(3, 0x3E8).write(sandbox.dir() / "stalvo.cfg");

  auto clock_line = sim::PtyPair::create();
  ASSERT_TRUE(clock_line);
  testsupport::Ser2net server(clock_line->slave_path(), sandbox.dir(), MODEM_SHIM);
  ASSERT_TRUE(server.start()) << server.output();
  testsupport::Sandbox::map_port(2, server.url());
  // The punches of the worked list: code 05, 15 March 2004, 08:30, 08:32, 08:35.
  sim::ClockSim clock(clock_line->master_fd(), 5, 4711,
                      {{15, 3, 2004, 8, 30, 1234, 5}, {15, 3, 2004, 8, 32, 77, -1}, {15, 3, 2004, 8, 35, 8191, -1}});
  clock.start();

  char name[] = "com2";
  ASSERT_EQ(AbrePorta(name), 0u) << server.output();
  EXPECT_STREQ(name, "COM2");
  EXPECT_EQ(TransmiteComando(5, 0x14), 0);
  EXPECT_EQ(clock.last_command(), 0x14);

  char number[8];
  std::memset(number, '#', sizeof number);
  EXPECT_EQ(RecebeDados(5, 10, number), 0);
  EXPECT_STREQ(number, "004711");

  std::vector<char> text(2751, '#');
  EXPECT_EQ(RecebeDados(5, sim::ClockSim::kPunchCommand, text.data()), 2);
  EXPECT_STREQ(text.data(),
               "+051503200408301234,\r\n"
               "+001503200408320077,\r\n"
               "+001503200408358191,\r\n");

  // A table with an IAC byte and a DLE in it, sent as it is.
  EXPECT_EQ(TransmiteTabela(5, 4, "A\xFF\x10Z"), 0);
  EXPECT_EQ(clock.last_table(), (Bytes{'0', '0', '4', 0x00, 'A', 0xFF, 0x10, 'Z', 0x00}));
  EXPECT_EQ(FechaPorta(), 0u);
  clock.stop();
}

// A loopback plug behind the server: what the far end reads it sends back.
TEST(RemoteClock, SelfTestPassesTheBytesAndReportsTheWiresUntested) {
  ASSERT_TRUE(testsupport::Ser2net::available()) << "ser2net is missing: scripts/deps installs it";
  testsupport::Sandbox sandbox;
  SilentLine network;
  testsupport::Sandbox::map_port(3, network.path());
  testsupport::ConfigFile().terminal(0, 21, "PROG.QEO").count(1).port(3, 0x3E8).write(sandbox.dir() / "stalvo.cfg");
  auto plug = sim::PtyPair::create();
  ASSERT_TRUE(plug);
  testsupport::Ser2net server(plug->slave_path(), sandbox.dir(), MODEM_SHIM);
  ASSERT_TRUE(server.start()) << server.output();
  testsupport::Sandbox::map_port(2, server.url());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const Bytes got = plug->read_some(256, 20, 1);
      if (!got.empty()) plug->write(got);
    }
  });
  char name[] = "COM2";
  ASSERT_EQ(AbrePorta(name), 0u);
  // Every byte value came back (no bit 1 or 2); CTS and DSR are not seen
  // from here, although the shim behind ser2net loops them.
  EXPECT_EQ(TestaSerial(), 12);
  EXPECT_EQ(FechaPorta(), 0u);
  stop = true;
  echo.join();
}

}  // namespace
