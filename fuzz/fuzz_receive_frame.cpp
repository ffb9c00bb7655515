// SPDX-License-Identifier: MIT
// Drives the staged receiver with any line: which reads time out comes from a
// bit stream in the input, the bytes that do come from the rest. Whatever the
// line, the stored form must hold its invariants, and an accepted frame must
// pass checks redone here without the receiver's help. The same data then go
// through the encoder and back through the receiver.
//
// Input: source high, source low, flags, n, n bytes of time-out bits (1 = the
// read times out; reads past the bits do not), then the line bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/frame.h"
#include "wire/frame_layout.h"

namespace {

using wire::ReceiveOutcome;
using wire::ReceiveStage;

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

uint8_t Sum(const uint8_t* bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

int StageRank(ReceiveStage s) { return static_cast<int>(s); }

uint32_t TimeoutOf(ReceiveStage stage, uint32_t header_timeout_ms) {
  switch (stage) {
    case ReceiveStage::Header: return header_timeout_ms;
    case ReceiveStage::HeaderCompletion: return 10;
    case ReceiveStage::Data: return 50;
    case ReceiveStage::Checksum: return 50;
    default: return 0;  // no read belongs to the other stages
  }
}

struct Outcome {
  wire::ReceiveReport report;
  std::vector<uint8_t> block;  // the 4096-byte buffer followed by guard bytes
};

// Runs one reception of `line` with the given time-out bits and checks every
// invariant that holds whatever came.
Outcome ReceiveChecked(uint16_t expected_source, uint32_t header_timeout_ms,
                       std::span<const uint8_t> timeout_bits, std::span<const uint8_t> line) {
  Outcome o;
  o.block.assign(wire::kFrameBufferSize + kGuard, kGuardByte);
  size_t read_index = 0, line_index = 0;
  int last_read_rank = -1;
  size_t reads = 0;
  wire::ReadByte read = [&](uint8_t& byte, uint32_t timeout_ms, ReceiveStage stage) {
    Require(timeout_ms == TimeoutOf(stage, header_timeout_ms) && timeout_ms != 0,
            "read with the time-out of its stage");
    Require(StageRank(stage) >= last_read_rank, "reads go forward through the stages");
    last_read_rank = StageRank(stage);
    ++reads;
    const size_t i = read_index++;
    if (i / 8 < timeout_bits.size() && (timeout_bits[i / 8] >> (i % 8)) & 1) return false;
    if (line_index >= line.size()) return false;
    byte = line[line_index++];
    return true;
  };
  std::vector<ReceiveStage> stages;
  wire::StageHook hook = [&](ReceiveStage s) { stages.push_back(s); };

  std::span<uint8_t, wire::kFrameBufferSize> buffer(o.block.data(), wire::kFrameBufferSize);
  o.report = wire::ReceiveFrame(expected_source, header_timeout_ms, read, buffer, hook);
  const wire::ReceiveReport& r = o.report;

  Require(std::all_of(o.block.begin() + wire::kFrameBufferSize, o.block.end(),
                      [](uint8_t b) { return b == kGuardByte; }),
          "nothing written past the buffer");
  Require(o.block[0] == 0x10 && o.block[1] == 0x02 && o.block[2] == 0x00 && o.block[3] == 0x01,
          "stored frame begins 10 02 00 01");
  Require(r.counted_reads >= 0 && r.counted_reads <= wire::kMaxCountedReads + 2,
          "counted reads within the cut-off");
  Require(reads <= 5 + 5 + 2 * static_cast<size_t>(wire::kMaxCountedReads + 2) + 1,
          "read count bounded");
  for (size_t i = 1; i < stages.size(); ++i) {
    Require(StageRank(stages[i]) == StageRank(stages[i - 1]) + 1, "stages entered in order");
  }
  Require(!stages.empty() && stages.front() == ReceiveStage::Header, "reception opens at Header");

  const bool found_end = r.outcome == ReceiveOutcome::NoChecksum ||
                         r.outcome == ReceiveOutcome::BadFrame ||
                         r.outcome == ReceiveOutcome::Accepted;
  Require(r.too_long == false || r.outcome == ReceiveOutcome::NoEnd, "too long only as no end");
  Require((r.alignment == wire::Realignment::None) == (r.outcome == ReceiveOutcome::NoHeader),
          "alignment set once realigned");
  Require(static_cast<int>(r.alignment) >= static_cast<int>(wire::Realignment::None) &&
              static_cast<int>(r.alignment) <= static_cast<int>(wire::Realignment::HeaderAsRead),
          "alignment one of the named ones");
  if (found_end) {
    const size_t c = r.checksum_offset;
    constexpr size_t kNoData = wire::kShortFrameChecksumOffset;
    Require(c >= kNoData && c < wire::kFrameBufferSize, "checksum inside the buffer");
    Require(r.data_stored == c - kNoData, "m = c - 11");
    Require(o.block[c - 2] == 0x10 && o.block[c - 1] == 0x03, "10 03 before the checksum");
    Require(r.counted_reads <= wire::kMaxCountedReads, "end found within 299 counted reads");
    Require(r.data_stored <= 2 * static_cast<size_t>(wire::kMaxCountedReads),
            "at most two stored bytes per counted read");
  }
  if (r.outcome == ReceiveOutcome::NoChecksum) {
    Require(stages.back() == ReceiveStage::ChecksumDone, "ChecksumDone after a missing checksum");
  }
  if (r.outcome == ReceiveOutcome::BadFrame || r.outcome == ReceiveOutcome::Accepted) {
    const size_t c = r.checksum_offset;
    const bool checksum_ok = static_cast<uint8_t>(Sum(o.block.data(), c) + o.block[c]) == 0xFF;
    constexpr size_t kSource = wire::kSourceOffset, kLength = wire::kLengthOffset;
    const bool source_ok = o.block[kSource] == (expected_source >> 8) &&
                           o.block[kSource + 1] == (expected_source & 0xFF);
    const size_t length = size_t{o.block[kLength]} * 256 + o.block[kLength + 1];
    const bool length_ok = length == r.data_stored;
    Require(r.bad_checksum == !checksum_ok, "checksum verdict");
    Require(r.bad_source == !source_ok, "source verdict");
    Require(r.bad_length == !length_ok, "length verdict");
    Require((r.outcome == ReceiveOutcome::Accepted) == (checksum_ok && source_ok && length_ok),
            "accepted exactly when all three checks pass");
    Require(std::find(stages.begin(), stages.end(), ReceiveStage::ChecksumDone) != stages.end(),
            "ChecksumDone after the checksum came");
  } else {
    Require(!r.bad_checksum && !r.bad_source && !r.bad_length, "no check verdicts without checks");
  }
  return o;
}

// Encodes data into an `out` of the given size, then receives the frame as
// the host would (destination and source 00 01).
void RoundTrip(std::span<const uint8_t> data, size_t out_size) {
  size_t dles = 0;
  for (uint8_t b : data) dles += b == 0x10;
  const size_t expected_size = wire::kFrameOverhead + data.size() + dles;

  std::vector<uint8_t> out(out_size + kGuard, kGuardByte);
  const size_t n = wire::EncodeFrame(0x0001, 0x21, data, std::span(out.data(), out_size));
  Require(std::all_of(out.begin() + static_cast<long>(out_size), out.end(),
                      [](uint8_t b) { return b == kGuardByte; }),
          "encoder stays inside out");
  Require(n == (expected_size <= out_size ? expected_size : 0), "encoder size or refusal");
  if (n == 0) return;

  const Outcome o = ReceiveChecked(0x0001, 20, {}, std::span(out.data(), n));
  const wire::ReceiveReport& r = o.report;
  if (data.size() > static_cast<size_t>(wire::kMaxCountedReads) - 1) {
    Require(r.outcome == ReceiveOutcome::NoEnd && r.too_long, "long data refused as too long");
    return;
  }
  Require(r.alignment == wire::Realignment::WholeStart, "a whole frame realigns by its whole start");
  // The sender sums each doubled DLE twice, the receiver once: the two agree
  // only when the extra DLEs add up to a multiple of 256.
  const bool sums_agree = (dles * 0x10) % 256 == 0;
  Require(r.outcome == (sums_agree ? ReceiveOutcome::Accepted : ReceiveOutcome::BadFrame),
          "round trip outcome");
  Require(r.bad_checksum == !sums_agree && !r.bad_source && !r.bad_length, "round trip checks");
  Require(r.data_stored == data.size() &&
              std::equal(data.begin(), data.end(), o.block.begin() + wire::kDataOffset),
          "round trip keeps the data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 4) return 0;
  const uint16_t expected_source = static_cast<uint16_t>(input[0] << 8 | input[1]);
  const uint8_t flags = input[2];
  const size_t bit_bytes = std::min<size_t>(input[3], size - 4);
  const std::span<const uint8_t> bits(input + 4, bit_bytes);
  const std::span<const uint8_t> line(input + 4 + bit_bytes, size - 4 - bit_bytes);

  const uint32_t header_timeout_ms = (flags & 1) ? 2000 : 20;
  ReceiveChecked(expected_source, header_timeout_ms, bits, line);

  // The out size comes from the flags so that refusals near the end of out
  // are reached as well as the full buffer.
  const size_t out_size =
      (flags & 2) ? wire::kFrameBufferSize : wire::kFrameOverhead + line.size() + (flags >> 2);
  RoundTrip(line.first(std::min(line.size(), wire::kFrameBufferSize)), out_size);
  return 0;
}
