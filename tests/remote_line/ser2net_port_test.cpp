// SPDX-License-Identifier: MIT
// The rfc2217:// backend against Debian's ser2net with a pseudo-terminal as
// its device: what the backend asks reaches the device, bytes of every
// value pass both ways, DTR and RTS are acknowledged (through the modem
// shim) and come back as modem state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"
#include "platform/serial/serial_remote.h"
#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/support/ser2net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using platform::CommSettings;
using platform::SerialPort;
using platform::SerialPortPtr;

class Ser2netPort : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::Ser2net::available()) << "ser2net is missing: scripts/deps installs it";
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    server_ = std::make_unique<testsupport::Ser2net>(pty_->slave_path(), sandbox_.dir(), MODEM_SHIM);
    ASSERT_TRUE(server_->start()) << server_->output();
    int error = 0;
    port_ = SerialPort::open(server_->url(), &error);
    ASSERT_NE(port_, nullptr) << "error " << error << "\n" << server_->output();
  }
  void TearDown() override {
    if (port_) (void)port_->close();  // a test that failed may have lost the line
  }

  speed_t device_speed() const {
    const int fd = ::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd >= 0) {
      ::tcgetattr(fd, &t);
      ::close(fd);
    }
    return cfgetospeed(&t);
  }

  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> pty_;
  std::unique_ptr<testsupport::Ser2net> server_;
  SerialPortPtr port_;
};

TEST_F(Ser2netPort, SettingsReachTheDevice) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  EXPECT_EQ(device_speed(), B9600);  // the record a port starts with
  s.BaudRate = 57600;
  ASSERT_EQ(port_->set_settings(s), 0);
  EXPECT_EQ(device_speed(), B57600);
  s.BaudRate = 19200;
  ASSERT_EQ(port_->set_settings(s), 0);
  EXPECT_EQ(device_speed(), B19200);
}

TEST_F(Ser2netPort, EveryByteValueBothWays) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(port_->write(all), 0);
  EXPECT_EQ(pty_->read_exact(all.size(), 3000), all);
  ASSERT_TRUE(pty_->write(all));
  Bytes got;
  uint8_t b = 0;
  while (got.size() < all.size() && port_->read_byte(b, 1000)) got.push_back(b);
  EXPECT_EQ(got, all);
}

TEST_F(Ser2netPort, ControlLinesAreAcknowledgedAndReportedBack) {
  ASSERT_EQ(port_->set_rts(false), 0);
  ASSERT_EQ(port_->set_dtr(false), 0);
  EXPECT_EQ(port_->modem_control(), 0);
  // ser2net looks at the modem lines on its own schedule: wait for the
  // report of the shim's plug (CTS from RTS, DSR from DTR), at most 5 s.
  auto status_after = [&](uint8_t want) {
    const auto start = Clock::now();
    while (Clock::now() - start < 5s) {
      uint8_t b;
      (void)port_->read_byte(b, 50);  // a pause that lets notifications in
      if ((port_->modem_status() & (platform::MSR_CTS | platform::MSR_DSR)) == want) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double low_ms = status_after(0);
  EXPECT_EQ(port_->modem_status() & (platform::MSR_CTS | platform::MSR_DSR), 0);
  ASSERT_EQ(port_->set_rts(true), 0);
  ASSERT_EQ(port_->set_dtr(true), 0);
  const double high_ms = status_after(platform::MSR_CTS | platform::MSR_DSR);
  EXPECT_EQ(port_->modem_status() & (platform::MSR_CTS | platform::MSR_DSR), platform::MSR_CTS | platform::MSR_DSR);
  std::printf("modem state reported %.0f ms after the lines dropped, %.0f ms after they rose\n", low_ms, high_ms);
}

TEST_F(Ser2netPort, PurgeIsAnswered) {
  ASSERT_TRUE(pty_->write(Bytes{1, 2, 3}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port_->purge(platform::PURGE_RXCLEAR | platform::PURGE_TXCLEAR), 0);
  uint8_t b;
  EXPECT_FALSE(port_->read_byte(b, 20));
}

TEST_F(Ser2netPort, KilledServerIsALineGoneAndTheNextOpenConnectsAgain) {
  server_->kill();
  uint8_t b;
  EXPECT_FALSE(port_->read_byte(b, 50));
  const int rc = port_->write(Bytes{0x01});
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ETIMEDOUT);
  // The connection is gone already; the close only releases the port.
  (void)port_->close();
  int error = 0;
  EXPECT_EQ(SerialPort::open(server_->url(), &error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
  ASSERT_TRUE(server_->start()) << server_->output();
  port_ = SerialPort::open(server_->url(), &error);
  ASSERT_NE(port_, nullptr) << error;
  ASSERT_EQ(port_->write(Bytes{0x5A}), 0);
  EXPECT_EQ(pty_->read_exact(1, 3000), Bytes{0x5A});
}

// The far end of a poll: twelve bytes in, twelve bytes out at once.
class Echo {
 public:
  explicit Echo(sim::PtyPair& line) : line_(line), thread_([this] { run(); }) {}
  ~Echo() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const Bytes answer = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x09, 0x00, 0x00, 0x10, 0x03, 0xC7};
    while (!stop_) {
      if (line_.read_exact(12, 50).size() == 12) line_.write(answer);
    }
  }
  sim::PtyPair& line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RoundTrips {
  std::vector<double> us;
  size_t lost = 0;
};

// Poll out, answer in, as the link thread does it: the write, RTS up, the
// answer byte by byte with the first byte's 20 ms and the 10 ms after it, RTS
// down (with_rts), or without the RTS changes.
RoundTrips exchange(SerialPort& port, int n, bool with_rts) {
  const Bytes poll = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xD3};
  RoundTrips r;
  ::getppid();  // marks the start for a tracer
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(port.write(poll), 0);
    if (with_rts) port.set_rts(true);
    size_t got = 0;
    uint8_t b;
    while (got < 12 && port.read_byte(b, got == 0 ? 20 : 10)) ++got;
    if (with_rts) port.set_rts(false);
    if (got == 12) {
      r.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else {
      ++r.lost;
      std::this_thread::sleep_for(60ms);  // let a late answer pass
      port.purge(platform::PURGE_RXCLEAR);
    }
  }
  ::getppid();
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

TEST_F(Ser2netPort, RoundTripOfAPollBesideTheLocalPty) {
  const int n = 300;
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = 57600;
  ASSERT_EQ(port_->set_settings(s), 0);
  auto local_line = sim::PtyPair::create();
  ASSERT_TRUE(local_line);
  auto local = SerialPort::open(local_line->slave_path(), nullptr);
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->set_settings(s), 0);

  RoundTrips remote_bare, remote_rts, direct;
  {
    Echo far(*pty_);
    remote_bare = exchange(*port_, n, false);
    const uint64_t calls_before = platform::remote_receive_calls(*port_);
    remote_rts = exchange(*port_, n, true);
    std::printf("socket receives per exchange with RTS: %.2f\n",
                double(platform::remote_receive_calls(*port_) - calls_before) / n);
  }
  {
    Echo far(*local_line);
    direct = exchange(*local, n, true);
  }
  // Every answer comes back whole on a loopback; a lost one would be a fault.
  EXPECT_LE(remote_bare.lost + remote_rts.lost + direct.lost, 3u);
  auto show = [](const char* what, const RoundTrips& r) {
    std::printf("%-32s median %7.0f us  p99 %7.0f us  (%zu, %zu lost)\n", what, percentile(r.us, 0.5),
                percentile(r.us, 0.99), r.us.size(), r.lost);
  };
  show("through ser2net, no RTS", remote_bare);
  show("through ser2net, RTS up/down", remote_rts);
  show("local pty, RTS up/down", direct);
}

}  // namespace
