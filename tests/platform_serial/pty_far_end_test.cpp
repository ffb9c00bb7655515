// SPDX-License-Identifier: MIT
// sim::PtyPair, the far end that the line tests stand on.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/serial/serial_port.h"
#include "sim/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class FarEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    far_ = sim::PtyPair::create(&error);
    ASSERT_NE(far_, nullptr) << error;
    // Both ends are now linked: what port_ writes is read through far_, and the other way round.
    port_ = platform::SerialPort::open(far_->slave_path(), &error);
    ASSERT_NE(port_, nullptr) << error;
  }
  std::unique_ptr<sim::PtyPair> far_;
  // Declared after far_ and so destroyed before it, which lets the port go while the far end still
  // exists.
  platform::SerialPortPtr port_;
};

struct FrameCase {
  const char* what;
  Bytes before;  // noise the library sends first
  Bytes frame;
};

// FarEnd already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FarEndFrames : public FarEnd, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FarEndFrames, ReadFrameTakesExactlyTheFrame) {
  const FrameCase& c = GetParam();
  Bytes line = c.before;
  line.insert(line.end(), c.frame.begin(), c.frame.end());
  line.push_back(0x77);  // whatever follows stays on the line
  ASSERT_EQ(port_->write(line), 0);
  EXPECT_EQ(far_->read_frame(500), c.frame) << c.what;
  // The byte after the frame must still be there, so read_frame may not read ahead and discard.
  EXPECT_EQ(far_->read_byte(200), std::optional<uint8_t>(0x77)) << c.what;
}

// A frame runs from DLE STX to DLE ETX plus one more byte, 0xBE in the first row. Doubled DLEs are
// returned as they came, not reduced. Noise ending in DLE must not hide the start that follows.
INSTANTIATE_TEST_SUITE_P(
    Table, FarEndFrames,
    ::testing::Values(
        FrameCase{"clock command to 5", {}, {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xBE}},
        FrameCase{"doubled DLE in the data",
                  {0x00, 0x10, 0x10},
                  {0x10, 0x02, 0x00, 0x03, 0x00, 0x01, 0x2A, 0x00, 0x03, 0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x06}},
        // Header bytes equal to DLE and ETX are taken by position.
        FrameCase{"DLE ETX inside the header",
                  {0x10},
                  {0x10, 0x02, 0x10, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC5}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
      }
      return name;
    });

TEST_F(FarEnd, PartialFrameIsNoFrame) {
  const Bytes cut = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00};
  ASSERT_EQ(port_->write(cut), 0);
  const auto start = Clock::now();
  EXPECT_TRUE(far_->read_frame(60).empty());
  // An unfinished frame uses up the whole time-out before the empty result.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
}

TEST_F(FarEnd, ReadSomeStopsAtTheGap) {
  const Bytes first = {1, 2, 3};
  ASSERT_EQ(port_->write(first), 0);
  // Three bytes come back though 100 were allowed, so a quiet line ends the read.
  EXPECT_EQ(far_->read_some(100, 500, 20), first);
  EXPECT_TRUE(far_->read_some(100, 20, 20).empty());
  const Bytes many(50, 0xEE);
  ASSERT_EQ(port_->write(many), 0);
  EXPECT_EQ(far_->read_some(10, 500, 20), Bytes(10, 0xEE));
  // Of the 50 bytes, 40 are still waiting; without the drain the next read would return 0xEE.
  far_->drain();
  EXPECT_FALSE(far_->read_byte(20).has_value());
}

TEST_F(FarEnd, ReadExactGivesWhatCameInTime) {
  const Bytes five = {5, 4, 3, 2, 1};
  ASSERT_EQ(port_->write(five), 0);
  // Eight are asked for and five came: a time-out gives the short result, not an empty one.
  EXPECT_EQ(far_->read_exact(8, 80), five);
}

TEST_F(FarEnd, PacedWritesKeepTheirGaps) {
  const Bytes bytes = {1, 2, 3, 4};
  const auto start = Clock::now();
  ASSERT_TRUE(far_->write_paced(bytes, 10000));
  // Four bytes have three gaps of 10 ms between them, hence at least 30 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  Bytes got;
  uint8_t b = 0;
  while (got.size() < 4 && port_->read_byte(b, 100)) got.push_back(b);
  EXPECT_EQ(got, bytes);
}

// The library closes and opens its port again while the far end stays.
TEST_F(FarEnd, SurvivesTheLibraryReopening) {
  ASSERT_EQ(port_->close(), 0);
  int error = 0;
  port_ = platform::SerialPort::open(far_->slave_path(), &error);
  ASSERT_NE(port_, nullptr) << error;
  // One byte is sent each way, since reopening could break either direction alone.
  const Bytes ping = {0x42};
  ASSERT_TRUE(far_->write(ping));
  uint8_t b = 0;
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(b, 0x42);
  ASSERT_EQ(port_->write(ping), 0);
  EXPECT_EQ(far_->read_byte(200), std::optional<uint8_t>(0x42));
}

}  // namespace
