// SPDX-License-Identifier: MIT
// Feeds the clock library's reply decoding any replies, one after another
// with one decoder, as a host downloading in pages does. Each reply goes
// into a whole stored-reply buffer; the text buffer is exactly as large as
// the library asks (2751 bytes for records, 7 for the number) and sits in its
// own heap block, so a write past it is caught. The text written, the result
// and the context left behind must match a decoder worked out here from the
// word table alone.
//
// Input: chunks of [h][2 * (h & 0x3F) + 2 bytes]. h bit 7: command 10 (the
// number reply) instead of a punch list; bit 6: the reply's bytes behind the
// chunk are zeros instead of the chunk repeated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "horvex.h"
#include "horvex/commands.h"
#include "wire/frame_layout.h"

// The clock library calls the network engine around its port; nothing here
// opens a port, so these are never reached.
extern "C" int32_t StartCom(void) { std::abort(); }
extern "C" int32_t EndCom(void) { std::abort(); }

namespace {

constexpr size_t kListAt = wire::kDataOffset + 21;  // data byte 21 of the stored reply
constexpr size_t kText = 2751;     // 125 records of 22 and the NUL
constexpr size_t kRecord = 22;
constexpr size_t kNumberText = 7;
constexpr char kGuard = '\x7F';

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string TwoDigits(unsigned v) {
  char s[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return s;
}

// The decoder as the word table describes it, writing into its own copy of
// the caller's text.
struct Model {
  std::string code, date, year;
  unsigned hour = 0, minute = 0;

  int decode(const uint8_t* reply, char* text) {
    bool marked = false;
    size_t out = 0;
    for (int word = 0; word < 125; ++word) {
      const uint8_t b = reply[kListAt + 2 * word], v = reply[kListAt + 2 * word + 1];
      if (b == 0 && v == 0) return 2;
      if (b <= 0x7F) {
        const unsigned number = (b & 0x1Fu) * 256 + v;
        if (number == 0) return 0;
        minute += b >> 5;
        if (minute > 59) {
          minute -= 60;
          hour += 1;
        }
        if (hour >= 24) hour = 0;
        char record[64];
        const int n = std::snprintf(record, sizeof record, "+%s%s%s%02u%02u%04u,\r\n",
                                    marked ? code.c_str() : "00", date.c_str(), year.c_str(), hour,
                                    minute, number);
        marked = false;
        std::memcpy(text + out, record, static_cast<size_t>(n) + 1);
        out += kRecord;
        text[out] = '\0';
      } else if (b >= 0xC0 && b <= 0xC7) {
        code = TwoDigits(v % 100);  // the library's choice for codes of 100 and more
        marked = true;
      } else if (b >= 0xC8 && b <= 0xCF) {
        hour = (b & 0x07u) * 4 + (v >> 6);
        minute = v & 0x3Fu;
      } else if (b >= 0xD0 && b <= 0xD7) {
        date = TwoDigits(v & 0x1Fu) + TwoDigits((b & 0x01u) * 8 + (v >> 5));
      } else if (b >= 0xD8 && b <= 0xDF) {
        const unsigned y = (v & 0x7Fu) % 100;
        year = (y > 40 ? "19" : "20") + TwoDigits(y);
      }
    }
    return 0;
  }
};

// strtol's reading of the six characters '0' + byte, then "%06d".
// A clock number is six digit values and nothing else; any other reply is
// refused and leaves the caller's text as it was.
std::optional<std::string> ExpectedNumber(const uint8_t* frame) {
  const unsigned length = (unsigned{frame[7]} << 8) | frame[8];
  if (length != 6) return std::nullopt;
  std::string s;
  for (int i = 0; i < 6; ++i) {
    if (frame[9 + i] > 9) return std::nullopt;
    s.push_back(static_cast<char>('0' + frame[9 + i]));
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  horvex::PunchDecoder decoder;
  Model model;
  std::vector<uint8_t> reply_block(wire::kFrameBufferSize);
  const horvex::FrameBuffer reply(reply_block.data(), wire::kFrameBufferSize);

  size_t at = 0;
  for (int page = 0; page < 16 && at < size; ++page) {
    const uint8_t h = data[at++];
    const size_t want = 2 * static_cast<size_t>(h & 0x3F) + 2;
    const size_t n = want < size - at ? want : size - at;
    const uint8_t* chunk = data + at;
    at += n;

    // The stored reply: its frame bytes, then the chunk from data byte 21
    // (from data byte 0 for the number), then zeros or the chunk again.
    const size_t from = (h & 0x80) ? wire::kDataOffset : kListAt;
    for (size_t i = 0; i < reply.size(); ++i) {
      if (i < from) reply[i] = static_cast<uint8_t>(i * 37);
      else if (i < from + n) reply[i] = chunk[i - from];
      else reply[i] = ((h & 0x40) || n == 0) ? 0 : chunk[(i - from) % n];
    }

    if (h & 0x80) {
      // Half the number replies claim the six bytes a number has, the rest
      // whatever the chunk's size is.
      const size_t claimed = (h & 0x20) ? 6 : n;
      reply[7] = static_cast<uint8_t>(claimed >> 8);
      reply[8] = static_cast<uint8_t>(claimed);
      std::unique_ptr<char[]> text(new char[kNumberText]);
      std::memset(text.get(), kGuard, kNumberText);
      const std::optional<std::string> expected = ExpectedNumber(reply.data());
      const int32_t r = horvex::InterpretReply(horvex::kNumberCommand, reply, text.get(), decoder);
      if (expected) {
        Require(r == 0, "six digit values give 0");
        Require(std::memcmp(text.get(), expected->c_str(), 7) == 0, "the number is the six digits");
      } else {
        Require(r == HORVEX_BAD_FRAME, "any other number reply is a wrong reply");
        for (size_t i = 0; i < kNumberText; ++i) Require(text[i] == kGuard, "a refused number leaves the text alone");
      }
      continue;
    }

    // A command that only shares its low byte with 10 still decodes a list.
    const uint16_t command = static_cast<uint16_t>((h & 1) ? 266 : 0x14);
    std::unique_ptr<char[]> text(new char[kText]);
    std::memset(text.get(), kGuard, kText);
    std::array<char, kText + kRecord> expected;
    expected.fill(kGuard);
    const int model_result = model.decode(reply.data(), expected.data());
    Require(expected[kText] == kGuard, "the model itself stays within 2751 bytes");
    const int32_t r = horvex::InterpretReply(command, reply, text.get(), decoder);

    Require(r == 0 || r == 2, "result 0 or 2");
    Require(r == model_result, "result as the word table gives it");
    Require(std::memcmp(text.get(), expected.data(), kText) == 0, "the text as the word table gives it");
    // Every record starts 22 characters after the one before, with '+'.
    size_t records = 0;
    while (records * kRecord < kText && text[records * kRecord] == '+') ++records;
    for (size_t k = records; k * kRecord < kText; ++k)
      Require(text[k * kRecord] == kGuard || text[k * kRecord] == '\0', "no record out of step");
    if (records > 0) Require(text[records * kRecord] == '\0', "a NUL after the last record");

    const horvex::PunchContext& c = decoder.context();
    Require(model.code == c.code && model.date == c.date && model.year == c.year &&
                model.hour == c.hour && model.minute == c.minute,
            "the context carried to the next page");
  }
  return 0;
}
