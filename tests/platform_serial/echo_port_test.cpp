// SPDX-License-Identifier: MIT
// The echo wrapper (`?echo`) over the termios backend on a pseudo-terminal,
// with the far end played here: how it hands back the echo of each frame it
// writes, and how soon it gives up on one that does not come as an echo does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/serial/serial_echo.h"
#include "platform/serial/serial_tty.h"
#include "sim/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct EchoCase {
  const char* name;
  uint32_t gap_ms;      // between the echo's bytes
  int flip_at;          // the echo's byte that differs (-1: none)
  size_t most_echoed;   // the echo the write may take back, at most
  bool collision;
};

class EchoPort : public ::testing::TestWithParam<EchoCase> {};

// 200 bytes at 57600 baud: 35 ms on the line, 85 ms with the slack.
TEST_P(EchoPort, TakesBackTheEchoWithinTheFramesLineTime) {
  const EchoCase& c = GetParam();
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  int error = 0;
  auto tty = platform::TtySerialPort::open_device(pty->slave_path(), &error);
  ASSERT_TRUE(tty) << error;
  platform::CommSettings s;
  ASSERT_EQ(tty->get_settings(s), 0);
  s.BaudRate = 57600;
  ASSERT_EQ(tty->set_settings(s), 0);
  auto port = platform::with_echo_suppression(tty);
  Bytes frame(200);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  std::atomic<bool> written{false};
  std::thread far([&] {
    Bytes got;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (got.size() < frame.size() && Clock::now() < until) {
      const Bytes part = pty->read_some(frame.size() - got.size(), 50);
      got.insert(got.end(), part.begin(), part.end());
    }
    for (size_t i = 0; i < got.size() && !written; ++i) {
      uint8_t b = got[i];
      if (static_cast<int>(i) == c.flip_at) b = static_cast<uint8_t>(~b);
      if (c.gap_ms == 0) {
        pty->write(Bytes(got.begin() + static_cast<long>(i), got.end()));
        break;
      }
      pty->write(Bytes{b});
      std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(port->write(frame), 0);
  const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  written = true;
  far.join();
  std::printf("[ %s ] write with echo took %.1f ms, %zu bytes taken back\n", c.name, took_ms,
              port->last_echo().size());
  EXPECT_LE(port->last_echo().size(), c.most_echoed);
  if (!c.collision) {
    EXPECT_EQ(Bytes(port->last_echo().begin(), port->last_echo().end()), frame);
  }
  EXPECT_EQ((port->take_errors() & platform::CE_FRAME) != 0, c.collision);
  (void)port->close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoPort,
    ::testing::Values(EchoCase{"PromptEcho", 0, -1, 200, false},
                      // 40 ms a byte: each within the old 50 ms allowed per
                      // byte, 8 s for the whole echo. Within 85 ms: 3 bytes.
                      EchoCase{"TricklingEcho", 40, -1, 4, true},
                      // Stops at the first byte that differs, taking
                      // back only what of the rest has come by then.
                      EchoCase{"EchoThatDiffers", 20, 1, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
