// SPDX-License-Identifier: MIT
// Bare commands to a clock and the two kinds of reply the host gets back as
// text: the clock's six-digit number (command 10) and its punch records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/commands.h"
#include "wire/frame.h"
#include "wire/frame_layout.h"

namespace horvex {

using FrameBuffer = std::span<uint8_t, wire::kFrameBufferSize>;
using ConstFrameBuffer = std::span<const uint8_t, wire::kFrameBufferSize>;

inline constexpr uint16_t kNumberCommand = wire::command::kClockNumber;
inline constexpr size_t kPunchListOffset = wire::kDataOffset + 21;  // data byte 21 of the stored reply
// The clock's number: its first data bytes, one decimal digit each.
inline constexpr size_t kClockNumberDigits = 6;
inline constexpr int kMaxPunchWords = 125;
inline constexpr size_t kPunchRecordSize = 22;
// 125 records and the NUL.
inline constexpr size_t kPunchTextSize = kMaxPunchWords * kPunchRecordSize + 1;
inline constexpr int32_t kPunchListEnded = 2;

// The 14-byte command frame (two zero data bytes); returns its size.
size_t BuildCommandFrame(FrameBuffer frame, uint16_t address, uint16_t command);

// What the punch list leaves behind for the next one: date, year, time and
// the last code. Lives as long as the decoder.
struct PunchContext {
  char code[3] = {};  // always two digits: a code of 100 or more keeps its last two
  char date[5] = {};  // day then month
  char year[5] = {};
  uint8_t hour = 0;
  uint8_t minute = 0;
};

class PunchDecoder {
 public:
  // Decodes the list of reply into 22-character records in text (which must
  // hold kPunchTextSize bytes). kPunchListEnded when an end word closed the
  // list, 0 when a record numbered 0 or the word limit stopped it.
  int32_t decode(ConstFrameBuffer reply, char* text);
  const PunchContext& context() const { return context_; }

 private:
  PunchContext context_;
};

// The library's decoder: its context is never reset while we are loaded.
PunchDecoder& ProcessPunchDecoder();

// Command 10: a reply whose data are exactly kClockNumberDigits values 0..9
// gives them as digits and a zero (7 bytes) in text; any other reply is
// refused (false) and text is left as it was.
bool FormatClockNumber(ConstFrameBuffer reply, char* text);

// What RecebeDados hands back after an accepted reply: only the whole value
// 10 selects the number, and a number reply that is not six digits is
// HORVEX_BAD_FRAME.
int32_t InterpretReply(uint16_t command, FrameBuffer reply, char* text, PunchDecoder& decoder);

int32_t TransmiteComando(uint16_t address, uint16_t command);
// HORVEX_BAD_ARGUMENT without sending anything when text is null.
int32_t RecebeDados(uint16_t address, uint16_t command, char* text);

}  // namespace horvex
