// SPDX-License-Identifier: MIT
// Frames as a device on the far end sees and makes them. The host's own
// encoder always writes itself as the source; a device writes its own address
// there and addresses the host. A device's checksum follows the host
// receiver's rule (over the frame with its data undoubled), which is the only
// form the host accepts when the data hold a DLE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Where the fields of a frame stand on the line, counted from its DLE STX:
// each field is big-endian, two bytes but the command's one.
inline constexpr size_t kDestinationAt = 2;
inline constexpr size_t kSourceAt = 4;
inline constexpr size_t kCommandAt = 6;
inline constexpr size_t kLengthAt = 7;
inline constexpr size_t kDataAt = 9;  // DLE STX and the header
// A frame without data: DLE STX, the header, DLE ETX and the checksum.
inline constexpr size_t kShortFrameSize = 12;
// The most data an answer may carry for the host to take it.
inline constexpr size_t kMaxAnswerData = 298;
// The host's address, the source of each of its frames.
inline constexpr uint16_t kHostAddress = 0x0001;

struct HostFrame {
  uint16_t destination = 0;
  uint16_t source = 0;
  uint8_t command = 0;
  uint16_t length = 0;  // as the length field says
  std::vector<uint8_t> data;  // undoubled
  bool checksum_ok = false;   // the sender's rule: over the bytes as they came
};

// A device's frame to the host, ready for the line.
std::vector<uint8_t> encode_device_frame(uint16_t source, uint8_t command,
                                         std::span<const uint8_t> data);

// Incremental parser of the host's frames: feed bytes as they come; a complete
// frame is returned once its checksum byte is in. Bytes before DLE STX are
// skipped; a frame claiming more data than max_data is dropped.
class HostFrameParser {
 public:
  explicit HostFrameParser(size_t max_data = 4096) : max_data_(max_data) {}
  std::optional<HostFrame> feed(uint8_t byte);
  void reset();
  // Whether byte, fed next, is the DLE that a frame begins with as far as
  // the parser can tell (a DLE before STX, or a later one of several).
  bool opens_frame(uint8_t byte) const;

 private:
  enum class State { Dle, Stx, Header, Data, DataDle, Checksum };
  State state_ = State::Dle;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> data_;
  size_t max_data_;
};

}  // namespace sim
