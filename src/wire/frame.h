// SPDX-License-Identifier: MIT
// The line protocol shared by both libraries: DLE STX, destination, source
// (the host is 0x0001), command, data length, data with every DLE doubled,
// DLE ETX, checksum. This unit knows nothing of ports: the staged receiver
// pulls bytes through the caller's one-byte read and reports how far it got,
// so each caller applies its own line handling (RTS, time-outs, logging).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "wire/frame_layout.h"

namespace wire {

inline constexpr uint8_t DLE = 0x10, STX = 0x02, ETX = 0x03;
inline constexpr uint16_t kHostAddress = 0x0001;
inline constexpr size_t kFrameBufferSize = 4096;
inline constexpr uint32_t kHeaderCompletionTimeoutMs = 10;
inline constexpr uint32_t kDataTimeoutMs = 50;
inline constexpr uint32_t kChecksumTimeoutMs = 50;
// DLE ETX must come within this many counted data reads: the longest
// answer's data and the DLE of DLE ETX.
inline constexpr int kMaxCountedReads = static_cast<int>(kMaxAnswerData) + 1;

// 255 minus the 8-bit sum; 255 for a count of zero or less.
uint8_t FrameChecksum(const uint8_t* bytes, int count);

// Encodes into out; returns the frame's size, or 0 when the frame would not
// fit out (nothing is then written past out's end).
size_t EncodeFrame(uint16_t destination, uint8_t command, std::span<const uint8_t> data,
                   std::span<uint8_t> out);

enum class ReceiveOutcome { NoHeader, ShortHeader, NoEnd, NoChecksum, BadFrame, Accepted };

enum class ReceiveStage {
  Header,            // the first five bytes, with the caller's header time-out
  Realign,           // finding where the header begins among them (Realignment)
  HeaderCompletion,  // the missing header bytes, 10 ms each
  Data,              // up to DLE ETX, 50 ms each
  Checksum,          // the checksum byte, 50 ms
  ChecksumDone,      // right after the checksum read, whether a byte came or not
  Checks,            // checksum, source address, length
};

// Asks for one byte with a time-out in ms; true when one came. The stage lets
// the caller set its per-stage port state.
using ReadByte = std::function<bool(uint8_t& byte, uint32_t timeout_ms, ReceiveStage stage)>;
// Called when the receiver enters a stage (and at ChecksumDone), the header
// completion included when the first five bytes were the header, where that
// stage reads nothing.
using StageHook = std::function<void(ReceiveStage stage)>;
// Told, once the header is in and comes from the expected source, how many
// more reads the receiver will make at the least if every byte comes: the
// data by the length field, DLE ETX and the checksum. A port may wait out
// their line time at once instead of waking for every few bytes.
using ExpectHook = std::function<void(size_t reads)>;

// What the first five bytes read (b0..b4) were taken for, tried in this
// order. They stand where source, command and length go; a line that dropped
// or added bytes brings part of the frame's start (DLE STX and the host's
// address 00 01) among them instead, and the header bytes found behind it are
// kept while the rest of the header is read.
enum class Realignment {
  None,                 // not looked at: no header came
  StartStillAhead,      // b2..b4 STX 00 01: the header is all still to come
  WholeStart,           // b2 b3 00 01: DLE STX 00 01, then one header byte
  StartWithoutDle,      // b2 01: STX 00 01 with the DLE lost, then two header bytes
  AddressWithoutStart,  // b1 01: 00 01 with DLE STX lost, then three header bytes
  OneByteBeforeHeader,  // b0 01, or b1 the expected source's high byte: one
                        // byte, then four header bytes
  HeaderAsRead,         // none of the above: the five bytes are the header
};

struct ReceiveReport {
  ReceiveOutcome outcome = ReceiveOutcome::NoHeader;
  ReceiveStage last_stage = ReceiveStage::Header;  // the stage that ended the reception
  Realignment alignment = Realignment::None;  // what the first five bytes were taken for
  bool too_long = false;          // NoEnd because DLE ETX did not come in time
  bool bad_checksum = false, bad_source = false, bad_length = false;  // BadFrame detail
  size_t checksum_offset = 0;     // c: where the checksum byte lies (set once DLE ETX was found)
  size_t data_stored = 0;         // m: data bytes stored (c - 11 once DLE ETX was found)
  int counted_reads = 0;
  int own_frames_passed = 0;      // the host's own frames read back and passed over before it
};

// What a frame the host itself sent is taken for when it is read back (an
// adapter that hears the host, a loopback plug): an answer, to be refused as
// one from the wrong station, or nothing, passed over before the answer.
enum class OwnFrames { TakeAsAnswer, PassOver };

// Receives one frame into buffer (4096 bytes) in the stored form: 10 02 00 01,
// source, command, length, undoubled data, 10 03, checksum as received.
// byte_time_us: the line time of one byte (0: 57600 baud), which bounds how
// long the host's own frames may be read while they are passed over: each
// within the line time of what its length field lets it hold, and all of
// them within that of the bytes a reception may pass over, with a data
// time-out to spare; past that the reception ends as NoEnd (too_long).
ReceiveReport ReceiveFrame(uint16_t expected_source, uint32_t header_timeout_ms,
                           const ReadByte& read, std::span<uint8_t, kFrameBufferSize> buffer,
                           const StageHook& on_stage = {}, const ExpectHook& on_expect = {},
                           OwnFrames own_frames = OwnFrames::TakeAsAnswer, uint32_t byte_time_us = 0);

}  // namespace wire
