// SPDX-License-Identifier: MIT
// Time and date replies on the line, with the engine in this process so that
// its clock can be set to the hours that matter.
#include <gtest/gtest.h>

#include "tests/quorvan_service/far_terminal.h"
#include "platform/os/local_time.h"
#include "quorvan/engine.h"
#include "tests/support/blackbox.h"

namespace {

using servicetest::Bytes;

constexpr uint16_t kTerm = 5;

class ClockLine : public testing::Test {
 protected:
  void SetUp() override {
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    // The port mapping and the configuration must be in place before StartCom brings the engine up
    // on them.
    testsupport::Sandbox::map_port(1, pty_->slave_path());
    testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1).port(1, 0x3F8)
        .write(sandbox_.dir() / "stalvo.cfg");
    ASSERT_EQ(quorvan::StartCom(), 0);
    far_ = std::make_unique<servicetest::FarTerminal>(*pty_);
  }
  void TearDown() override {
    // The engine is stopped before the clock source is put back, so the clock does not change
    // under a running engine.
    quorvan::EndCom();
    platform::set_clock_source(nullptr);
  }

  Bytes reply_to(uint8_t command) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Without a reply the result is empty and fails the caller's comparison.
    EXPECT_TRUE(far_->request(kTerm, command, {}));
    auto f = far_->reply(kTerm, 3000);
    return f ? f->line : Bytes{};
  }

  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> pty_;
  std::unique_ptr<servicetest::FarTerminal> far_;
};

void set_clock(int year, int month, int day, int hour, int minute, int second) {
  // The values are captured by copy because the source is called after this function has returned.
  platform::set_clock_source([=] { return platform::LocalTime{year, month, day, hour, minute, second, 2}; });
}

TEST_F(ClockLine, TimeBeforeTenStartsWithASpace) {
  set_clock(2004, 3, 2, 9, 5, 7);
  // The last byte is the checksum: the bytes before it sum to 0x1E7, and 0xFF - 0xE7 = 0x18.
  // Command 27 comes back as 0x1B, with a length of 8.
  EXPECT_EQ(reply_to(27), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1B, 0x00, 0x08, 0x20, 0x39, 0x3A,
                                 0x30, 0x35, 0x3A, 0x30, 0x37, 0x10, 0x03, 0x18}));
}

TEST_F(ClockLine, TimeFromTenOnStartsWithADigit) {
  set_clock(2004, 3, 2, 10, 0, 0);
  EXPECT_EQ(reply_to(27), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1B, 0x00, 0x08, '1', '0', ':',
                                 '0', '0', ':', '0', '0', 0x10, 0x03, 0x1C}));
  // The source is replaced while the engine runs; the next request must use the new time.
  set_clock(2004, 3, 2, 23, 59, 58);
  EXPECT_EQ(reply_to(27), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1B, 0x00, 0x08, '2', '3', ':',
                                 '5', '9', ':', '5', '8', 0x10, 0x03, 0xFD}));
}

TEST_F(ClockLine, DateIsEightDigits) {
  set_clock(2004, 3, 2, 9, 5, 7);
  EXPECT_EQ(reply_to(28), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1C, 0x00, 0x08, '2', '0', '0',
                                 '4', '0', '3', '0', '2', 0x10, 0x03, 0x25}));
}

}  // namespace
