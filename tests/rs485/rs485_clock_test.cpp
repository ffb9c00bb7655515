// SPDX-License-Identifier: MIT
// The clock library's exchange on an RS-485 line: in the driver's mode
// (through the preloaded shim) and on an adapter that hears itself.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "horvex/commands.h"
#include "horvex/port.h"
#include "horvex/self_test.h"
#include "sim/clock_sim.h"
#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/support/echo_far_end.h"
#include "tests/rs485/shim_control.h"

// No network engine shares these lines.
extern "C" int32_t StartCom(void) { return 0; }
extern "C" int32_t EndCom(void) { return 0; }

namespace {

[[maybe_unused]] const bool preloaded = (shim::preload_or_rerun(), true);

using shim::count_with;
using shim::kSiteAfter;
using shim::kSiteBefore;
using shim::kSiteFlags;
using shim::lines_of;
const std::string kRestored = "TIOCSRS485 flags=0x10 before=7 after=9";

std::string clock_number() {
  char number[8] = {};
  const int32_t rc = horvex::RecebeDados(5, 10, number);
  return std::to_string(rc) + " " + number;
}

class ClockLine : public ::testing::Test {
 protected:
  void TearDown() override {
    horvex::FechaPorta();
    horvex::ProcessClockPort() = horvex::ClockPort{};
    unsetenv("COM2_DEVICE");
  }
  testsupport::Sandbox sandbox_;
};

TEST_F(ClockLine, Rs485ExchangeWithoutRtsAndTheModePutBack) {
  ASSERT_TRUE(shim::loaded());
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  sim::ClockSim clock(pty->master_fd(), 5, 12, {});
  clock.start();
  for (const std::string options : {"?rs485&rts_on_send=low&delay_before_ms=2", ""}) {
    shim::set(kSiteFlags, kSiteBefore, kSiteAfter);
    testsupport::Sandbox::map_port(2, pty->slave_path() + options);
    char name[] = "COM2";
    ASSERT_EQ(horvex::AbrePorta(name), 0u) << options;
    EXPECT_EQ(clock_number(), "0 000012") << options;
    horvex::FechaPorta();
    const std::string j = shim::journal();
    const auto lines = lines_of(j);
    if (!options.empty()) {
      ASSERT_GE(lines.size(), 2u) << j;
      EXPECT_EQ(lines[0], "TIOCGRS485");
      EXPECT_EQ(lines[1], "TIOCSRS485 flags=0x15 before=2 after=0");
      EXPECT_EQ(count_with(j, "RTS"), 0) << j;
      EXPECT_EQ(lines.back(), kRestored) << j;
    } else {
      EXPECT_EQ(count_with(j, "RS485"), 0) << j;
      EXPECT_GE(count_with(j, "TIOCMBIS RTS"), 1) << "the reply's RTS, driven by the library: " << j;
    }
  }
  // A driver without the mode: the open fails with its error.
  shim::set(kSiteFlags, kSiteBefore, kSiteAfter);
  shim::refuse(TIOCGRS485, ENOTTY);
  testsupport::Sandbox::map_port(2, pty->slave_path() + "?rs485");
  char name[] = "COM2";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(horvex::AbrePorta(name), static_cast<uint32_t>(ENOTTY));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("option rs485"), std::string::npos);
  EXPECT_EQ(clock.commands_seen(), 2u) << "nothing was sent on the refused port";
  clock.stop();
}

TEST_F(ClockLine, EchoingAdapter) {
  auto far = echotest::EchoingFarEnd::create();
  ASSERT_TRUE(far);
  sim::ClockSim clock(far->simulator_fd(), 5, 12, {});
  clock.start();
  testsupport::Sandbox::map_port(2, far->host_path() + "?echo");
  char name[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  EXPECT_EQ(clock_number(), "0 000012") << "the clock answers as on a clean line";
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt"), "");
  far->corrupt_echo_of(3);
  EXPECT_EQ(clock_number(), "0 000012") << "the clock heard the frame whole";
  const std::string log = sandbox_.read_file("CommErrors.txt");
  EXPECT_EQ(log.substr(0, 15), "CE_FRAME 00005 ") << log;
  EXPECT_EQ(log.size(), 15u + 24 + 2) << "one record: " << log;
  // Without the option the library reads its own command back first.
  horvex::FechaPorta();
  testsupport::Sandbox::map_port(2, far->host_path());
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  const std::string plain = clock_number();
  std::printf("clock without ?echo on an echoing line: %s\n", plain.c_str());
  clock.stop();
}

// A loopback plug on an ?rs485 port: RTS is the driver's, so the self-test
// leaves it alone and reports RTS/CTS as not tested; DTR/DSR is tested (the
// shim loops DTR to DSR as a plug does).
TEST_F(ClockLine, SelfTestLeavesRtsToTheDriver) {
  ASSERT_TRUE(shim::loaded());
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  shim::set(0, 0, 0);
  testsupport::Sandbox::map_port(2, pty->slave_path() + "?rs485");
  char name[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  // The pty's far end plays the plug's data wire.
  std::atomic<bool> stop{false};
  std::thread plug([&] {
    while (!stop) {
      const auto b = pty->read_byte(10);
      if (b) pty->write(std::vector<uint8_t>{*b});
    }
  });
  const int32_t result = horvex::TestaSerial();
  stop = true;
  plug.join();
  EXPECT_EQ(result, horvex::kSelfTestCtsFault) << "data and DTR/DSR pass, RTS/CTS not tested";
  EXPECT_EQ(count_with(shim::journal(), "RTS"), 0) << shim::journal();
  EXPECT_GE(count_with(shim::journal(), "TIOCMBIC DTR"), 1) << shim::journal();
}

}  // namespace
