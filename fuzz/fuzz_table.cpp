// SPDX-License-Identifier: MIT
// Builds table frames from any table and previous command. The frame buffer
// is a heap block of exactly 4096 bytes and the working copy is exactly the
// size asked for, so a write past either is caught. A frame that would not
// fit must be refused with the buffer untouched; one that fits must carry a
// length field and a checksum that agree with its bytes, and its data, read
// back as a clock reads them, must give the payload packed here on our own.
//
// Input: address high, address low, previous command, flags, then the table.
// Flags bit 0: the working copy cannot be had.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "horvex.h"
#include "horvex/tables.h"
#include "platform/os/message_box.h"
#include "wire/frame_layout.h"

extern "C" int32_t StartCom(void) { std::abort(); }
extern "C" int32_t EndCom(void) { std::abort(); }

namespace {

constexpr size_t kFrame = 4096;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool Packs(uint8_t previous) {
  return (previous >= 155 && previous <= 189) || (previous >= 206 && previous <= 221);
}

// '0'..'9' and 'A'..'F' by their digit; anything else by what the two
// subtractions leave, in 8 bits.
uint8_t Value(uint8_t c) {
  const uint8_t decimal = static_cast<uint8_t>(c - '0');
  if (decimal < 10) return decimal;
  return static_cast<uint8_t>(c - 'A' + 10);
}

std::vector<uint8_t> ExpectedPayload(const uint8_t* table, size_t n, uint8_t previous) {
  std::vector<uint8_t> text(table, table + n);
  if (!Packs(previous)) return text;
  if (text.size() % 2) text.push_back('0');
  std::vector<uint8_t> packed;
  for (size_t i = 0; i < text.size(); i += 2)
    packed.push_back(static_cast<uint8_t>(static_cast<uint8_t>(Value(text[i + 1]) << 4) | Value(text[i])));
  return packed;
}

struct Boxes {
  int shown = 0;
  std::string text, caption;
  uint32_t style = 0;
} g_boxes;

int32_t RecordBox(const char* text, const char* caption, uint32_t style) {
  ++g_boxes.shown;
  g_boxes.text = text;
  g_boxes.caption = caption != nullptr ? caption : "";
  g_boxes.style = style;
  return platform::IDOK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_message_box_handler(RecordBox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > 0xFFFF) return 0;
  const uint16_t address = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint8_t previous = data[2];
  const bool no_memory = data[3] & 1;
  const uint8_t* table = data + 4;
  const uint16_t nrobytes = static_cast<uint16_t>(size - 4);

  std::unique_ptr<uint8_t[]> block(new uint8_t[kFrame]);
  for (size_t i = 0; i < kFrame; ++i) block[i] = static_cast<uint8_t>(i * 13 + 5);
  block[wire::kCommandOffset] = previous;
  const std::vector<uint8_t> before(block.get(), block.get() + kFrame);
  const horvex::FrameBuffer frame(block.get(), kFrame);

  size_t asked = 0;
  auto allocate = [&](size_t bytes) -> std::unique_ptr<uint8_t[]> {
    asked = bytes;
    if (no_memory) return nullptr;
    return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
  };
  g_boxes = {};
  const horvex::TableFrame built =
      horvex::BuildTableFrame(frame, address, nrobytes ? table : nullptr, nrobytes, allocate);
  Require(asked == size_t{nrobytes} + 1, "the working copy holds the table and one fill byte");

  if (no_memory) {
    char text[96];
    std::snprintf(text, sizeof text, "Sem memoria para alocacao de buffer de dados\r\nnrobytes = %u",
                  unsigned{nrobytes});
    Require(built.code == -1, "no working copy gives -1");
    Require(g_boxes.shown == 1 && g_boxes.text == text && g_boxes.caption == "Erro em Transmite Tabela" &&
                g_boxes.style == (platform::MB_SYSTEMMODAL | platform::MB_ICONHAND),
            "the no-memory box");
    Require(std::equal(before.begin() + 6, before.end(), block.get() + 6),
            "no frame is built without a working copy");
    return 0;
  }
  Require(g_boxes.shown == 0, "no box when the copy was had");

  const std::vector<uint8_t> payload = ExpectedPayload(table, nrobytes, previous);
  const size_t n = payload.size();
  const size_t dles = static_cast<size_t>(std::count(payload.begin(), payload.end(), 0x10));
  const size_t expected_size = 17 + n + dles;
  if (expected_size > kFrame) {
    Require(built.code == HORVEX_TABLE_TOO_BIG, "a frame that does not fit is refused");
    Require(std::equal(before.begin(), before.end(), block.get()), "a refused frame leaves the buffer alone");
    return 0;
  }

  Require(built.code == 0, "a frame that fits is built");
  Require(built.size == expected_size, "frame size 17 + n + doubled DLEs");
  const uint8_t* f = block.get();
  constexpr size_t kTo = wire::kDestinationOffset, kFrom = wire::kSourceOffset, kLength = wire::kLengthOffset,
                   kData = wire::kDataOffset;
  Require(f[0] == 0x10 && f[1] == 0x02 && f[kTo] == (address >> 8) && f[kTo + 1] == (address & 0xFF) &&
              f[kFrom] == 0x00 && f[kFrom + 1] == 0x01 && f[wire::kCommandOffset] == 31,
          "header: DLE STX, clock, host, command 31");
  Require(size_t{f[kLength]} * 256 + f[kLength + 1] == n + 5, "length field counts n + 5, each DLE once");
  Require(built.data_length == n + 5 + dles, "data as written counts doubled DLEs");
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03zu", n);
  Require(std::memcmp(f + kData, digits, 3) == 0 && f[kData + 3] == 0x00, "size characters, then 00");

  // The data as a clock reads them: a DLE pair is one byte.
  std::vector<uint8_t> read_back;
  size_t i = kData + 4;
  while (read_back.size() < n) {
    Require(i < built.size - 4, "the payload lies before the trailer");
    if (f[i] == 0x10) {
      Require(f[i + 1] == 0x10, "every DLE of the payload doubled");
      ++i;
    }
    read_back.push_back(f[i++]);
  }
  Require(read_back == payload, "the payload read back is the table, packed when asked");
  Require(i == built.size - 4 && f[i] == 0x00 && f[i + 1] == 0x10 && f[i + 2] == 0x03,
          "00, DLE ETX right after the payload");
  unsigned sum = 0;
  for (size_t k = 0; k + 1 < built.size; ++k) sum += f[k];
  Require(f[built.size - 1] == static_cast<uint8_t>(255 - sum % 256), "checksum over the bytes as sent");
  Require(std::equal(before.begin() + static_cast<long>(built.size), before.end(),
                     block.get() + built.size),
          "nothing written behind the frame");
  return 0;
}
