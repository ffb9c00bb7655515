// SPDX-License-Identifier: MIT
#include "horvex/commands.h"


#include "horvex/transaction.h"

namespace horvex {
namespace {

void PutTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Appends to a record slot without ever passing its end.
class RecordWriter {
 public:
  explicit RecordWriter(char* slot) : slot_(slot) {}
  void text(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void digits(unsigned value, int width) {
    char buffer[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) buffer[i] = static_cast<char>('0' + value % 10);
    for (int i = 0; i < width; ++i) put(buffer[i]);
  }
  void end() { slot_[length_] = '\0'; }

 private:
  void put(char c) {
    if (length_ < kPunchRecordSize) slot_[length_++] = c;
  }
  char* slot_;
  size_t length_ = 0;
};

}  // namespace

size_t BuildCommandFrame(FrameBuffer frame, uint16_t address, uint16_t command) {
  const uint8_t data[2] = {0, 0};
  return wire::EncodeFrame(address, static_cast<uint8_t>(command & 0xFF), data, frame);
}

int32_t PunchDecoder::decode(ConstFrameBuffer reply, char* text) {
  PunchContext& c = context_;
  bool code_pending = false;
  size_t out = 0;
  size_t at = kPunchListOffset;
  for (int words = 0; words < kMaxPunchWords; ++words, at += 2) {
    const uint8_t b = reply[at];
    const uint8_t v = reply[at + 1];
    if (b == 0 && v == 0) return kPunchListEnded;
    if (b < 0x80) {
      const unsigned number = (b & 0x1Fu) * 256 + v;
      if (number == 0) return 0;
      c.minute = static_cast<uint8_t>(c.minute + (b >> 5));
      if (c.minute > 59) {
        c.minute = static_cast<uint8_t>(c.minute - 60);
        ++c.hour;
      }
      if (c.hour >= 24) c.hour = 0;
      RecordWriter record(text + out);
      record.text("+");
      record.text(code_pending ? c.code : "00");
      code_pending = false;
      record.text(c.date);
      record.text(c.year);
      record.digits(c.hour, 2);
      record.digits(c.minute, 2);
      record.digits(number, 4);
      record.text(",\r\n");
      record.end();
      out += kPunchRecordSize;
      text[out] = '\0';
    } else if (b >= 0xC0 && b <= 0xC7) {
      PutTwoDigits(c.code, v % 100u);
      c.code[2] = '\0';
      code_pending = true;
    } else if (b >= 0xC8 && b <= 0xCF) {
      c.hour = static_cast<uint8_t>((b & 0x07) * 4 + (v >> 6));
      c.minute = static_cast<uint8_t>(v & 0x3F);
    } else if (b >= 0xD0 && b <= 0xD7) {
      PutTwoDigits(c.date, v & 0x1Fu);
      PutTwoDigits(c.date + 2, (b & 0x01u) * 8 + (v >> 5));
      c.date[4] = '\0';
    } else if (b >= 0xD8 && b <= 0xDF) {
      const unsigned y = (v & 0x7Fu) % 100;
      PutTwoDigits(c.year, y > 40 ? 19 : 20);
      PutTwoDigits(c.year + 2, y);
      c.year[4] = '\0';
    }
  }
  return 0;
}

PunchDecoder& ProcessPunchDecoder() {
  static PunchDecoder decoder;
  return decoder;
}

bool FormatClockNumber(ConstFrameBuffer reply, char* text) {
  // Only six digit values make a number: a short reply, or one with a sign,
  // a space or any other byte, would otherwise be read as far as it goes and
  // reported as a number the clock never gave.
  const wire::FrameView frame(std::span<const uint8_t>(reply.data(), reply.size()));
  const std::span<const uint8_t> digits = frame.data();
  if (frame.length() != kClockNumberDigits || digits.size() != kClockNumberDigits) return false;
  for (uint8_t d : digits)
    if (d > 9) return false;
  for (size_t i = 0; i < kClockNumberDigits; ++i) text[i] = static_cast<char>('0' + digits[i]);
  text[kClockNumberDigits] = '\0';
  return true;
}

int32_t InterpretReply(uint16_t command, FrameBuffer reply, char* text, PunchDecoder& decoder) {
  if (command == kNumberCommand) return FormatClockNumber(reply, text) ? HORVEX_OK : HORVEX_BAD_FRAME;
  return decoder.decode(reply, text);
}

int32_t TransmiteComando(uint16_t address, uint16_t command) {
  ClockBuffers& buffers = ProcessClockBuffers();
  BuildCommandFrame(buffers.tx_frame, address, command);
  buffers.tx_data_length = 2;
  return ClockTransaction(address);
}

int32_t RecebeDados(uint16_t address, uint16_t command, char* text) {
  if (text == nullptr) return HORVEX_BAD_ARGUMENT;
  if (int32_t code = TransmiteComando(address, command); code != HORVEX_OK) return code;
  return InterpretReply(command, ProcessClockBuffers().reply, text, ProcessPunchDecoder());
}

}  // namespace horvex
