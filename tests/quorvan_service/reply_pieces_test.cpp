// SPDX-License-Identifier: MIT
// The pieces the command service builds its replies from, and the two small
// lookups around them: the address map and the derived program file name.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "quorvan/command_service.h"
#include "quorvan/download.h"
#include "tests/support/blackbox.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const char* text, size_t n) {
  return Bytes(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + n);
}

quorvan::NetworkConfig config_from(const testsupport::ConfigFile& file) {
  quorvan::NetworkConfig config;
  std::memcpy(config.bytes.data(), file.bytes.data(), config.bytes.size());
  return config;
}

TEST(AddressMap, HoldsConfiguredSlotsInSlotOrderAndSkipsEmptyOnes) {
  testsupport::ConfigFile file;
  // Slots 0, 2 and 31 are filled, so a lookup must return the slot number and not the position in
  // the map: address 7 is the second pair but sits in slot 2. 0x1234 needs both address bytes.
  file.terminal(0, 5, "A.QEO").terminal(2, 7, "B.QEO").terminal(31, 0x1234, "C.QEO").count(3);
  quorvan::AddressMap map;
  map.build(config_from(file));
  EXPECT_EQ(map.size(), 3);
  EXPECT_EQ(map.slot_of(5), 0);
  EXPECT_EQ(map.slot_of(7), 2);
  EXPECT_EQ(map.slot_of(0x1234), 31);
  EXPECT_EQ(map.slot_of(6), std::nullopt);
  EXPECT_EQ(map.slot_of(0), std::nullopt);
}

TEST(AddressMap, TheFirstSlotWinsForATwiceConfiguredAddress) {
  testsupport::ConfigFile file;
  file.terminal(3, 9, "A.QEO").terminal(4, 9, "B.QEO").count(2);
  quorvan::AddressMap map;
  map.build(config_from(file));
  // Both pairs are counted, though a lookup of 9 reaches just the one from slot 3.
  EXPECT_EQ(map.size(), 2);
  EXPECT_EQ(map.slot_of(9), 3);
}

TEST(AddressMap, ABuildReplacesThePreviousPairs) {
  testsupport::ConfigFile first, second;
  first.terminal(0, 5, "A.QEO").terminal(1, 6, "B.QEO").count(2);
  second.terminal(4, 6, "B.QEO").count(1);
  quorvan::AddressMap map;
  map.build(config_from(first));
  // The second build drops address 5 and moves 6 from slot 1 to slot 4; a build that merely added
  // pairs would still find 5.
  map.build(config_from(second));
  EXPECT_EQ(map.size(), 1);
  EXPECT_EQ(map.slot_of(5), std::nullopt);
  EXPECT_EQ(map.slot_of(6), 4);
}

struct ClockCase {
  platform::LocalTime now;
  const char* time_text;  // 8 bytes
  const char* date_text;  // 8 bytes
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.now.year << '-' << c.now.month << '-' << c.now.day << 'T' << c.now.hour << ':' << c.now.minute;
}

class ClockReplies : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockReplies, AreEightBytesWithoutTheirZero) {
  const ClockCase& c = GetParam();
  uint8_t out[16];
  // The 0xEE filling makes a stray write visible: out[8] must still hold it, so not even a closing
  // zero may follow the eight characters.
  std::memset(out, 0xEE, sizeof out);
  quorvan::FormatTimeReply(c.now, out);
  EXPECT_EQ(Bytes(out, out + 8), bytes_of(c.time_text, 8));
  EXPECT_EQ(out[8], 0xEE) << "the time reply wrote past its 8 bytes";

  std::memset(out, 0xEE, sizeof out);
  quorvan::FormatDateReply(c.now, out);
  EXPECT_EQ(Bytes(out, out + 8), bytes_of(c.date_text, 8));
  EXPECT_EQ(out[8], 0xEE) << "the date reply wrote past its 8 bytes";
}

// An hour below ten is padded with a space, while minutes, seconds, month and day are padded with
// zeros. Year 987 becomes 0987; year 12345 would give the nine characters 123450607, and the last
// one is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClockReplies,
    testing::Values(ClockCase{{2004, 3, 2, 9, 15, 0, 2}, " 9:15:00", "20040302"},
                    ClockCase{{2004, 3, 2, 0, 0, 5, 2}, " 0:00:05", "20040302"},
                    ClockCase{{1999, 12, 31, 10, 0, 0, 5}, "10:00:00", "19991231"},
                    ClockCase{{2024, 1, 9, 23, 59, 59, 2}, "23:59:59", "20240109"},
                    ClockCase{{987, 7, 4, 9, 5, 7, 0}, " 9:05:07", "09870704"},
                    // A five-digit year is cut to the reply's size rather than spilled.
                    ClockCase{{12345, 6, 7, 12, 0, 0, 0}, "12:00:00", "12345060"}),
    [](const testing::TestParamInfo<ClockCase>& info) {
      // Two cases share a date, so the time is part of the name to keep names unique, as in
      // 2004_3_2_9h15m0s.
      const platform::LocalTime& t = info.param.now;
      return std::to_string(t.year) + "_" + std::to_string(t.month) + "_" + std::to_string(t.day) + "_" +
             std::to_string(t.hour) + "h" + std::to_string(t.minute) + "m" + std::to_string(t.second) + "s";
    });

TEST(MessageReply, EmptyTextIsThreeZerosAndTwoZeroBytes) {
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  // The reply is a three-digit length, a zero byte, the text and a closing zero, so empty text
  // takes 3 + 1 + 0 + 1 = 5 bytes.
  EXPECT_EQ(quorvan::FormatMessageReply("", out, sizeof out), 5u);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{'0', '0', '0', 0x00, 0x00, 0xEE}));
}

TEST(MessageReply, ShortTextHasItsLengthItsZerosAndItsCharacters) {
  uint8_t out[16];
  EXPECT_EQ(quorvan::FormatMessageReply("Ola", out, sizeof out), 8u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{'0', '0', '3', 0x00, 'O', 'l', 'a', 0x00}));
}

TEST(MessageReply, FullSlotIs255BytesAndALongerTextIsCut) {
  std::string text(250, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::vector<uint8_t> out(1100, 0xEE);
  ASSERT_EQ(quorvan::FormatMessageReply(text, out.data(), out.size()), 255u);
  Bytes expected = {'2', '5', '0', 0x00};
  for (char c : text) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0x00);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 255), expected);
  EXPECT_EQ(out[255], 0xEE);

  std::fill(out.begin(), out.end(), 0xEE);
  // The text is now 258 characters; it is cut to 250 and the length digits state the cut length,
  // so the reply equals the one above.
  ASSERT_EQ(quorvan::FormatMessageReply(text + "overflow", out.data(), out.size()), 255u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 255), expected);
  EXPECT_EQ(out[255], 0xEE);
}

TEST(MessageReply, NeverWritesPastASmallArea) {
  uint8_t out[12];
  std::memset(out, 0xEE, sizeof out);
  // Five of the eight bytes go to the digits and the two zeros, leaving three for text. The digits
  // say 003, the count stored and not the ten characters given.
  size_t n = quorvan::FormatMessageReply("abcdefghij", out, 8);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{'0', '0', '3', 0x00, 'a', 'b', 'c', 0x00, 0xEE}));
  // An area of four cannot hold even an empty reply, so the result is 0.
  EXPECT_EQ(quorvan::FormatMessageReply("abc", out, 4), 0u);
  EXPECT_EQ(out[8], 0xEE);
}

struct ReportCase {
  const char* name;
  Bytes data;
  std::string text;
};

Bytes report(const Bytes& head19, const std::string& tail) {
  Bytes d = head19;
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

// Nineteen bytes, five letters and fourteen numbers, so the text that report appends starts at
// offset 19.
const Bytes kHead = {'A', 'B', 'C', 'D', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTexts : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTexts, StartAtByte19AndEndAtZeroOrDataEnd) {
  const ReportCase& c = GetParam();
  // The empty case may pass a null pointer with size 0, since data() of an empty vector need not
  // point anywhere.
  EXPECT_EQ(std::string(quorvan::ReportText(c.data.data(), c.data.size())), c.text);
}

// The explicit lengths 12 and 4 keep the embedded zeros and what follows them; a plain literal
// would end at the zero. The 279 characters check the cut at 250.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTexts,
    testing::Values(ReportCase{"zero_ended", report(kHead, std::string("Bom dia\0junk", 12)), "Bom dia"},
                    ReportCase{"data_ended", report(kHead, "Boa tarde"), "Boa tarde"},
                    ReportCase{"nothing_after_header", kHead, ""},
                    ReportCase{"shorter_than_header", Bytes{'A', 'B', 'C'}, ""},
                    ReportCase{"empty", Bytes{}, ""},
                    ReportCase{"zero_first", report(kHead, std::string("\0abc", 4)), ""},
                    ReportCase{"cut_to_250", report(kHead, std::string(279, 'q')), std::string(250, 'q')}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(ServiceStage, NamesCodeTerminalSlotAndSize) {
  char out[200];
  std::memset(out, 'Z', sizeof out);
  quorvan::FormatServiceStage(out, sizeof out, 27, 5, 2, 0);
  EXPECT_STREQ(out, "dentro de atende comando n\xBA 27.\r\nTerm=5 i=2 Size=0");
  quorvan::FormatServiceStage(out, sizeof out, -3, 65535, 31, 298);
  EXPECT_STREQ(out, "dentro de atende comando n\xBA -3.\r\nTerm=65535 i=31 Size=298");
}

struct NameCase {
  const char* in;
  const char* extension;
  const char* out;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '[' << c.in << "]+[" << c.extension << ']';
}

class DerivedNames : public testing::TestWithParam<NameCase> {};

TEST_P(DerivedNames, ReplaceTheLastExtensionOfTheFileName) {
  const NameCase& c = GetParam();
  // Both overloads must agree; the one that writes to an area returns the length without the
  // closing zero.
  EXPECT_EQ(quorvan::TrocaExtensao(c.in, c.extension), c.out);
  char fixed[128];
  std::memset(fixed, 'Z', sizeof fixed);
  EXPECT_EQ(quorvan::TrocaExtensao(fixed, sizeof fixed, c.in, c.extension), std::strlen(c.out));
  EXPECT_STREQ(fixed, c.out);
}

// A dot in a directory name does not start an extension: v1.2/PROG gains .QE1 instead of being cut
// at v1. An empty extension leaves the name as it is, and a name ending in a dot does not get a
// second one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedNames,
    testing::Values(NameCase{"PROG.QEO", "QE1", "PROG.QE1"},
                    NameCase{"PROG", "QE1", "PROG.QE1"},
                    NameCase{"PROG.QEO", "", "PROG.QEO"},
                    NameCase{"PROG", "", "PROG"},
                    NameCase{"A.B.QEO", "QE1", "A.B.QE1"},
                    NameCase{".QEO", "QE1", ".QE1"},
                    NameCase{"PROG.", "QE1", "PROG.QE1"},
                    NameCase{"", "QE1", ".QE1"},
                    NameCase{"v1.2/PROG", "QE1", "v1.2/PROG.QE1"},
                    NameCase{"apps/v1.2/PROG.QEO", "QE1", "apps/v1.2/PROG.QE1"}),
    [](const testing::TestParamInfo<NameCase>& info) {
      // Test names take letters, digits and underscores only.
      auto word = [](const char* s) {
        // An empty text becomes none, so PROG.QEO with no extension is named PROG_QEO_ext_none.
        std::string w = *s != '\0' ? s : "none";
        for (char& ch : w) {
          // isalnum is undefined for negative values other than EOF, and char may be signed, hence
          // the cast.
          if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return w;
      };
      return word(info.param.in) + "_ext_" + word(info.param.extension);
    });

TEST(DerivedNames, AreCutToTheirAreaAndAlwaysEndInAZero) {
  char out[8];
  std::memset(out, 'Z', sizeof out);
  // The full result PROGRAM.QE1 has 11 characters; an area of 6 holds five and the closing zero,
  // and the returned length is the cut one. out[6] lies just past the area and must keep its
  // filling.
  EXPECT_EQ(quorvan::TrocaExtensao(out, 6, "PROGRAM.QEO", "QE1"), 5u);
  EXPECT_STREQ(out, "PROGR");
  EXPECT_EQ(out[6], 'Z');
  // An area of one byte has room for the closing zero alone.
  EXPECT_EQ(quorvan::TrocaExtensao(out, 1, "PROG.QEO", "QE1"), 0u);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
