// SPDX-License-Identifier: MIT
// Frames on the line and in stored form, written out byte by byte; the
// receiver is driven by a scripted line that records what each read asked for.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/frame_layout.h"

namespace {

using wire::ReceiveOutcome;
using wire::ReceiveStage;
using Bytes = std::vector<uint8_t>;

// One element of a scripted line: a byte, or a read that times out.
using LineItem = std::optional<uint8_t>;
constexpr LineItem kSilence = std::nullopt;

std::vector<LineItem> Line(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<LineItem> operator+(std::vector<LineItem> a, const std::vector<LineItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReadCall {
  uint32_t timeout_ms;
  ReceiveStage stage;
  bool operator==(const ReadCall&) const = default;
};

// Plays the script one read at a time; once it runs out every read times out.
class ScriptedLine {
 public:
  explicit ScriptedLine(std::vector<LineItem> script) : script_(script.begin(), script.end()) {}

  wire::ReadByte reader() {
    return [this](uint8_t& byte, uint32_t timeout_ms, ReceiveStage stage) {
      calls.push_back({timeout_ms, stage});
      if (script_.empty()) return false;
      const LineItem item = script_.front();
      script_.pop_front();
      if (!item) return false;
      byte = *item;
      return true;
    };
  }
  size_t left() const { return script_.size(); }

  std::vector<ReadCall> calls;

 private:
  std::deque<LineItem> script_;
};

struct Reception {
  wire::ReceiveReport report;
  std::array<uint8_t, wire::kFrameBufferSize> buffer;
  std::vector<ReadCall> calls;
  std::vector<ReceiveStage> stages;
  size_t left = 0;

  Bytes stored() const {
    return {buffer.begin(), buffer.begin() + static_cast<long>(report.checksum_offset) + 1};
  }
  size_t reads_in(ReceiveStage stage) const {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const ReadCall& c) { return c.stage == stage; }));
  }
};

constexpr uint8_t kJunk = 0xEE;

Reception Receive(const std::vector<LineItem>& script, uint16_t expected_source,
                  uint32_t header_timeout_ms = 20,
                  wire::OwnFrames own_frames = wire::OwnFrames::TakeAsAnswer) {
  ScriptedLine line(script);
  Reception r;
  r.buffer.fill(kJunk);
  r.report = wire::ReceiveFrame(expected_source, header_timeout_ms, line.reader(), r.buffer,
                                [&](ReceiveStage s) { r.stages.push_back(s); }, {}, own_frames);
  r.calls = line.calls;
  r.left = line.left();
  return r;
}

// --- checksum and encoder ---------------------------------------------------

TEST(FrameChecksum, IsTheComplementOfTheEightBitSum) {
  struct Case {
    const char* name;
    Bytes bytes;
    int count;
    uint8_t expected;
  };
  const Bytes command_head = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14,
                              0x00, 0x02, 0x00, 0x00, 0x10, 0x03};
  const Bytes undoubled_to_3 = {0x10, 0x02, 0x00, 0x03, 0x00, 0x01, 0x2A,
                                0x00, 0x03, 0x41, 0x10, 0x42, 0x10, 0x03};
  const std::vector<Case> cases = {
      {"empty run", {}, 0, 0xFF},
      {"negative count", {0x12}, -3, 0xFF},
      {"command frame head, sum 0x41", command_head, 13, 0xBE},
      {"undoubled bytes with destination 00 03", undoubled_to_3, 14, 0x16},
      {"sum of exactly 0xFF", {0xF0, 0x0F}, 2, 0x00},
      {"sum wraps past 256", {0xFF, 0xFF, 0x03}, 3, 0xFE},
      {"count shorter than the run", {0x01, 0x02, 0x40}, 2, 0xFC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::FrameChecksum(c.bytes.data(), c.count), c.expected) << c.name;
  }
}

TEST(EncodeFrame, WritesTheLineForm) {
  struct Case {
    const char* name;
    uint16_t destination;
    uint8_t command;
    Bytes data;
    Bytes line;
  };
  Bytes sixteen_blanks(16, 0x20);
  Bytes to_1010 = {0x10, 0x02, 0x10, 0x10, 0x00, 0x01, 0x10, 0x00, 0x10};
  to_1010.insert(to_1010.end(), sixteen_blanks.begin(), sixteen_blanks.end());
  to_1010.insert(to_1010.end(), {0x10, 0x03, 0x99});
  const std::vector<Case> cases = {
      {"clock command with two zero bytes", 5, 0x14, {0x00, 0x00},
       {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xBE}},
      {"DLE in the data doubled, checksum over the doubled form", 3, 0x2A, {0x41, 0x10, 0x42},
       {0x10, 0x02, 0x00, 0x03, 0x00, 0x01, 0x2A, 0x00, 0x03, 0x41, 0x10, 0x10, 0x42, 0x10, 0x03,
        0x06}},
      // 0x10+0x02+0x05+0x01+0x01+0x10+0x03 = 0x2C
      {"no data: twelve bytes", 5, 0x01, {},
       {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xD3}},
      // Destination 0x1010, command 0x10 and length 0x0010 all go out once.
      {"DLE in address, command and length not doubled", 0x1010, 0x10, sixteen_blanks, to_1010},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 64> out;
    out.fill(kJunk);
    const size_t n = wire::EncodeFrame(c.destination, c.command, c.data, out);
    ASSERT_EQ(n, c.line.size()) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.line) << c.name;
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(n), out.end(),
                            [](uint8_t b) { return b == kJunk; }))
        << c.name << ": wrote past the frame";
  }
}

TEST(EncodeFrame, RefusesWhatWouldNotFitTheBuffer) {
  struct Case {
    const char* name;
    size_t plain;  // data bytes other than DLE
    size_t dles;
    size_t out_size;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"4084 plain bytes fill 4096 exactly", 4084, 0, 4096, 4096},
      {"4085 plain bytes", 4085, 0, 4096, 0},
      {"4083 plain and one DLE: 4097 on the line", 4083, 1, 4096, 0},
      {"4082 plain and one DLE fill 4096", 4082, 1, 4096, 4096},
      {"2042 DLEs double to 4084", 0, 2042, 4096, 4096},
      {"2043 DLEs double to 4086", 0, 2043, 4096, 0},
      {"no data into 11 bytes", 0, 0, 11, 0},
      {"no data into 12 bytes", 0, 0, 12, 12},
      {"length beyond 16 bits", 65536, 0, 70000, 0},
  };
  for (const Case& c : cases) {
    Bytes data(c.plain, 0x41);
    data.insert(data.begin() + static_cast<long>(c.plain / 2), c.dles, 0x10);
    // The encoder gets a span onto the front of a larger block, so that a
    // write past its end shows in the guard bytes behind it.
    std::vector<uint8_t> block(c.out_size + 16, kJunk);
    const size_t n = wire::EncodeFrame(9, 0x21, data, std::span(block.data(), c.out_size));
    EXPECT_EQ(n, c.expected) << c.name;
    EXPECT_TRUE(std::all_of(block.begin() + static_cast<long>(c.out_size), block.end(),
                            [](uint8_t b) { return b == kJunk; }))
        << c.name << ": wrote past out";
  }
}

// --- reception ----------------------------------------------------------------

// Terminal 7 answers command 0x1B with data 01 02 (checksum 0xB2).
const Bytes kFrom7 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x1B, 0x00, 0x02, 0x01, 0x02, 0x10, 0x03, 0xB2};

Bytes Tail(const Bytes& bytes, size_t from) { return {bytes.begin() + static_cast<long>(from), bytes.end()}; }
Bytes Head(const Bytes& bytes, size_t count) { return {bytes.begin(), bytes.begin() + static_cast<long>(count)}; }

// --- the stored frame's fields ---------------------------------------------------

TEST(FrameView, ReadsTheFieldsAndNeverPastTheBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool header;
    uint16_t destination, source;
    uint8_t command;
    uint16_t length;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"terminal 7's answer", kFrom7, true, 0x0001, 0x0007, 0x1B, 2, {0x01, 0x02}},
      {"cut inside the data", Head(kFrom7, 10), true, 0x0001, 0x0007, 0x1B, 2, {0x01}},
      {"header whole, no data", Head(kFrom7, 9), true, 0x0001, 0x0007, 0x1B, 2, {}},
      {"cut inside the length", {0x10, 0x02, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x01}, false, 0x1234, 0x5678, 0x9A,
       0x0100, {}},
      {"cut inside the source", Head(kFrom7, 5), false, 0x0001, 0x0000, 0x00, 0, {}},
      {"nothing", {}, false, 0, 0, 0, 0, {}},
      {"a length of 0x0102 over three data bytes",
       {0x10, 0x02, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x01, 0x02, 0xAA, 0xBB, 0xCC},
       true, 0x1234, 0x5678, 0x9A, 0x0102, {0xAA, 0xBB, 0xCC}},
  };
  for (const Case& c : cases) {
    const wire::FrameView view(c.bytes);
    EXPECT_EQ(view.has_header(), c.header) << c.name;
    EXPECT_EQ(view.destination(), c.destination) << c.name;
    EXPECT_EQ(view.source(), c.source) << c.name;
    EXPECT_EQ(view.command(), c.command) << c.name;
    EXPECT_EQ(view.length(), c.length) << c.name;
    EXPECT_EQ(Bytes(view.data().begin(), view.data().end()), c.data) << c.name;
  }
}

TEST(ReceiveFrame, RealignsByEachRule) {
  using wire::Realignment;
  struct Case {
    const char* name;
    std::vector<LineItem> line;
    Realignment alignment;
    size_t completion_reads;
  };
  const std::vector<Case> cases = {
      {"one stray byte before DLE STX", Line({0xFF}) + Line(kFrom7), Realignment::StartStillAhead, 5},
      {"the whole frame", Line(kFrom7), Realignment::WholeStart, 4},
      {"DLE lost", Line(Tail(kFrom7, 1)), Realignment::StartWithoutDle, 3},
      {"DLE STX lost", Line(Tail(kFrom7, 2)), Realignment::AddressWithoutStart, 2},
      {"DLE STX 00 lost", Line(Tail(kFrom7, 3)), Realignment::OneByteBeforeHeader, 1},
      {"b1 is the source's high byte", Line({0x05}) + Line(Tail(kFrom7, 4)), Realignment::OneByteBeforeHeader, 1},
      {"the first five bytes are the header", Line(Tail(kFrom7, 4)), Realignment::HeaderAsRead, 0},
  };
  const Bytes stored = kFrom7;
  for (const Case& c : cases) {
    const Reception r = Receive(c.line, 7);
    EXPECT_EQ(r.report.alignment, c.alignment) << c.name;
    EXPECT_EQ(r.report.outcome, ReceiveOutcome::Accepted) << c.name;
    EXPECT_EQ(r.reads_in(ReceiveStage::Header), 5u) << c.name;
    EXPECT_EQ(r.reads_in(ReceiveStage::HeaderCompletion), c.completion_reads) << c.name;
    EXPECT_EQ(r.stored(), stored) << c.name;
    EXPECT_EQ(r.left, 0u) << c.name;
  }
}

TEST(ReceiveFrame, HeaderAsReadStartsTheDataWithTheByteAfterTheHeader) {
  const Reception r = Receive(Line(Tail(kFrom7, 4)), 7);
  ASSERT_EQ(r.report.alignment, wire::Realignment::HeaderAsRead);
  const std::vector<ReceiveStage> expected_stages = {
      ReceiveStage::Header,   ReceiveStage::Realign,      ReceiveStage::HeaderCompletion,
      ReceiveStage::Data,     ReceiveStage::Checksum,     ReceiveStage::ChecksumDone,
      ReceiveStage::Checks};
  EXPECT_EQ(r.stages, expected_stages);
  ASSERT_EQ(r.calls.size(), 10u);
  EXPECT_EQ(r.calls[5].stage, ReceiveStage::Data);
  EXPECT_EQ(r.buffer[9], 0x01);
  EXPECT_EQ(r.report.outcome, ReceiveOutcome::Accepted);
}

TEST(ReceiveFrame, EndsWithEachOutcome) {
  struct Case {
    const char* name;
    std::vector<LineItem> line;
    uint16_t expected_source;
    ReceiveOutcome outcome;
    ReceiveStage last_stage;
    bool too_long = false, bad_checksum = false, bad_source = false, bad_length = false;
  };
  const Bytes wrong_length = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x1B, 0x00,
                              0x03, 0x01, 0x02, 0x10, 0x03, 0xB1};
  Bytes wrong_length_high = wrong_length;
  wrong_length_high[7] = 0x01;  // 01 02 says 258; the checksum 0xB1 holds for it too
  wrong_length_high[8] = 0x02;
  Bytes wrong_checksum = kFrom7;
  wrong_checksum.back() = 0xB3;
  const std::vector<Case> cases = {
      {"silent line", {}, 7, ReceiveOutcome::NoHeader, ReceiveStage::Header},
      {"three bytes, then silence", Line(Head(kFrom7, 3)), 7, ReceiveOutcome::NoHeader,
       ReceiveStage::Header},
      {"header broken off", Line(Head(kFrom7, 7)), 7, ReceiveOutcome::ShortHeader,
       ReceiveStage::HeaderCompletion},
      {"silence before DLE ETX", Line(Head(kFrom7, 11)), 7, ReceiveOutcome::NoEnd,
       ReceiveStage::Data},
      {"silence right after a DLE", Line(Head(kFrom7, 12)), 7, ReceiveOutcome::NoEnd,
       ReceiveStage::Data},
      {"a time-out between data bytes ends it though more follow",
       Line(Head(kFrom7, 10)) + std::vector<LineItem>{kSilence} + Line(Tail(kFrom7, 10)), 7,
       ReceiveOutcome::NoEnd, ReceiveStage::Data},
      {"checksum byte missing", Line(Head(kFrom7, 13)), 7, ReceiveOutcome::NoChecksum,
       ReceiveStage::Checksum},
      {"wrong checksum", Line(wrong_checksum), 7, ReceiveOutcome::BadFrame, ReceiveStage::Checks,
       false, true, false, false},
      {"another source", Line(kFrom7), 8, ReceiveOutcome::BadFrame, ReceiveStage::Checks, false,
       false, true, false},
      {"source differs in its high byte", Line(kFrom7), 0x0107, ReceiveOutcome::BadFrame,
       ReceiveStage::Checks, false, false, true, false},
      {"length says 3, two bytes came", Line(wrong_length), 7, ReceiveOutcome::BadFrame,
       ReceiveStage::Checks, false, false, false, true},
      {"length says 258, two bytes came", Line(wrong_length_high), 7, ReceiveOutcome::BadFrame,
       ReceiveStage::Checks, false, false, false, true},
      {"sound answer", Line(kFrom7), 7, ReceiveOutcome::Accepted, ReceiveStage::Checks},
  };
  for (const Case& c : cases) {
    const Reception r = Receive(c.line, c.expected_source);
    EXPECT_EQ(r.report.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.report.last_stage, c.last_stage) << c.name;
    EXPECT_EQ(r.report.too_long, c.too_long) << c.name;
    EXPECT_EQ(r.report.bad_checksum, c.bad_checksum) << c.name;
    EXPECT_EQ(r.report.bad_source, c.bad_source) << c.name;
    EXPECT_EQ(r.report.bad_length, c.bad_length) << c.name;
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 4), Bytes({0x10, 0x02, 0x00, 0x01}))
        << c.name;
  }
}

// An adapter that hears the host hands back the host's own frames ahead of
// the answer; only a frame that proves to be the host's is passed over.
TEST(ReceiveFrame, PassesOverTheHostsOwnFramesAheadOfTheAnswer) {
  const Bytes poll_to_7 = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xD1};
  // Data 41 10 42 with command 2A: the DLE doubled, the checksum over the line form.
  const Bytes reply_to_7 = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x2A, 0x00, 0x03,
                            0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x02};
  // Addressed to 0x0105: its first bytes fit the rule for a lost DLE.
  const Bytes poll_to_0105 = {0x10, 0x02, 0x01, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xD2};
  Bytes poll_bad_checksum = poll_to_7;
  poll_bad_checksum.back() = 0xD0;
  Bytes answer_to_0081 = kFrom7;  // terminal 7's answer with its destination damaged
  answer_to_0081[3] = 0x81;
  struct Case {
    const char* name;
    std::vector<LineItem> line;
    ReceiveOutcome outcome;
    int passed;
    bool bad_checksum = false, bad_source = false;
  };
  const std::vector<Case> cases = {
      {"the poll read back", Line(poll_to_7) + Line(kFrom7), ReceiveOutcome::Accepted, 1},
      {"a reply with a doubled DLE and the poll", Line(reply_to_7) + Line(poll_to_7) + Line(kFrom7),
       ReceiveOutcome::Accepted, 2},
      {"a frame for another terminal", Line(poll_to_0105) + Line(poll_to_7) + Line(kFrom7),
       ReceiveOutcome::Accepted, 2},
      {"the poll read back, no answer", Line(poll_to_7), ReceiveOutcome::NoHeader, 1},
      {"the poll read back, then a cut frame", Line(poll_to_7) + Line(Head(poll_to_7, 8)),
       ReceiveOutcome::ShortHeader, 1},
      {"a host frame with a wrong checksum", Line(poll_bad_checksum) + Line(kFrom7),
       ReceiveOutcome::BadFrame, 0, true, true},
      {"an answer whose destination was damaged", Line(answer_to_0081), ReceiveOutcome::BadFrame, 0,
       true, true},
  };
  for (const Case& c : cases) {
    const Reception r = Receive(c.line, 7, 20, wire::OwnFrames::PassOver);
    EXPECT_EQ(r.report.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.report.own_frames_passed, c.passed) << c.name;
    EXPECT_EQ(r.report.bad_checksum, c.bad_checksum) << c.name;
    EXPECT_EQ(r.report.bad_source, c.bad_source) << c.name;
    if (c.outcome == ReceiveOutcome::Accepted) {
      EXPECT_EQ(r.stored(), kFrom7) << c.name;
      EXPECT_EQ(r.left, 0u) << c.name;
    }
  }
  // Read to its end: what follows a refused one is a fresh reception's.
  EXPECT_EQ(Receive(Line(poll_bad_checksum) + Line(kFrom7), 7, 20, wire::OwnFrames::PassOver).left,
            kFrom7.size());
  // A host frame longer than its length field says is no frame of ours.
  Bytes longer = poll_to_7;  // length 0, one data byte, checksum over the line form
  longer.insert(longer.begin() + 9, 0x55);
  longer.back() = 0x7C;
  EXPECT_EQ(Receive(Line(longer) + Line(kFrom7), 7, 20, wire::OwnFrames::PassOver).report.outcome,
            ReceiveOutcome::NoEnd);
  // A line that goes on echoing holds a reception for 16 of the host's
  // frames at most; the next is read by the rules, as a damaged answer.
  std::vector<LineItem> endless;
  for (int i = 0; i < 40; ++i) endless = endless + Line(poll_to_7);
  const Reception held = Receive(endless, 7, 20, wire::OwnFrames::PassOver);
  EXPECT_EQ(held.report.own_frames_passed, 16);
  EXPECT_NE(held.report.outcome, ReceiveOutcome::Accepted);
  // Taken as an answer when the caller asks so (a loopback plug's test).
  const Reception taken = Receive(Line(poll_to_7) + Line(kFrom7), 7);
  EXPECT_EQ(taken.report.outcome, ReceiveOutcome::BadFrame);
  EXPECT_EQ(taken.report.own_frames_passed, 0);
}

// A frame that starts like one of the host's and then dribbles, each byte
// well within its data time-out: passed over, it may take no longer than
// the line time of what its length field allows (here 100 data bytes, at
// 100 us a byte: 20.3 ms with their DLEs doubled, and a 50 ms data time-out
// to spare), not a data time-out per byte for 4 KiB.
TEST(ReceiveFrame, PassingOverTheHostsFramesEndsWithinTheirLineTime) {
  constexpr uint32_t kByteUs = 100;
  constexpr auto kGap = std::chrono::milliseconds(5);
  const Bytes start = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x01, 0x00, 0x64};
  size_t reads = 0, dribbled = 0;
  const wire::ReadByte read = [&](uint8_t& byte, uint32_t timeout_ms, ReceiveStage) {
    ++reads;
    if (reads <= start.size()) {
      byte = start[reads - 1];
      return true;
    }
    if (dribbled >= 400) return false;  // then the line falls silent
    EXPECT_LE(timeout_ms, wire::kDataTimeoutMs);
    std::this_thread::sleep_for(kGap);
    ++dribbled;
    byte = 0x55;
    return true;
  };
  std::array<uint8_t, wire::kFrameBufferSize> buffer{};
  const auto report = wire::ReceiveFrame(7, 20, read, buffer, {}, {}, wire::OwnFrames::PassOver, kByteUs);
  EXPECT_EQ(report.outcome, ReceiveOutcome::NoEnd);
  EXPECT_TRUE(report.too_long);
  // 70.3 ms at 5 ms a byte: 15 bytes; a loaded machine sleeps longer, never shorter.
  EXPECT_LE(dribbled, 16u) << "bytes read while passing over a frame that claims 100 data bytes";
  EXPECT_GE(dribbled, 1u);
}

TEST(ReceiveFrame, HandsEachReadTheTimeOutOfItsStage) {
  struct Case {
    uint32_t header_timeout_ms;
  };
  for (const Case c : {Case{20}, Case{2000}}) {
    const Reception r = Receive(Line(kFrom7), 7, c.header_timeout_ms);
    const uint32_t h = c.header_timeout_ms;
    const std::vector<ReadCall> expected = {
        {h, ReceiveStage::Header},           {h, ReceiveStage::Header},
        {h, ReceiveStage::Header},           {h, ReceiveStage::Header},
        {h, ReceiveStage::Header},           {10, ReceiveStage::HeaderCompletion},
        {10, ReceiveStage::HeaderCompletion}, {10, ReceiveStage::HeaderCompletion},
        {10, ReceiveStage::HeaderCompletion}, {50, ReceiveStage::Data},
        {50, ReceiveStage::Data},            {50, ReceiveStage::Data},
        {50, ReceiveStage::Data},            {50, ReceiveStage::Checksum},
    };
    EXPECT_EQ(r.calls, expected) << "header time-out " << h;
    EXPECT_EQ(r.report.counted_reads, 3) << "header time-out " << h;
  }
}

// The hint comes once the header is complete, before the first data read,
// and only for a header from the expected source.
TEST(ReceiveFrame, TellsThePortHowManyReadsFollowAHeaderFromTheExpectedSource) {
  struct Case {
    const char* name;
    std::vector<LineItem> line;
    uint16_t expected_source;
    std::vector<size_t> hints;
  };
  // Length field 0x0400: more than the data stage ever reads.
  const Bytes long_claim = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x1B, 0x04, 0x00, 0x01};
  const std::vector<Case> cases = {
      {"two data bytes: data, DLE ETX, checksum", Line(kFrom7), 7, {5}},
      {"header as read: the same once the header is in", Line(Tail(kFrom7, 4)), 7, {5}},
      {"another source: no hint", Line(kFrom7), 8, {}},
      {"a length beyond the counted reads", Line(long_claim), 7, {302}},
      {"header cut short: no hint", Line(Head(kFrom7, 7)), 7, {}},
  };
  for (const Case& c : cases) {
    ScriptedLine line(c.line);
    std::array<uint8_t, wire::kFrameBufferSize> buffer{};
    std::vector<size_t> hints;
    size_t reads_before_hint = 0;
    wire::ReceiveFrame(c.expected_source, 20, line.reader(), buffer, {}, [&](size_t reads) {
      hints.push_back(reads);
      reads_before_hint = line.calls.size();
    });
    EXPECT_EQ(hints, c.hints) << c.name;
    if (!hints.empty()) {
      for (size_t i = 0; i < reads_before_hint; ++i) EXPECT_NE(line.calls[i].stage, ReceiveStage::Data) << c.name;
    }
  }
}

TEST(ReceiveFrame, SignalsChecksumDoneWhetherTheByteCameOrNot) {
  struct Case {
    const char* name;
    Bytes line;
    std::vector<ReceiveStage> stages;
  };
  const std::vector<Case> cases = {
      {"checksum came", kFrom7,
       {ReceiveStage::Header, ReceiveStage::Realign, ReceiveStage::HeaderCompletion,
        ReceiveStage::Data, ReceiveStage::Checksum, ReceiveStage::ChecksumDone,
        ReceiveStage::Checks}},
      {"checksum missing", Head(kFrom7, 13),
       {ReceiveStage::Header, ReceiveStage::Realign, ReceiveStage::HeaderCompletion,
        ReceiveStage::Data, ReceiveStage::Checksum, ReceiveStage::ChecksumDone}},
      {"no end", Head(kFrom7, 11),
       {ReceiveStage::Header, ReceiveStage::Realign, ReceiveStage::HeaderCompletion,
        ReceiveStage::Data}},
  };
  for (const Case& c : cases) {
    const Reception r = Receive(Line(c.line), 7);
    EXPECT_EQ(r.stages, c.stages) << c.name;
  }
}

// Frame from terminal 7, command 0x1B, with `count` data bytes of 0x20; the
// checksums are written out: 298 bytes -> 0x4C, 299 bytes -> 0x2B.
Bytes BlankFrame(uint16_t count, uint8_t checksum) {
  Bytes f = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x1B, static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(count & 0xFF)};
  f.insert(f.end(), count, 0x20);
  f.insert(f.end(), {0x10, 0x03, checksum});
  return f;
}

TEST(ReceiveFrame, TakesAtMost298DataBytes) {
  struct Case {
    const char* name;
    std::vector<LineItem> line;
    ReceiveOutcome outcome;
    bool too_long;
    int counted_reads;
    size_t data_reads;  // reads of the data stage, counted or not
  };
  const std::vector<Case> cases = {
      {"298 data bytes", Line(BlankFrame(298, 0x4C)), ReceiveOutcome::Accepted, false, 299, 300},
      {"299 data bytes, though the checksum is right", Line(BlankFrame(299, 0x2B)),
       ReceiveOutcome::NoEnd, true, 300, 301},
      {"data that never ends stop at counted read 301", Line(Bytes(600, 0x20)),
       ReceiveOutcome::NoEnd, true, 301, 301},
  };
  for (const Case& c : cases) {
    const Reception r = Receive(c.line, 7);
    EXPECT_EQ(r.report.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.report.too_long, c.too_long) << c.name;
    EXPECT_EQ(r.report.counted_reads, c.counted_reads) << c.name;
    EXPECT_EQ(r.reads_in(ReceiveStage::Data), c.data_reads) << c.name;
    EXPECT_EQ(r.reads_in(ReceiveStage::Checksum), c.too_long ? 0u : 1u) << c.name;
  }
}

TEST(ReceiveFrame, KeepsADleBeforeAnOrdinaryByteAsTwoBytes) {
  // Data on the line 10 41 42: the DLE and 41 are stored both, from one
  // counted read, and count in the length (3) and the checksum (0x21).
  const Bytes line = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x1B, 0x00,
                      0x03, 0x10, 0x41, 0x42, 0x10, 0x03, 0x21};
  const Reception r = Receive(Line(line), 7);
  EXPECT_EQ(r.report.outcome, ReceiveOutcome::Accepted);
  EXPECT_EQ(r.report.data_stored, 3u);
  EXPECT_EQ(r.report.checksum_offset, 14u);
  EXPECT_EQ(r.report.counted_reads, 3);
  EXPECT_EQ(r.stored(), line);

  Bytes short_length = line;
  short_length[8] = 0x02;
  short_length.back() = 0x22;  // still right for the stored form
  const Reception shorter = Receive(Line(short_length), 7);
  EXPECT_EQ(shorter.report.outcome, ReceiveOutcome::BadFrame);
  EXPECT_TRUE(shorter.report.bad_length);
  EXPECT_FALSE(shorter.report.bad_checksum);
}

TEST(ReceiveFrame, ChecksDoubledDataOverTheStoredForm) {
  // 41 10 10 42 on the line is stored 41 10 42; over the stored form with
  // 00 01 as destination and source the checksum is 0x18. The sender's 0x06
  // (over the doubled form) and the 0x16 of destination 00 03 are refused.
  struct Case {
    uint8_t checksum;
    ReceiveOutcome outcome;
  };
  const Bytes head = {0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x2A, 0x00, 0x03,
                      0x41, 0x10, 0x10, 0x42, 0x10, 0x03};
  const Bytes stored = {0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x2A, 0x00,
                        0x03, 0x41, 0x10, 0x42, 0x10, 0x03};
  for (const Case c : {Case{0x18, ReceiveOutcome::Accepted}, Case{0x06, ReceiveOutcome::BadFrame},
                       Case{0x16, ReceiveOutcome::BadFrame}}) {
    Bytes line = head;
    line.push_back(c.checksum);
    const Reception r = Receive(Line(line), 0x0001);
    EXPECT_EQ(r.report.outcome, c.outcome) << "checksum " << int{c.checksum};
    EXPECT_EQ(r.report.data_stored, 3u);
    EXPECT_EQ(r.report.counted_reads, 4);
    Bytes expected = stored;
    expected.push_back(c.checksum);
    EXPECT_EQ(r.stored(), expected);
  }
}

TEST(ReceiveFrame, StoresTheHostAsDestinationWhateverCame) {
  // One byte before the header keeps whatever stood where the destination's
  // low byte goes; the stored frame still begins 10 02 00 01.
  const std::vector<LineItem> line = Line({0x05}) + Line(Tail(kFrom7, 4));
  const Reception r = Receive(line, 7);
  ASSERT_EQ(r.report.alignment, wire::Realignment::OneByteBeforeHeader);
  EXPECT_EQ(r.report.outcome, ReceiveOutcome::Accepted);
  EXPECT_EQ(r.stored(), kFrom7);
}

TEST(ReceiveFrame, BoundsTheStoresOfDlePairs) {
  // Every counted read stores two bytes here; the reception must stop at its
  // cut-off and leave the rest of the buffer alone.
  Bytes pairs;
  for (int i = 0; i < 400; ++i) pairs.insert(pairs.end(), {0x10, 0x41});
  const Reception r = Receive(Line(Head(kFrom7, 9)) + Line(pairs), 7);
  EXPECT_EQ(r.report.outcome, ReceiveOutcome::NoEnd);
  EXPECT_TRUE(r.report.too_long);
  EXPECT_EQ(r.report.counted_reads, 301);
  // 300 pairs from offset 9, then the byte of counted read 301.
  EXPECT_EQ(r.buffer[9 + 599], 0x41);
  EXPECT_EQ(r.buffer[9 + 600], 0x10);
  EXPECT_TRUE(std::all_of(r.buffer.begin() + 9 + 601, r.buffer.end(),
                          [](uint8_t b) { return b == kJunk; }));
}

}  // namespace
