// SPDX-License-Identifier: MIT
// The loopback self-test against plugs and faults of the fakeplug backend.
#include <functional>
#include <ostream>
#include <string>

#include "horvex/self_test.h"
#include "tests/horvex/clock_fixture.h"

namespace {

// Each row wires the fake line, opens the port and runs TestaSerial once. result is the expected
// return value, a sum of bits, and bytes_sent is how far the 256 byte pattern got before the test
// gave up.
struct Plug {
  const char* name;
  std::function<void(fakeplug::Line&)> wire;
  int32_t result;
  size_t bytes_sent;
};

void PrintTo(const Plug& p, std::ostream* os) { *os << p.name; }

// Rows for a single fault start from this complete plug and then break one thing, so a bit in
// their result comes from that fault.
void full_plug(fakeplug::Line& l) {
  l.echo = true;
  l.rts_to_cts = true;
  l.dtr_to_dsr = true;
}

class SelfTest : public ClockLibraryTest, public ::testing::WithParamInterface<Plug> {};

TEST_P(SelfTest, ResultBits) {
  const auto line = line_for(2);
  GetParam().wire(*line);
  char name[] = "com2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  network_stand_in::journal().clear();
  EXPECT_EQ(horvex::TestaSerial(), GetParam().result);
  EXPECT_EQ(line->written.size(), GetParam().bytes_sent);
  for (size_t i = 0; i < line->written.size(); ++i) ASSERT_EQ(line->written[i], i) << i;
  // The test leaves the port open with the handshake outputs off, and does
  // not call the network engine.
  EXPECT_TRUE(horvex::ProcessClockPort().handle);
  EXPECT_FALSE(line->rts);
  EXPECT_FALSE(line->dtr);
  EXPECT_EQ(line->mask, platform::EV_TXEMPTY);
  EXPECT_TRUE(network_stand_in::journal().empty());
}

// Bit 1 stands for a byte that did not get through, 2 for one that came back changed, 4 for CTS
// and 8 for DSR. NoPlug gives 1 + 4 + 8 = 13 after one byte. ByteChanged stops at byte 100, with
// 101 sent.
INSTANTIATE_TEST_SUITE_P(
    Plugs, SelfTest,
    ::testing::Values(
        Plug{"Passing", full_plug, 0, 256},
        Plug{"NoPlug", [](fakeplug::Line&) {}, 13, 1},
        Plug{"DataWiresOnly", [](fakeplug::Line& l) { l.echo = true; }, 12, 256},
        Plug{"CtsStuckHigh", [](fakeplug::Line& l) { full_plug(l); l.cts_stuck_high = true; }, 4, 256},
        Plug{"DsrStuckHigh", [](fakeplug::Line& l) { full_plug(l); l.dsr_stuck_high = true; }, 8, 256},
        Plug{"CtsMissing", [](fakeplug::Line& l) { full_plug(l); l.rts_to_cts = false; }, 4, 256},
        Plug{"ByteChanged", [](fakeplug::Line& l) { full_plug(l); l.change_byte = 100; }, 2, 101},
        Plug{"ByteChangedNoHandshake", [](fakeplug::Line& l) { l.echo = true; l.change_byte = 0; }, 14, 1},
        Plug{"LostWithStuckCts", [](fakeplug::Line& l) { l.cts_stuck_high = true; }, 13, 1},
        Plug{"TransmitterStuck", [](fakeplug::Line& l) { full_plug(l); l.transmitter_stuck = true; }, 1, 1},
        Plug{"DrainNeverEnds", [](fakeplug::Line& l) { full_plug(l); l.drain_never_ends = true; }, 1, 1}),
    [](const ::testing::TestParamInfo<Plug>& info) { return std::string(info.param.name); });

// The self-test does not reopen a closed port by its recorded name, as an exchange does.
TEST_F(ClockLibraryTest, SelfTestNeedsAnOpenPort) {
  EXPECT_EQ(horvex::TestaSerial(), 16);
  const auto line = line_for(1);
  line->echo = true;
  line->reply = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC0};
  char name[] = "COM1";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  ASSERT_EQ(horvex::FechaPorta(), 0u);
  EXPECT_EQ(horvex::TestaSerial(), 16);
  EXPECT_TRUE(line->written.empty());
}

}  // namespace
