// SPDX-License-Identifier: MIT
#include "sim/device_frame.h"

#include "wire/frame.h"

namespace sim {

// Builds the frames a device sends and parses the host's frames one byte at a time. The parser
// keeps the bytes as they came in raw_, for header fields and checksum, and the undoubled data in
// data_; feed() fills both until the checksum byte hands out a frame and resets them.
// opens_frame() looks at the state before a byte is taken, so ask it before feeding that byte.
std::vector<uint8_t> encode_device_frame(uint16_t source, uint8_t command,
                                         std::span<const uint8_t> data) {
  const uint16_t n = static_cast<uint16_t>(data.size());
  std::vector<uint8_t> stored = {wire::DLE, wire::STX,
                                 static_cast<uint8_t>(kHostAddress >> 8), static_cast<uint8_t>(kHostAddress),
                                 static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source),
                                 command, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::vector<uint8_t> line = stored;
  for (uint8_t b : data) {
    stored.push_back(b);
    line.push_back(b);
    // Only the line copy doubles a DLE: data 41 DLE goes out as 41 DLE DLE, while the length says
    // 2 and the checksum sees one DLE.
    if (b == wire::DLE) line.push_back(wire::DLE);
  }
  for (uint8_t b : {wire::DLE, wire::ETX}) {
    stored.push_back(b);
    line.push_back(b);
  }
  line.push_back(wire::FrameChecksum(stored.data(), static_cast<int>(stored.size())));
  return line;
}

bool HostFrameParser::opens_frame(uint8_t byte) const {
  return byte == wire::DLE && (state_ == State::Dle || state_ == State::Stx);
}

namespace {

uint16_t word_at(const std::vector<uint8_t>& raw, size_t at) {
  return static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]);
}

}  // namespace

void HostFrameParser::reset() {
  state_ = State::Dle;
  raw_.clear();
  data_.clear();
}

std::optional<HostFrame> HostFrameParser::feed(uint8_t byte) {
  switch (state_) {
    case State::Dle:
      if (byte == wire::DLE) {
        raw_.assign(1, byte);
        state_ = State::Stx;
      }
      return std::nullopt;
    case State::Stx:
      if (byte == wire::STX) {
        raw_.push_back(byte);
        state_ = State::Header;
      } else if (byte != wire::DLE) {
        // Another DLE keeps this state, so DLE DLE STX still opens a frame.
        reset();
      }
      return std::nullopt;
    case State::Header:
      raw_.push_back(byte);
      // Header bytes are taken by position, so a DLE among them has no special meaning.
      if (raw_.size() == kDataAt) {
        const size_t claimed = word_at(raw_, kLengthAt);
        if (claimed > max_data_) {
          reset();
          return std::nullopt;
        }
        data_.clear();
        state_ = State::Data;
      }
      return std::nullopt;
    case State::Data:
      raw_.push_back(byte);
      if (byte == wire::DLE) {
        state_ = State::DataDle;
      } else {
        data_.push_back(byte);
        // Data end at DLE ETX, not at the claimed length, so the running size needs its own limit.
        if (data_.size() > max_data_) reset();
      }
      return std::nullopt;
    case State::DataDle:
      raw_.push_back(byte);
      if (byte == wire::ETX) {
        state_ = State::Checksum;
      } else {
        // A doubled DLE is one data byte; anything else is kept as it came.
        data_.push_back(wire::DLE);
        if (byte != wire::DLE) data_.push_back(byte);
        state_ = State::Data;
      }
      return std::nullopt;
    case State::Checksum: {
      HostFrame f;
      f.destination = word_at(raw_, kDestinationAt);
      f.source = word_at(raw_, kSourceAt);
      f.command = raw_[kCommandAt];
      f.length = word_at(raw_, kLengthAt);
      f.data = std::move(data_);
      // The checksum byte itself was never added to raw_, and the comparison must come before
      // reset() empties it.
      f.checksum_ok = wire::FrameChecksum(raw_.data(), static_cast<int>(raw_.size())) == byte;
      reset();
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace sim
