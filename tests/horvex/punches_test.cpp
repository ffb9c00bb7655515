// SPDX-License-Identifier: MIT
// Punch-list decoding and the number reply, on replies laid out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "horvex/commands.h"

namespace {

using horvex::PunchDecoder;

struct Reply {
  std::array<uint8_t, 4096> bytes{};
  // The list begins at data byte 21 of the stored reply.
  static Reply with_list(std::initializer_list<uint8_t> words) {
    Reply r;
    size_t at = 30;
    for (uint8_t b : words) r.bytes[at++] = b;
    return r;
  }
};

struct Text {
  std::array<char, 2751 + 16> bytes;
  Text() { bytes.fill('#'); }
  std::string upto_nul() const { return std::string(bytes.data()); }
  std::string raw(size_t n) const { return std::string(bytes.data(), n); }
};

TEST(PunchDecoding, FirstWorkedExample) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0xC0, 0x05, 0xD0, 0x6F, 0xD8, 0x04, 0xCA, 0x1E, 0x04, 0xD2, 0x40, 0x4D,
                                  0x7F, 0xFF, 0x00, 0x00});
  Text text;
  EXPECT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  const std::string expected =
      "+051503200408301234,\r\n"
      "+001503200408320077,\r\n"
      "+001503200408358191,\r\n";
  EXPECT_EQ(text.raw(expected.size() + 1), expected + std::string(1, '\0'));
  EXPECT_EQ(text.bytes[expected.size() + 1], '#');
}

TEST(PunchDecoding, SecondWorkedExampleWrapsTheClockAndStopsAtNumberZero) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0xD0, 0x3F, 0xD8, 0x63, 0xCD, 0xFB, 0x20, 0x01, 0x60, 0x02, 0x20, 0x00,
                                  0x04, 0xD2});
  Text text;
  EXPECT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 0);
  const std::string expected =
      "+003101199900000001,\r\n"
      "+003101199900030002,\r\n";
  EXPECT_EQ(text.raw(expected.size() + 1), expected + std::string(1, '\0'));
  EXPECT_EQ(text.bytes[expected.size() + 1], '#');
}

TEST(PunchDecoding, ListStartingWithEndWordLeavesTextUntouched) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0x00, 0x00, 0x04, 0xD2});
  Text text;
  EXPECT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  EXPECT_EQ(text.raw(8), "########");
}

TEST(PunchDecoding, RecordsBeforeAnyDateMarkerHaveEmptyDateAndYear) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0xC9, 0x4A, 0x00, 0x07, 0x00, 0x00});
  Text text;
  EXPECT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  // 14 characters and their NUL inside the 22-character slot, a NUL at 22.
  EXPECT_EQ(text.raw(15), std::string("+0005100007,\r\n") + '\0');
  EXPECT_EQ(text.raw(22).substr(15), "#######");
  EXPECT_EQ(text.bytes[22], '\0');
  EXPECT_EQ(text.upto_nul(), "+0005100007,\r\n");
}

TEST(PunchDecoding, YearBytes) {
  struct Case {
    uint8_t year_byte;
    const char* year;
  };
  for (const Case& c : {Case{0x28, "2040"}, Case{0x29, "1941"}, Case{0x7F, "2027"}, Case{0x63, "1999"},
                        Case{0x00, "2000"}, Case{0xA9, "1941"}}) {
    PunchDecoder decoder;
    Reply reply = Reply::with_list({0xD0, 0x3F, 0xD8, c.year_byte, 0x00, 0x01, 0x00, 0x00});
    Text text;
    ASSERT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
    EXPECT_EQ(text.upto_nul(), std::string("+003101") + c.year + "00000001,\r\n") << int(c.year_byte);
  }
}

TEST(PunchDecoding, ContextCarriesIntoTheNextReplyButTheCodeDoesNot) {
  PunchDecoder decoder;
  Reply first = Reply::with_list({0xD0, 0x6F, 0xD8, 0x04, 0xCD, 0xFB, 0xC0, 0x09, 0x00, 0x00});
  Text text1;
  ASSERT_EQ(decoder.decode(first.bytes, text1.bytes.data()), 2);
  EXPECT_EQ(text1.raw(4), "####");  // only markers: nothing written

  // 23:59 plus 3 minutes: 00:02 on the same date; the code marker of the
  // previous reply does not mark this record.
  Reply second = Reply::with_list({0x60, 0x2A, 0x20, 0x2B, 0x00, 0x00});
  Text text2;
  ASSERT_EQ(decoder.decode(second.bytes, text2.bytes.data()), 2);
  EXPECT_EQ(text2.upto_nul(),
            "+001503200400020042,\r\n"
            "+001503200400030043,\r\n");
  EXPECT_STREQ(decoder.context().date, "1503");
  EXPECT_STREQ(decoder.context().year, "2004");
  EXPECT_EQ(decoder.context().hour, 0);
  EXPECT_EQ(decoder.context().minute, 3);
}

TEST(PunchDecoding, CodeMarksOnlyTheNextRecordOfTheSameReply) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0xD0, 0x6F, 0xD8, 0x04, 0xC0, 0x07, 0xC0, 0x31, 0x00, 0x01, 0x00, 0x02,
                                  0x00, 0x00});
  Text text;
  ASSERT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  EXPECT_EQ(text.upto_nul(),
            "+491503200400000001,\r\n"
            "+001503200400000002,\r\n");
}

TEST(PunchDecoding, CodesOfHundredOrMoreKeepTheirLastTwoDigitsAndTheRecordItsSize) {
  PunchDecoder decoder;
  Reply reply = Reply::with_list({0xD0, 0x6F, 0xD8, 0x04, 0xC0, 0xFF, 0x00, 0x01, 0xC3, 0x64, 0x00, 0x02,
                                  0x00, 0x00});
  Text text;
  ASSERT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  EXPECT_EQ(text.raw(45),
            std::string("+551503200400000001,\r\n"
                        "+001503200400000002,\r\n") +
                '\0');
}

TEST(PunchDecoding, OtherWordsAreIgnoredAndMarkersUseOnlyTheirBits) {
  PunchDecoder decoder;
  // 0x85 and 0xE1 are ignored; D7 uses bit 0 of b for the month, CF its
  // three low bits for the hour (7*4+0 = 28, reset to 0 by the record).
  Reply reply = Reply::with_list({0x85, 0x11, 0xE1, 0x22, 0xD7, 0x81, 0xDA, 0x0A, 0xCF, 0x05, 0x00, 0x03,
                                  0x00, 0x00});
  Text text;
  ASSERT_EQ(decoder.decode(reply.bytes, text.bytes.data()), 2);
  EXPECT_EQ(text.upto_nul(), "+000112201000050003,\r\n");
}

TEST(PunchDecoding, StopsAfter125WordsAndStaysInsideTheCallersText) {
  PunchDecoder decoder;
  Reply reply;
  reply.bytes[30] = 0xD0;  // date 01/01
  reply.bytes[31] = 0x21;
  reply.bytes[32] = 0xD8;
  reply.bytes[33] = 0x04;
  for (size_t w = 2; w < 140; ++w) {  // records beyond the limit too
    reply.bytes[30 + 2 * w] = 0x01;
    reply.bytes[31 + 2 * w] = static_cast<uint8_t>(w);
  }
  std::array<char, 2751 + 64> text;
  text.fill('#');
  ASSERT_EQ(decoder.decode(reply.bytes, text.data()), 0);
  // 125 words: two markers and 123 records, then the NUL.
  const size_t end = 123 * 22;
  EXPECT_EQ(std::string(text.data() + end - 22, 23),
            std::string("+000101200400000380,\r\n") + '\0');
  EXPECT_EQ(text[end + 1], '#');
  EXPECT_EQ(std::strlen(text.data()), end);
}

TEST(PunchDecoding, FullListFillsExactly2751Characters) {
  PunchDecoder decoder;
  Reply reply;
  for (size_t w = 0; w < 130; ++w) {
    reply.bytes[30 + 2 * w] = 0x01;
    reply.bytes[31 + 2 * w] = 0x01;
  }
  std::array<char, 2751 + 64> text;
  text.fill('#');
  ASSERT_EQ(decoder.decode(reply.bytes, text.data()), 0);
  EXPECT_EQ(text[2750], '\0');
  EXPECT_EQ(text[2751], '#');
  // No date or year yet: each record ends early inside its slot.
  EXPECT_EQ(std::string(text.data() + 124 * 22), "+0000000257,\r\n");
  EXPECT_EQ(std::strlen(text.data()), 14u);
}

// The number comes only from a reply of exactly six values 0..9; anything
// else is a wrong reply and leaves the caller's area as it was.
struct NumberCase {
  const char* name;
  std::vector<uint8_t> data;
  int32_t result;
  const char* text;  // what the area holds afterwards
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ClockNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ClockNumber, OnlySixDigitValuesMakeANumber) {
  const NumberCase& c = GetParam();
  std::array<uint8_t, 4096> reply{};
  reply[7] = static_cast<uint8_t>(c.data.size() >> 8);
  reply[8] = static_cast<uint8_t>(c.data.size() & 0xFF);
  for (size_t i = 0; i < c.data.size(); ++i) reply[9 + i] = c.data[i];
  reply[9 + c.data.size()] = 0x10;
  std::array<char, 16> text;
  text.fill('#');
  PunchDecoder decoder;
  EXPECT_EQ(horvex::InterpretReply(10, reply, text.data(), decoder), c.result);
  const std::string want = c.result == 0 ? std::string(c.text) + '\0' + '#' : std::string(8, '#');
  EXPECT_EQ(std::string(text.data(), 8), want);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ClockNumber,
    ::testing::Values(NumberCase{"Digits", {0, 1, 2, 3, 4, 5}, 0, "012345"},
                      NumberCase{"AllNines", {9, 9, 9, 9, 9, 9}, 0, "999999"},
                      NumberCase{"Zeros", {0, 0, 0, 0, 0, 0}, 0, "000000"},
                      NumberCase{"ThreeValues", {1, 2, 3}, 13, nullptr},
                      NumberCase{"Empty", {}, 13, nullptr},
                      NumberCase{"SevenValues", {0, 1, 2, 3, 4, 5, 6}, 13, nullptr},
                      NumberCase{"MinusSign", {0xFD, 1, 2, 3, 4, 5}, 13, nullptr},
                      NumberCase{"SpaceAndEnd", {0xF0, 0xFD, 4, 2, 0xD0, 9}, 13, nullptr},
                      NumberCase{"Ten", {1, 2, 0x0A, 3, 4, 5}, 13, nullptr},
                      NumberCase{"Letter", {0x41, 1, 2, 3, 4, 5}, 13, nullptr}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

TEST(ReplyInterpretation, OnlyTheWholeValueTenSelectsTheNumber) {
  Reply reply = Reply::with_list({0xD0, 0x6F, 0xD8, 0x04, 0xCA, 0x1E, 0x04, 0xD2, 0x00, 0x00});
  for (size_t i = 0; i < 6; ++i) reply.bytes[9 + i] = 1;
  Text text;
  PunchDecoder decoder;
  EXPECT_EQ(horvex::InterpretReply(266, reply.bytes, text.bytes.data(), decoder), 2);
  EXPECT_EQ(text.upto_nul(), "+001503200408301234,\r\n");
}

TEST(CommandFrame, AddressFiveCommand0x14) {
  std::array<uint8_t, 4096> frame;
  frame.fill(0xEE);
  ASSERT_EQ(horvex::BuildCommandFrame(frame, 5, 0x14), 14u);
  const std::array<uint8_t, 15> expected = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00,
                                            0x02, 0x00, 0x00, 0x10, 0x03, 0xBE, 0xEE};
  EXPECT_EQ(0, std::memcmp(frame.data(), expected.data(), expected.size()));
}

TEST(CommandFrame, CommandAbove255SendsItsLowByte) {
  std::array<uint8_t, 4096> frame{};
  ASSERT_EQ(horvex::BuildCommandFrame(frame, 0x0102, 266), 14u);
  // 10 02 01 02 00 01 0A 00 02 00 00 10 03: sum 0x35.
  const std::array<uint8_t, 14> expected = {0x10, 0x02, 0x01, 0x02, 0x00, 0x01, 0x0A,
                                            0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xCA};
  EXPECT_EQ(0, std::memcmp(frame.data(), expected.data(), expected.size()));
}

}  // namespace
