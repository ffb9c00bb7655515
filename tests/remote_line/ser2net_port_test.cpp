// The rfc2217:// backend against Debian's ser2net with a pseudo-terminal as
// its device: what the backend asks reaches the device, bytes of every
// value pass both ways, DTR and RTS are acknowledged (through the modem
// shim) and come back as modem state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "platform/serial_remote.h"
#include "sim/pty.h"
#include "support/blackbox.h"
#include "support/ser2net.h"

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
    if (port_) port_->close();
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
      port_->read_byte(b, 50);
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
  port_->close();
  int error = 0;
  EXPECT_EQ(SerialPort::open(server_->url(), &error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
  ASSERT_TRUE(server_->start()) << server_->output();
  port_ = SerialPort::open(server_->url(), &error);
  ASSERT_NE(port_, nullptr) << error;
  ASSERT_EQ(port_->write(Bytes{0x5A}), 0);
  EXPECT_EQ(pty_->read_exact(1, 3000), Bytes{0x5A});
}

}  // namespace
