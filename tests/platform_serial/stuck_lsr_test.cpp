// SPDX-License-Identifier: MIT
// The transmitter-empty report on a driver whose line status register never
// shows TEMT (ftdi_sio on QEMU's FTDI model), and on one whose register lags
// the line but is sound; the drain on a driver whose queue count is whole
// buffers (cdc_acm). A pseudo-terminal stands for the device; this
// program's own ioctl answers TIOCSERGETLSR and TIOCOUTQ for it, as such a
// driver would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/serial/serial_tty.h"
#include "sim/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// 0: the driver has no register (the pty's own answer); 1: TEMT never set;
// 2: TEMT set once lag_until has passed.
std::atomic<int> g_register{0};
std::atomic<int64_t> g_lag_until{0};
std::atomic<int> g_lsr_calls{0};
// TIOCOUTQ as cdc_acm gives it: a whole write buffer while its transfer is in
// flight (until outq_until), then 0. Off when outq_until is 0.
std::atomic<int64_t> g_outq_until{0};

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static auto real = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCSERGETLSR && g_register.load() != 0) {
    ++g_lsr_calls;
    const bool empty = g_register.load() == 2 && Clock::now().time_since_epoch().count() >= g_lag_until.load();
    *static_cast<unsigned int*>(arg) = empty ? TIOCSER_TEMT : 0;
    return 0;
  }
  if (request == TIOCOUTQ && g_outq_until.load() != 0) {
    *static_cast<int*>(arg) = Clock::now().time_since_epoch().count() < g_outq_until.load() ? 4096 : 0;
    return 0;
  }
  return real(fd, request, arg);
}

namespace {

using platform::SerialPort;

class StuckLineStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    far_ = sim::PtyPair::create(&error);
    ASSERT_NE(far_, nullptr) << error;
  }
  void TearDown() override {
    g_register = 0;
    g_outq_until = 0;
  }

  std::shared_ptr<SerialPort> open_port() {
    int error = 0;
    auto port = SerialPort::open(far_->slave_path(), &error);
    EXPECT_NE(port, nullptr) << error;
    if (!port) return port;
    platform::CommSettings cs;
    (void)port->get_settings(cs);
    cs.BaudRate = 57600;
    EXPECT_EQ(port->set_settings(cs), 0);
    return port;
  }

  // Writes a poll's worth, lets the far end take it, and asks until the port
  // reports its transmitter empty: how long that took, in ms.
  double one_write(SerialPort& port) {
    const std::vector<uint8_t> bytes(12, 0x10);
    const auto t0 = Clock::now();
    // A register that lags: it shows TEMT 3 ms after the bytes' line time.
    g_lag_until = (t0 + std::chrono::microseconds(12 * 174 + 3000)).time_since_epoch().count();
    EXPECT_EQ(port.write(bytes), 0);
    EXPECT_EQ(far_->read_exact(bytes.size(), 1000).size(), bytes.size());
    while (!port.transmitter_empty() && Clock::now() - t0 < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  std::unique_ptr<sim::PtyPair> far_;
};

// First: the device a stuck register marks stays marked for the process, and
// a pseudo-terminal's number comes round again.
TEST_F(StuckLineStatus, LaggingButSoundRegisterIsKept) {
  g_register = 2;
  auto port = open_port();
  ASSERT_NE(port, nullptr);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) one_write(*port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const int calls = g_lsr_calls.load();
  one_write(*port);
  EXPECT_GT(g_lsr_calls.load(), calls);
  EXPECT_EQ(port->close(), 0);
}

TEST_F(StuckLineStatus, IsGivenUpAfterThreeWritesAndForTheDevice) {
  g_register = 1;
  auto port = open_port();
  ASSERT_NE(port, nullptr);
  testing::internal::CaptureStderr();
  // Each write is reported sent once its line time and the grace have
  // passed, not after a caller's whole bound.
  for (int i = 0; i < 3; ++i) EXPECT_LT(one_write(*port), 500.0) << i;
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(far_->slave_path() + ": the driver's line status never shows the transmitter empty"),
            std::string::npos)
      << said;
  // Given up: no more questions to the register, on this port or on the
  // same device opened again (the clock library opens it for each exchange).
  const int calls = g_lsr_calls.load();
  one_write(*port);
  EXPECT_EQ(g_lsr_calls.load(), calls);
  EXPECT_EQ(port->close(), 0);
  auto again = open_port();
  ASSERT_NE(again, nullptr);
  one_write(*again);
  EXPECT_EQ(g_lsr_calls.load(), calls);
  EXPECT_EQ(again->close(), 0);
}

// A driver that counts whole buffers in its queue: the drain ends within a
// millisecond or so of the transfer's end, not one capped sleep (20 ms) on.
TEST_F(StuckLineStatus, DrainOfAnOvercountedQueueEndsWithTheTransfer) {
  auto port = open_port();
  ASSERT_NE(port, nullptr);
  for (int i = 0; i < 5; ++i) {
    const uint8_t byte = 0x55;
    const auto t0 = Clock::now();
    g_outq_until = (t0 + std::chrono::milliseconds(2)).time_since_epoch().count();
    ASSERT_EQ(port->write({&byte, 1}), 0);
    EXPECT_EQ(port->wait_tx_empty(1000), 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_GE(ms, 2.0) << i;
    EXPECT_LT(ms, 10.0) << i;
    EXPECT_EQ(far_->read_exact(1, 1000).size(), 1u);
  }
  EXPECT_EQ(port->close(), 0);
}

}  // namespace
