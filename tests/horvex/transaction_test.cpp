// SPDX-License-Identifier: MIT
// The clock exchange in process: what the library does on the line and in
// what order, the result codes it maps, the line-error records it writes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "horvex.h"
#include "horvex/commands.h"
#include "horvex/link_status.h"
#include "horvex/transaction.h"
#include "tests/horvex/clock_fixture.h"
#include "tests/support/golden_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using golden::kCommandFrame5x14;
using golden::kEmptyReplyFrom5;
using Calls = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Replies written out by hand: 10 02 00 01, source, command, length, data, 10 03, checksum.
const Bytes kEmptyReplyFrom3 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x03, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC2};

Calls reads(int n) { return Calls(static_cast<size_t>(n), "read"); }
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tests that call open_clock_line start with COM1 already open. The exchange then finds an open
// port, so its log shows StartCom without the open, queues and settings entries of a real opening.
class Exchange : public ClockLibraryTest {
 protected:
  // The host opens COM1 as it does before its first exchange.
  std::shared_ptr<fakeplug::Line> open_clock_line() {
    auto line = line_for(1);
    char name[] = "COM1";
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns something.
    EXPECT_EQ(horvex::AbrePorta(name), 0u);
    // The entries of this opening are dropped, so a test compares only what the exchange itself
    // did.
    line->log.clear();
    return line;
  }
};

TEST_F(Exchange, AcceptedReplyDrivesTheLineInOrder) {
  const auto line = open_clock_line();
  line->reply = kEmptyReplyFrom5;
  // Bytes behind the checksum never go out.
  std::memset(horvex::ProcessClockBuffers().tx_frame.data() + 14, 0x55, 100);
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  EXPECT_EQ(line->written, kCommandFrame5x14);
  EXPECT_EQ(line->log, (Calls{"EndCom", "StartCom", "purge 15", "dtr 1", "mask 4", "write 14", "mask 192",
                              "rts 1"} +
                        reads(12) + Calls{"rts 0", "close", "StartCom"}));
  EXPECT_FALSE(horvex::ProcessClockPort().handle);
  EXPECT_TRUE(line->dtr);  // DTR stays up after the exchange
  EXPECT_EQ(Bytes(horvex::ProcessClockBuffers().reply.begin(), horvex::ProcessClockBuffers().reply.begin() + 12),
            kEmptyReplyFrom5);
}

// Five exchanges, each counted once by its outcome: 1 accepted + 2 damaged + 1 silent + 1 not
// awaited = 5.
TEST_F(Exchange, LinkStatusCountsEachExchangeByItsOutcome) {
  HorvexLinkStatus s{};
  EXPECT_EQ(horvex::GetLinkStatus(nullptr), HORVEX_BAD_ARGUMENT);
  ASSERT_EQ(horvex::GetLinkStatus(&s), HORVEX_OK);
  // These values hold only if the counters start afresh for this test, whatever exchanges ran
  // before it in the process.
  EXPECT_EQ(s.exchanges, 0u);
  EXPECT_EQ(s.last_result, HORVEX_NO_EXCHANGE);
  EXPECT_EQ(s.ms_since_reply, 0xFFFFFFFFu);

  const auto line = open_clock_line();
  line->reply = kEmptyReplyFrom5;
  ASSERT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  Bytes damaged = kEmptyReplyFrom5;
  damaged.back() ^= 0x01;
  line->reply = damaged;
  ASSERT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_BAD_FRAME);
  line->reply = kEmptyReplyFrom3;  // another clock answers: refused like a damaged one
  ASSERT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_BAD_FRAME);
  line->reply.clear();
  ASSERT_EQ(horvex::TransmiteComando(7, 0x15), HORVEX_NO_HEADER);
  ASSERT_EQ(horvex::TransmiteComando(7, 31), HORVEX_OK);  // not answered by design

  ASSERT_EQ(horvex::GetLinkStatus(&s), HORVEX_OK);
  EXPECT_EQ(s.exchanges, 5u);
  EXPECT_EQ(s.replies, 1u);
  EXPECT_EQ(s.damaged, 2u);
  EXPECT_EQ(s.no_reply, 1u);
  EXPECT_EQ(s.sent_without_reply, 1u);
  EXPECT_EQ(s.failed, 0u);
  // The last exchange is the one with command 31; its success is the recorded result although no
  // reply came. The time since the last reply runs on through it.
  EXPECT_EQ(s.last_result, HORVEX_OK);
  EXPECT_EQ(s.last_address, 7);
  EXPECT_EQ(s.last_command, 31);
  // The one accepted reply came before the 2 s wait that follows command 31.
  EXPECT_GE(s.ms_since_reply, 1900u);
  EXPECT_LT(s.ms_since_reply, 60000u);
}

TEST_F(Exchange, NextExchangeReopensByTheRecordedName) {
  const auto line = open_clock_line();
  line->reply = kEmptyReplyFrom5;
  ASSERT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  line->log.clear();
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  // The first opening comes from the fixture, the second from this exchange, since the one before
  // it closed the port.
  EXPECT_EQ(line->opens, 2);
  ASSERT_GE(line->log.size(), 5u);
  EXPECT_EQ(Calls(line->log.begin(), line->log.begin() + 5),
            (Calls{"EndCom", "open", "queues", "settings", "StartCom"}));
}

TEST_F(Exchange, ResultCodesOfTheReply) {
  struct Case {
    const char* what;
    Bytes reply;
    int32_t code;
  };
  const Case cases[] = {
      {"nothing", {}, HORVEX_NO_HEADER},
      {"header cut", {0x10, 0x02, 0x00, 0x01, 0x00}, HORVEX_SHORT_HEADER},
      {"data cut", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x04, 0x41, 0x42}, HORVEX_NO_END},
      {"no checksum", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03}, HORVEX_NO_CHECKSUM},
      {"other address", {0x10, 0x02, 0x00, 0x01, 0x00, 0x06, 0x14, 0x00, 0x00, 0x10, 0x03, 0xBF},
       HORVEX_BAD_FRAME},
      {"bad checksum", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC1},
       HORVEX_BAD_FRAME},
      {"valid", kEmptyReplyFrom5, HORVEX_OK},
  };
  for (const Case& c : cases) {
    fakeplug::uninstall();
    fakeplug::install();
    const auto line = open_clock_line();
    line->reply = c.reply;
    EXPECT_EQ(horvex::TransmiteComando(5, 0x14), c.code) << c.what;
    EXPECT_FALSE(horvex::ProcessClockPort().handle) << c.what;
    EXPECT_FALSE(line->rts) << c.what;
    EXPECT_EQ(line->log.back(), "StartCom");
  }
}

TEST_F(Exchange, BadReplyStaysAsReceived) {
  const auto line = open_clock_line();
  line->reply = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x01, 0x77, 0x10, 0x03, 0x00};
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_BAD_FRAME);
  EXPECT_EQ(Bytes(horvex::ProcessClockBuffers().reply.begin(), horvex::ProcessClockBuffers().reply.begin() + 13),
            line->reply);
}

// Without an earlier AbrePorta there is no name to reopen by, but the network calls are made all
// the same and end with StartCom.
TEST_F(Exchange, NoNameRecordedGivesPortNotOpen) {
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_PORT_NOT_OPEN);
  EXPECT_EQ(network_stand_in::journal(), (Calls{"EndCom", "StartCom", "StartCom"}));
}

TEST_F(Exchange, AnotherNameWhileOpenIsUsedOnlyFromTheNextOpening) {
  const auto com1 = open_clock_line();
  const auto com2 = line_for(2);
  com1->reply = kEmptyReplyFrom5;
  com2->reply = kEmptyReplyFrom5;
  char name[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  EXPECT_STREQ(horvex::ProcessClockPort().name, "COM2");
  EXPECT_EQ(horvex::ProcessClockPort().uart_base, 0x2F8);
  EXPECT_EQ(com2->opens, 0);
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  EXPECT_EQ(com1->written.size(), 14u);
  EXPECT_EQ(com1->closes, 1);
  EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_OK);
  EXPECT_EQ(com2->opens, 1);
  EXPECT_EQ(com2->written.size(), 14u);
  EXPECT_EQ(com1->written.size(), 14u);
}

TEST_F(Exchange, FrameThatDoesNotLeaveThePortInTime) {
  {
    const auto line = open_clock_line();
    line->drain_never_ends = true;
    line->reply = kEmptyReplyFrom5;
    EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_TX_TIMEOUT);
    EXPECT_EQ(line->reads, 0);
    EXPECT_FALSE(horvex::ProcessClockPort().handle);
  }
  {
    fakeplug::uninstall();
    fakeplug::install();
    const auto line = open_clock_line();
    line->transmitter_stuck = true;
    line->reply = kEmptyReplyFrom5;
    const auto started = Clock::now();
    EXPECT_EQ(horvex::TransmiteComando(5, 0x14), HORVEX_TX_TIMEOUT);
    const auto took = Clock::now() - started;
    // The bound for 14 bytes: 250 ms and four line times of 2.4 ms.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(line->reads, 0);
    EXPECT_EQ(std::count(line->log.begin(), line->log.end(), "rts 1"), 0);
    EXPECT_FALSE(horvex::ProcessClockPort().handle);
  }
}

class CommandWithoutReply : public Exchange, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(CommandWithoutReply, IsSentAndWaitedOutWithoutReading) {
  const auto line = open_clock_line();
  line->reply = kEmptyReplyFrom5;  // a clock that would answer is not listened to
  const uint8_t before = horvex::ProcessClockBuffers().reply[6];
  const auto started = Clock::now();
  EXPECT_EQ(horvex::TransmiteComando(5, GetParam()), HORVEX_OK);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1990));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(line->log, (Calls{"EndCom", "StartCom", "purge 15", "dtr 1", "mask 4", "write 14", "close",
                              "StartCom"}));
  EXPECT_EQ(line->written[6], GetParam() & 0xFF);
  EXPECT_EQ(horvex::ProcessClockBuffers().reply[6], before);
}

// 0x101F shows that only the low byte of a command counts: it is sent as 0x1F and waited out like
// 31.
INSTANTIATE_TEST_SUITE_P(Commands, CommandWithoutReply, ::testing::Values(31, 145, 255, 0x101F),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           // Test names may hold only letters, digits and underscores. The value
                           // is written in decimal, so 0x101F becomes Command4127.
                           return "Command" + std::to_string(info.param);
                         });

TEST_F(Exchange, ReplyToRecebeDados) {
  const auto line = open_clock_line();
  line->reply = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0A, 0x00, 0x06, 0x00, 0x01,
                 0x02, 0x03, 0x04, 0x05, 0x10, 0x03, 0xB5};
  char number[8];
  // The fill shows how far the call writes: six digits and a zero byte, with the eighth character
  // untouched.
  std::memset(number, '#', sizeof number);
  EXPECT_EQ(horvex::RecebeDados(5, 10, number), 0);
  EXPECT_EQ(std::string(number, 8), std::string("012345\0#", 8));

  // The length 0x25 is 37: the 21 zero bytes and the 16 bytes added after them.
  Bytes punches = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x25};
  punches.insert(punches.end(), 21, 0x00);
  for (uint8_t b : {0xC0, 0x05, 0xD0, 0x6F, 0xD8, 0x04, 0xCA, 0x1E, 0x04, 0xD2, 0x40, 0x4D, 0x7F, 0xFF, 0x00, 0x00})
    punches.push_back(b);
  for (uint8_t b : {0x10, 0x03, 0xF2}) punches.push_back(b);
  line->reply = punches;
  std::vector<char> text(2751, '#');
  // Two is returned for three lines of text, so the value is not a line count.
  EXPECT_EQ(horvex::RecebeDados(5, 0x14, text.data()), 2);
  EXPECT_EQ(std::string(text.data()),
            "+051503200408301234,\r\n"
            "+001503200408320077,\r\n"
            "+001503200408358191,\r\n");

  line->reply.clear();
  std::vector<char> untouched(2751, '#');
  EXPECT_EQ(horvex::RecebeDados(5, 0x14, untouched.data()), HORVEX_NO_HEADER);
  // On failure the caller's text stays as it was, without even a closing zero.
  EXPECT_EQ(std::string(untouched.data(), 2751), std::string(2751, '#'));
  EXPECT_EQ(horvex::RecebeDados(5, 0x14, nullptr), HORVEX_BAD_ARGUMENT);
}

class LineErrors : public Exchange {
 protected:
  void SetUp() override {
    Exchange::SetUp();
    // A fixed time lets the records be compared as whole strings. The weekday is given rather than
    // computed here, so it has to fit the date: 2 prints as Tue.
    platform::set_clock_source([] {
      platform::LocalTime t;
      t.year = 2004, t.month = 3, t.day = 2, t.hour = 9, t.minute = 15, t.second = 0, t.weekday = 2;
      return t;
    });
  }
};

// Each flag that has a record gets its own line, in a fixed order from CE_BREAK to CE_IOE. A
// logged error does not spoil the exchange: the reply is complete and the code is HORVEX_OK.
TEST_F(LineErrors, DuringTheReplyEachFlagGetsItsRecord) {
  struct Case {
    uint32_t events, bits;
    std::string file;
  };
  const Case cases[] = {
      {platform::EV_ERR, platform::CE_FRAME, "CE_FRAME 00003 Tue Mar 02 09:15:00 2004\r\n"},
      {platform::EV_BREAK, platform::CE_BREAK, "CE_BREAK 00003 Tue Mar 02 09:15:00 2004\r\n"},
      {platform::EV_ERR,
       platform::CE_IOE | platform::CE_RXOVER | platform::CE_FRAME | platform::CE_OVERRUN | platform::CE_BREAK,
       "CE_BREAK 00003 Tue Mar 02 09:15:00 2004\r\n"
       "CE_OVERRUN 00003 Tue Mar 02 09:15:00 2004\r\n"
       "CE_FRAME 00003 Tue Mar 02 09:15:00 2004\r\n"
       "CE_RXOVER 00003 Tue Mar 02 09:15:00 2004\r\n"
       "CE_IOE 00003 Tue Mar 02 09:15:00 2004\r\n"},
      {platform::EV_ERR, platform::CE_RXPARITY, ""},  // a flag without a record
      {platform::EV_RXCHAR, platform::CE_FRAME, ""},  // not an event we listen for
  };
  for (const Case& c : cases) {
    fakeplug::uninstall();
    fakeplug::install();
    // Records are appended, so those of the case before would still be there.
    std::remove("CommErrors.txt");
    const auto line = open_clock_line();
    line->reply = kEmptyReplyFrom3;
    line->error_on_read = 3;
    line->error_events = c.events;
    line->error_bits = c.bits;
    EXPECT_EQ(horvex::TransmiteComando(3, 0x14), HORVEX_OK);
    EXPECT_EQ(sandbox_.read_file("CommErrors.txt"), c.file) << c.bits;
  }
}

TEST_F(LineErrors, RecordsAreAppended) {
  const auto line = open_clock_line();
  line->reply = kEmptyReplyFrom3;
  line->error_on_read = 1;
  line->error_events = platform::EV_ERR;
  line->error_bits = platform::CE_OVERRUN;
  EXPECT_EQ(horvex::TransmiteComando(3, 0x14), HORVEX_OK);
  // The fault is tied to the read count, which stands at 12 after the first exchange; without the
  // reset it would not come up again.
  line->reads = 0;
  EXPECT_EQ(horvex::TransmiteComando(3, 0x14), HORVEX_OK);
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt"),
            "CE_OVERRUN 00003 Tue Mar 02 09:15:00 2004\r\n"
            "CE_OVERRUN 00003 Tue Mar 02 09:15:00 2004\r\n");
}

TEST_F(LineErrors, AddressesHaveFiveDigits) {
  std::remove("CommErrors.txt");
  horvex::LogClockErrors(platform::CE_FRAME, 65535);
  horvex::LogClockErrors(platform::CE_IOE, 0);
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt"),
            "CE_FRAME 65535 Tue Mar 02 09:15:00 2004\r\n"
            "CE_IOE 00000 Tue Mar 02 09:15:00 2004\r\n");
}

TEST_F(LineErrors, ALinkUnderTheNameIsNotWrittenThrough) {
  const auto victim = sandbox_.dir() / "elsewhere";
  { std::ofstream(victim, std::ios::binary) << "not a log\n"; }
  std::remove("CommErrors.txt");
  ASSERT_EQ(::symlink(victim.c_str(), "CommErrors.txt"), 0);
  horvex::LogClockErrors(platform::CE_FRAME, 3);
  EXPECT_EQ(sandbox_.read_file("elsewhere"), "not a log\n");
  // The link itself stays too: the record is dropped rather than put in a new file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink("CommErrors.txt"));
}

// The lines of one error word are one record to the size limit: they go
// together into a new file rather than be split over two.
TEST_F(LineErrors, TheLogIsRotatedPastItsLimitWithTheLinesOfOneCallTogether) {
  std::remove("CommErrors.txt");
  std::remove("CommErrors.txt.1");
  setenv("QUORVAN_LOG_LIMIT", "100", 1);
  horvex::LogClockErrors(platform::CE_FRAME, 3);
  horvex::LogClockErrors(platform::CE_OVERRUN, 3);
  // The log holds 41 + 43 = 84 bytes and this call adds 41 + 39 = 80. That would pass 100, so the
  // old file is moved aside and both lines start the new one.
  horvex::LogClockErrors(platform::CE_BREAK | platform::CE_IOE, 3);
  unsetenv("QUORVAN_LOG_LIMIT");
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt.1"),
            "CE_FRAME 00003 Tue Mar 02 09:15:00 2004\r\n"
            "CE_OVERRUN 00003 Tue Mar 02 09:15:00 2004\r\n");
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt"),
            "CE_BREAK 00003 Tue Mar 02 09:15:00 2004\r\n"
            "CE_IOE 00003 Tue Mar 02 09:15:00 2004\r\n");
}

}  // namespace
