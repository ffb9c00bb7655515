// SPDX-License-Identifier: MIT
// Where each field of a frame lies, for every unit that builds or reads one.
// The header sits at the same offsets in the line form (as sent, DLEs of the
// data doubled) and in the receiver's stored form (data undoubled, the
// destination always the host): DLE STX, destination, source, command,
// length, then the data, DLE ETX and the checksum.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wire {

// Two-byte fields are high byte first.
inline constexpr size_t kDestinationOffset = 2;
inline constexpr size_t kSourceOffset = 4;
inline constexpr size_t kCommandOffset = 6;
inline constexpr size_t kLengthOffset = 7;
inline constexpr size_t kDataOffset = 9;
// What the receiver reads as the header: source, command, length.
inline constexpr size_t kHeaderOffset = kSourceOffset;
inline constexpr size_t kHeaderSize = kDataOffset - kHeaderOffset;
// DLE ETX and the checksum behind the data.
inline constexpr size_t kFrameTailSize = 3;
// Every frame is this many bytes besides its data (as placed, DLEs doubled).
inline constexpr size_t kFrameOverhead = kDataOffset + kFrameTailSize;
// A frame without data: poll, ACK, NACK. Its checksum is its last byte.
inline constexpr size_t kShortFrameSize = kFrameOverhead;
inline constexpr size_t kShortFrameChecksumOffset = kShortFrameSize - 1;
// The most data a terminal's answer may hold in the stored form. The
// receiver finds DLE ETX within one counted read more than this, but a DLE
// followed by an ordinary byte stores two bytes for one read, so an answer
// can be stored longer; the network driver refuses those.
inline constexpr size_t kMaxAnswerData = 298;

// A read-only look at a frame held in a buffer, line or stored form. A field
// that lies past the end of the bytes reads as zero, so a cut frame is never
// read beyond what is there.
class FrameView {
 public:
  explicit FrameView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Whether destination, source, command and length are all there.
  bool has_header() const { return bytes_.size() >= kDataOffset; }
  uint16_t destination() const { return word(kDestinationOffset); }
  uint16_t source() const { return word(kSourceOffset); }
  uint8_t command() const { return byte(kCommandOffset); }
  uint16_t length() const { return word(kLengthOffset); }
  // The data by the length field, as far as the bytes reach.
  std::span<const uint8_t> data() const {
    if (bytes_.size() <= kDataOffset) return {};
    return bytes_.subspan(kDataOffset).first(std::min<size_t>(length(), bytes_.size() - kDataOffset));
  }

 private:
  uint8_t byte(size_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
  uint16_t word(size_t at) const { return static_cast<uint16_t>(byte(at) << 8 | byte(at + 1)); }
  std::span<const uint8_t> bytes_;
};

}  // namespace wire
