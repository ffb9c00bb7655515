// SPDX-License-Identifier: MIT
// Table frames and hex-pair packing, against frames written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "horvex.h"
#include "horvex/tables.h"
#include "horvex/transaction.h"
#include "platform/os/message_box.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  std::array<uint8_t, 4096> bytes{};
  explicit Frame(uint8_t previous_command) { bytes[6] = previous_command; }
  horvex::TableFrame build(uint16_t address, const std::string& table) {
    return horvex::BuildTableFrame(bytes, address, reinterpret_cast<const uint8_t*>(table.data()),
                                     static_cast<uint16_t>(table.size()));
  }
  Bytes first(size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }
};

// The length field counts three size digits, a zero, the table and a closing zero: 3 + 5 = 8. The
// whole frame takes 17 bytes more than the table, here 20.
TEST(TableFrame, PlainTableAddressSeven) {
  Frame frame(0x14);
  const auto built = frame.build(7, "ABC");
  const Bytes expected = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x1F, 0x00, 0x08, 0x30,
                          0x30, 0x33, 0x00, 0x41, 0x42, 0x43, 0x00, 0x10, 0x03, 0x52};
  ASSERT_EQ(built.code, 0);
  EXPECT_EQ(built.size, 20u);
  EXPECT_EQ(built.data_length, 8u);
  EXPECT_EQ(frame.first(20), expected);
}

// Sixteen digits pack into 8 bytes, so the size digits read 008 and the length field says 8 + 5 =
// 13. The first pair "01" becomes 0x10, the DLE value, and goes out twice. The length field does
// not count the second one, but data_length does.
TEST(TableFrame, PackedTableAfterCommand160) {
  Frame frame(160);
  const auto built = frame.build(7, "0123456789ABCDEF");
  const Bytes expected = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x1F, 0x00, 0x0D, 0x30, 0x30, 0x38, 0x00,
                          0x10, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0x10, 0x03, 0xC6};
  ASSERT_EQ(built.code, 0);
  EXPECT_EQ(built.size, 26u);
  EXPECT_EQ(built.data_length, 14u);  // n + 5 + one doubled DLE
  EXPECT_EQ(frame.first(26), expected);
}

TEST(HexPairPacking, Table) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
      {"123", {0x21, 0x03}},
      {"A5", {0x5A}},
      // No digit value: the second character gives its low four bits shifted
      // up, the first its whole computed byte, the two ORed.
      {"a0", {0x2A}},   // 'a' - 0x37 = 0x2A
      {"0a", {0xA0}},
      {"z4", {0x43}},   // 0x43 | 0x40 (an addition would give 0x83)
      {"  ", {0xF9}},   // ' ' - 0x37 = 0xE9
      {"G0", {0x10}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> work(c.text.begin(), c.text.end());
    work.push_back(0xEE);
    const size_t n = horvex::PackHexPairs(work.data(), c.text.size());
    EXPECT_EQ(Bytes(work.begin(), work.begin() + static_cast<long>(n)), c.bytes) << c.text;
  }
}

TEST(TableFrame, PackingRangeBoundaries) {
  const Bytes packed = {0x00, 0x06, '0', '0', '1', 0x00, 0x5A, 0x00, 0x10, 0x03};
  const Bytes plain = {0x00, 0x07, '0', '0', '2', 0x00, 'A', '5', 0x00, 0x10, 0x03};
  struct Case {
    uint8_t previous;
    bool packs;
  };
  // Packing follows the previous commands 155 to 189 and 206 to 221, both ends included; each
  // range is tried at its ends and just outside them.
  for (const Case& c : {Case{154, false}, Case{155, true}, Case{189, true}, Case{190, false},
                        Case{205, false}, Case{206, true}, Case{221, true}, Case{222, false},
                        Case{0, false}, Case{31, false}, Case{255, false}}) {
    Frame frame(c.previous);
    const auto built = frame.build(7, "A5");
    ASSERT_EQ(built.code, 0);
    const Bytes& expected = c.packs ? packed : plain;
    EXPECT_EQ(Bytes(frame.bytes.begin() + 7, frame.bytes.begin() + 7 + static_cast<long>(expected.size())),
              expected)
        << int(c.previous);
    // The table's own command replaces the previous one whether or not the table was packed.
    EXPECT_EQ(frame.bytes[6], 0x1F);
  }
}

TEST(TableFrame, OddLengthGetsAZeroBeforePacking) {
  Frame frame(170);
  ASSERT_EQ(frame.build(2, "123").code, 0);
  // 10 02 00 02 00 01 1F 00 07 "002" 00 21 03 00 10 03: sum 0x104.
  const Bytes expected = {0x10, 0x02, 0x00, 0x02, 0x00, 0x01, 0x1F, 0x00, 0x07, 0x30, 0x30,
                          0x32, 0x00, 0x21, 0x03, 0x00, 0x10, 0x03, 0xFB};
  EXPECT_EQ(frame.first(expected.size()), expected);
}

// The first build leaves 0x1F at offset 6. That is 31, outside both packing ranges, so the second
// table goes out as plain text.
TEST(TableFrame, SecondTableRightAfterTheFirstIsNotPacked) {
  Frame frame(160);
  ASSERT_EQ(frame.build(7, "A5").code, 0);
  EXPECT_EQ(frame.bytes[13], 0x5A);
  const auto second = frame.build(7, "A5");
  ASSERT_EQ(second.code, 0);
  EXPECT_EQ(Bytes(frame.bytes.begin() + 6, frame.bytes.begin() + 16),
            (Bytes{0x1F, 0x00, 0x07, '0', '0', '2', 0x00, 'A', '5', 0x00}));
}

// The length field says 3 + 5 = 8, while data_length has the two extra DLEs in it and is 10.
TEST(TableFrame, DoubledPayloadBytesCountOnceInTheLength) {
  Frame frame(0);
  const std::string table = {0x10, 0x41, 0x10};
  const auto built = frame.build(0x10, table);
  ASSERT_EQ(built.code, 0);
  // The address 00 10 goes out as it is; DLE ETX and the checksum follow the
  // trailing 0x00 directly. Sum of the first 21 bytes: 0x171.
  const Bytes expected = {0x10, 0x02, 0x00, 0x10, 0x00, 0x01, 0x1F, 0x00, 0x08, 0x30, 0x30, 0x33,
                          0x00, 0x10, 0x10, 0x41, 0x10, 0x10, 0x00, 0x10, 0x03, 0x8E};
  EXPECT_EQ(built.size, expected.size());
  EXPECT_EQ(built.data_length, 10u);
  EXPECT_EQ(frame.first(expected.size()), expected);
}

// The 2468 zeros pack into 1234 bytes, none of them a DLE. The frame has three size digits, so
// 1234 shows there as "123"; the length field has the full 1234 + 5 = 1239.
TEST(TableFrame, SizeCharactersOfLargePackedTable) {
  Frame frame(206);
  const std::string text(2468, '0');
  const auto built = frame.build(7, text);
  ASSERT_EQ(built.code, 0);
  EXPECT_EQ(built.size, 17u + 1234);
  EXPECT_EQ(frame.bytes[7], 0x04);  // 1239
  EXPECT_EQ(frame.bytes[8], 0xD7);
  EXPECT_EQ(std::string(frame.bytes.begin() + 9, frame.bytes.begin() + 12), "123");
  EXPECT_EQ(frame.bytes[12], 0x00);
  EXPECT_EQ(frame.bytes[13 + 1234], 0x00);
  EXPECT_EQ(frame.bytes[14 + 1234], 0x10);
  EXPECT_EQ(frame.bytes[15 + 1234], 0x03);
}

TEST(TableFrame, LargestThatFitsAndSmallestThatDoesNot) {
  Frame fits(0);
  // 4079 characters and the 17 bytes around them fill the buffer exactly.
  const auto built = fits.build(7, std::string(4079, 'x'));
  ASSERT_EQ(built.code, 0);
  EXPECT_EQ(built.size, 4096u);

  Frame too_big(0);
  // This marker shows that a refusal comes before the first write. The previous command survives
  // as well, so a later table is packed or not as if the refused one had not been tried.
  too_big.bytes[0] = 0xAB;
  EXPECT_EQ(too_big.build(7, std::string(4080, 'x')).code, HORVEX_TABLE_TOO_BIG);
  EXPECT_EQ(too_big.bytes[0], 0xAB);  // untouched, the previous command too
  EXPECT_EQ(too_big.bytes[6], 0x00);

  // Doubling counts: 4000 bytes of which 80 are DLE need 4097.
  std::string with_dle(4000, 'x');
  for (int i = 0; i < 80; ++i) with_dle[static_cast<size_t>(i) * 50] = 0x10;
  Frame doubled(0);
  EXPECT_EQ(doubled.build(7, with_dle).code, HORVEX_TABLE_TOO_BIG);
  // With 79 DLEs left the frame needs 4000 + 79 + 17 = 4096 bytes and fits.
  with_dle[0] = 'x';
  EXPECT_EQ(doubled.build(7, with_dle).code, 0);

  // Packed, 65535 characters would be 32768 bytes.
  Frame packed(155);
  EXPECT_EQ(packed.build(7, std::string(65535, '1')).code, HORVEX_TABLE_TOO_BIG);
  EXPECT_EQ(packed.bytes[6], 155);
}

struct BoxSeen {
  std::string text, caption;
  uint32_t style = 0;
  int calls = 0;
};
BoxSeen g_box;
int32_t record_box(const char* text, const char* caption, uint32_t style) {
  g_box.text = text;
  g_box.caption = caption ? caption : "";
  g_box.style = style;
  ++g_box.calls;
  return platform::IDOK;
}

TEST(TableTransmission, NoWorkingCopyShowsTheBoxAndSendsNothing) {
  g_box = {};
  platform::set_message_box_handler(record_box);
  horvex::ProcessClockBuffers().tx_frame[6] = 0x14;
  const auto started = std::chrono::steady_clock::now();
  const int32_t code = horvex::TransmiteTabela(
      7, 3, "ABC", [](size_t) { return std::unique_ptr<uint8_t[]>(); });
  const auto took = std::chrono::steady_clock::now() - started;
  platform::set_message_box_handler(nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(g_box.calls, 1);
  EXPECT_EQ(g_box.text, "Sem memoria para alocacao de buffer de dados\r\nnrobytes = 3");
  EXPECT_EQ(g_box.caption, "Erro em Transmite Tabela");
  EXPECT_EQ(g_box.style, 0x1010u);
  EXPECT_EQ(horvex::ProcessClockBuffers().tx_frame[6], 0x14);
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(TableTransmission, RefusedTablesReturnAtOnce) {
  horvex::ProcessClockBuffers().tx_frame[6] = 0x14;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(horvex::TransmiteTabela(7, 5, nullptr), HORVEX_BAD_ARGUMENT);
  const std::string big(4080, 'x');
  EXPECT_EQ(horvex::TransmiteTabela(7, 4080, big.data()), HORVEX_TABLE_TOO_BIG);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(horvex::ProcessClockBuffers().tx_frame[6], 0x14);
}

}  // namespace
