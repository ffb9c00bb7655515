// SPDX-License-Identifier: MIT
// The simulators must speak the line exactly as the devices do, or every
// black-box test built on them proves nothing.
#include <gtest/gtest.h>

#include <vector>

#include "sim/clock_sim.h"
#include "sim/device_frame.h"
#include "sim/terminal_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the line byte by byte through one fresh parser, so no state carries over between calls. A
// frame comes out of the feed of its last byte; one with a wrong checksum comes out too, marked by
// checksum_ok.
std::vector<sim::HostFrame> parse_all(const Bytes& line) {
  sim::HostFrameParser parser;
  std::vector<sim::HostFrame> out;
  for (uint8_t b : line)
    if (auto f = parser.feed(b)) out.push_back(*f);
  return out;
}

TEST(HostFrameParser, ReadsTheHostsCommandFrame) {
  // Addresses and length take two bytes, high byte first. The last byte is 255 minus the sum of
  // all before it: they add up to 0x41, and 0xFF - 0x41 = 0xBE.
  const Bytes line = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xBE};
  auto frames = parse_all(line);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].destination, 5);
  EXPECT_EQ(frames[0].source, 1);
  EXPECT_EQ(frames[0].command, 0x14);
  EXPECT_EQ(frames[0].length, 2);
  EXPECT_EQ(frames[0].data, (Bytes{0, 0}));
  EXPECT_TRUE(frames[0].checksum_ok);
}

TEST(HostFrameParser, UndoublesDataAndChecksAsSent) {
  // Data 41 10 42 to address 3, command 0x2A: the DLE goes twice on the line.
  const Bytes line = {0x55, 0x10, 0x02, 0x00, 0x03, 0x00, 0x01, 0x2A, 0x00, 0x03,
                      0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x06};
  // The leading 0x55 is skipped and stays out of the sum. From 10 02 to 10 03, with both DLEs of
  // the pair counted, the bytes add up to 0xF9, which leaves 0x06; counting the pair once would
  // give 0x16. The length field says 3, the size before doubling.
  auto frames = parse_all(line);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, (Bytes{0x41, 0x10, 0x42}));
  EXPECT_TRUE(frames[0].checksum_ok);
  Bytes damaged = line;
  damaged.back() ^= 1;
  // A damaged frame is still delivered, only flagged; at(0) throws if the parser drops it.
  EXPECT_FALSE(parse_all(damaged).at(0).checksum_ok);
}

TEST(DeviceFrame, AddressesTheHostWithTheDevicesOwnAddress) {
  // Nothing to report from terminal 7: 10 02 00 01 00 07 09 00 00 10 03, and
  // 255 minus their sum 0x36.
  EXPECT_EQ(sim::encode_device_frame(7, 9, {}),
            (Bytes{0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x09, 0x00, 0x00, 0x10, 0x03, 0xC9}));
  // A DLE in the data is doubled on the line but counted once in the checksum.
  const Bytes data = {0x10};
  // The sum is 0x47 with one DLE, hence 0xB8; a host frame would count both. The length byte is 1,
  // the undoubled size.
  EXPECT_EQ(sim::encode_device_frame(7, 9, data),
            (Bytes{0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x09, 0x00, 0x01, 0x10, 0x10, 0x10, 0x03, 0xB8}));
}

// Every simulated terminal keeps its exchanges by this session: a wrong step
// here would make the simulators book a host's fault as sound, or the reverse.
TEST(TerminalSession, FollowsTheExchangesAsTheTerminalSeesThem) {
  using Step = sim::TerminalSession::Step;
  using Phase = sim::TerminalSession::Phase;
  // One frame from the host and what the session must make of it: the step, and the phase before
  // and after.
  struct Frame {
    uint8_t command;
    size_t data_size;
    Step step;
    Phase was, after;
  };
  // The frames of a case run through one session in order, so each frame's phase before is the
  // previous one's phase after.
  struct Case {
    const char* name;
    uint8_t answered;  // 0: nothing was asked
    std::vector<Frame> frames;
  };
  // The same command means different things by phase: 7 is a Nack while the ACK is awaited,
  // Refused after it, and OutOfTurn when idle. A poll ends whatever exchange is open. In a
  // download, a block of 801 bytes instead of 802, or an end frame carrying data, is Misplaced but
  // leaves the download open.
  const std::vector<Case> cases = {
      {"reply", 27, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                     {27, 8, Step::Reply, Phase::AwaitReply, Phase::Idle},
                     {1, 0, Step::Poll, Phase::Idle, Phase::Idle}}},
      {"answer refused", 34, {{7, 0, Step::Nack, Phase::AwaitAck, Phase::Idle}}},
      {"answer unseen", 27, {{1, 0, Step::Poll, Phase::AwaitAck, Phase::Idle}}},
      {"other frame for the answer", 27, {{27, 8, Step::OutOfTurn, Phase::AwaitAck, Phase::Idle}}},
      {"reply missing", 28, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                             {1, 0, Step::Poll, Phase::AwaitReply, Phase::Idle}}},
      {"refused after the ACK", 31, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                                     {7, 0, Step::Refused, Phase::AwaitReply, Phase::Idle}}},
      {"download", 2, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                       {2, 802, Step::Block, Phase::AwaitReply, Phase::Download},
                       {2, 801, Step::Misplaced, Phase::Download, Phase::Download},
                       {3, 1, Step::Misplaced, Phase::Download, Phase::Download},
                       {2, 802, Step::Block, Phase::Download, Phase::Download},
                       {3, 0, Step::End, Phase::Download, Phase::Idle}}},
      {"second program broken off", 5, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                                        {2, 802, Step::Block, Phase::AwaitReply, Phase::Download},
                                        {1, 0, Step::Poll, Phase::Download, Phase::Idle}}},
      {"download refused", 2, {{8, 0, Step::Ack, Phase::AwaitAck, Phase::AwaitReply},
                               {7, 0, Step::Refused, Phase::AwaitReply, Phase::Idle}}},
      {"nothing asked", 0, {{8, 0, Step::OutOfTurn, Phase::Idle, Phase::Idle},
                            {7, 0, Step::OutOfTurn, Phase::Idle, Phase::Idle},
                            {1, 0, Step::Poll, Phase::Idle, Phase::Idle}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TerminalSession session;
    // Moves the session from Idle to AwaitAck; without it an ACK or a refusal is out of turn.
    if (c.answered != 0) session.answered(c.answered);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      const Frame& f = c.frames[i];
      sim::HostFrame host;
      host.command = f.command;
      // Zeros will do, since the expected steps differ by command, size and phase alone.
      host.data.assign(f.data_size, 0);
      const auto turn = session.take(host);
      EXPECT_EQ(turn.step, f.step);
      EXPECT_EQ(turn.was, f.was);
      EXPECT_EQ(session.phase(), f.after);
      // For requests 2 and 5 this holds from the answer on, before the first block has arrived,
      // until the session is idle again.
      EXPECT_EQ(session.downloading(), f.after != Phase::Idle && (c.answered == 2 || c.answered == 5));
    }
  }
}

TEST(PunchWords, EncodeTheFirstWorkedList) {
  // Code 05, 15 March 2004, 08:30, numbers 1234, 77 (+2 min) and 8191 (+3 min).
  std::vector<sim::Punch> p = {{15, 3, 2004, 8, 30, 1234, 5}, {15, 3, 2004, 8, 32, 77, -1},
                               {15, 3, 2004, 8, 35, 8191, -1}};
  // Words go high byte first. A number's word carries the minutes since the previous punch above
  // its 13 low bits: 77 at +2 is 2 * 8192 + 77 = 0x404D, and 8191 at +3, counted from 08:32, is
  // 0x7FFF.
  const Bytes words = sim::encode_punch_words(p, true);
  EXPECT_EQ(words, (Bytes{0xD0, 0x6F, 0xD8, 0x04, 0xCA, 0x1E, 0xC0, 0x05, 0x04, 0xD2, 0x40, 0x4D,
                          0x7F, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(sim::punch_record_text(p[0]), "+051503200408301234,\r\n");
  // The code -1 prints as 00, and the number is padded to four digits.
  EXPECT_EQ(sim::punch_record_text(p[1]), "+001503200408320077,\r\n");
}

}  // namespace
