// SPDX-License-Identifier: MIT
// Checksum, encoder and staged receiver of the line frame. The receiver
// stores into the caller's fixed buffer through one bounded store, so no line
// can push it past the buffer, however the bytes come.
#include "wire/frame.h"

#include <algorithm>
#include <chrono>

namespace wire {

namespace {

using Clock = std::chrono::steady_clock;

// Counted read at which the data stage gives up without waiting for DLE ETX.
constexpr int kCountedReadCutoff = kMaxCountedReads + 2;
// The host's frames passed over ahead of one answer, and their bytes on the
// line: no more than the host writes between two answers (a download's ACK,
// blocks, end frame and poll), with room to spare, so that a line that goes
// on echoing cannot hold a reception for longer than that takes at the line
// rate (16 KiB: under 3 s). Past them the bytes are read by the rules alone.
constexpr int kMaxOwnFramesPassed = 16;
constexpr size_t kMaxOwnBytesPassed = 4 * kFrameBufferSize;
constexpr uint32_t kDefaultByteTimeUs = 174;  // 10 bits at 57600 baud
constexpr uint8_t kHostHigh = static_cast<uint8_t>(kHostAddress >> 8);
constexpr uint8_t kHostLow = static_cast<uint8_t>(kHostAddress & 0xFF);

// What b0..b4 (read where the header goes) were taken for, with the number of
// header bytes already in place at their end.
struct Alignment {
  Realignment found;
  size_t kept;
};

Alignment Realign(const uint8_t* b, uint16_t expected_source) {
  if (b[2] == STX && b[3] == kHostHigh && b[4] == kHostLow) return {Realignment::StartStillAhead, 0};
  if (b[2] == kHostHigh && b[3] == kHostLow) return {Realignment::WholeStart, 1};
  if (b[2] == kHostLow) return {Realignment::StartWithoutDle, 2};
  if (b[1] == kHostLow) return {Realignment::AddressWithoutStart, 3};
  if (b[0] == kHostLow || b[1] == static_cast<uint8_t>(expected_source >> 8))
    return {Realignment::OneByteBeforeHeader, 4};
  return {Realignment::HeaderAsRead, 5};
}

class Reception {
 public:
  Reception(uint16_t expected_source, uint32_t header_timeout_ms, const ReadByte& read,
            std::span<uint8_t, kFrameBufferSize> buffer, const StageHook& on_stage,
            const ExpectHook& on_expect, OwnFrames own_frames, uint32_t byte_time_us)
      : expected_source_(expected_source),
        header_timeout_ms_(header_timeout_ms),
        read_(read),
        buffer_(buffer),
        on_stage_(on_stage),
        on_expect_(on_expect),
        own_frames_(own_frames),
        byte_time_us_(byte_time_us != 0 ? byte_time_us : kDefaultByteTimeUs) {}

  ReceiveReport run() {
    buffer_[0] = DLE;
    buffer_[1] = STX;
    buffer_[kDestinationOffset] = kHostHigh;
    buffer_[kDestinationOffset + 1] = kHostLow;

    for (;;) {
      enter(ReceiveStage::Header);
      for (size_t i = 0; i < kHeaderSize; ++i) {
        if (!read_into(kHeaderOffset + i, header_timeout_ms_)) return end(ReceiveOutcome::NoHeader);
      }
      enter(ReceiveStage::Realign);
      // An adapter that hears the host gives back the host's own frames
      // ahead of the answer. Taken for the answer they would be refused,
      // and the answer behind them read one pass late, as the answer to a
      // later poll; passed over here, the answer is read in its turn.
      if (own_frames_ != OwnFrames::PassOver || report_.own_frames_passed >= kMaxOwnFramesPassed ||
          own_bytes_passed_ >= kMaxOwnBytesPassed || !StartsOwnFrame(&buffer_[kHeaderOffset]))
        break;
      if (!pass_own_frame()) return report_;
      ++report_.own_frames_passed;
    }

    const Alignment alignment = Realign(&buffer_[kHeaderOffset], expected_source_);
    report_.alignment = alignment.found;
    const size_t dropped = kHeaderSize - alignment.kept;
    for (size_t i = 0; i < alignment.kept; ++i) {
      buffer_[kHeaderOffset + i] = buffer_[kHeaderOffset + dropped + i];
    }

    // Entered even when the five bytes were the header and it reads nothing,
    // so that a caller's stage display passes through every stage of a
    // reception.
    enter(ReceiveStage::HeaderCompletion);
    for (size_t i = alignment.kept; i < kHeaderSize; ++i) {
      if (!read_into(kHeaderOffset + i, kHeaderCompletionTimeoutMs)) {
        return end(ReceiveOutcome::ShortHeader);
      }
    }

    // Only a header from the expected source vouches for its length: any
    // other frame is refused whatever follows, and a port that waited for its
    // claimed length would answer it late. A length beyond what the data
    // stage allows promises no more than the counted reads it is allowed.
    const FrameView stored(buffer_);
    if (stored.source() == expected_source_) {
      expect(std::min<size_t>(stored.length(), kMaxCountedReads) + kFrameTailSize);
    }
    enter(ReceiveStage::Data);
    size_t position = kDataOffset;
    bool end_found = false;
    while (!end_found) {
      const int counted = ++report_.counted_reads;
      const bool came = read_into(position, kDataTimeoutMs);
      if (counted == kCountedReadCutoff) return too_long();
      if (!came) return end(ReceiveOutcome::NoEnd);
      if (buffer_[position] != DLE) {
        ++position;
        continue;
      }
      ++position;
      if (!read_into(position, kDataTimeoutMs)) return end(ReceiveOutcome::NoEnd);
      switch (buffer_[position]) {
        case ETX:
          ++position;
          end_found = true;
          break;
        case DLE:
          break;  // a doubled DLE stays stored once
        default:
          ++position;  // DLE and the byte after it both stay
          break;
      }
    }
    const size_t checksum_offset = position;
    report_.checksum_offset = checksum_offset;
    report_.data_stored = checksum_offset - kDataOffset - 2;  // less the stored DLE ETX
    if (report_.counted_reads > kMaxCountedReads) return too_long();

    enter(ReceiveStage::Checksum);
    const bool checksum_came = read_into(checksum_offset, kChecksumTimeoutMs);
    enter(ReceiveStage::ChecksumDone);
    if (!checksum_came) {
      report_.last_stage = ReceiveStage::Checksum;
      report_.outcome = ReceiveOutcome::NoChecksum;
      return report_;
    }

    enter(ReceiveStage::Checks);
    const size_t m = report_.data_stored;
    report_.bad_checksum =
        FrameChecksum(buffer_.data(), static_cast<int>(checksum_offset)) != buffer_[checksum_offset];
    report_.bad_source = stored.source() != expected_source_;
    report_.bad_length = stored.length() != static_cast<uint16_t>(m);
    const bool bad = report_.bad_checksum || report_.bad_source || report_.bad_length;
    return end(bad ? ReceiveOutcome::BadFrame : ReceiveOutcome::Accepted);
  }

 private:
  // DLE STX, a destination other than the host and the host's high byte:
  // no station but the host starts a frame so. Tested before the
  // realignment rules, which would take such bytes for a damaged answer.
  static bool StartsOwnFrame(const uint8_t* b) {
    return b[0] == DLE && b[1] == STX && !(b[2] == kHostHigh && b[3] == kHostLow) && b[4] == kHostHigh;
  }

  // Reads the rest of a frame that StartsOwnFrame found, up to its DLE ETX
  // and checksum, without storing it. True when it proves to be one the
  // host sent: source 00 01, its length as the field says, the checksum
  // over the bytes as they went on the line. Otherwise the reception ends
  // as a bad frame (or where the bytes stopped), as those bytes would have
  // ended it taken for an answer: the line is damaged, not echoing.
  bool pass_own_frame() {
    // Each byte may take a data time-out, which alone would let a frame
    // that claims 4 KiB and then dribbles hold the reception for minutes.
    // A frame of the host's comes at the line rate: the line time of what
    // its length allows, and of all the host's frames one reception may
    // pass over, bounds it.
    const Clock::time_point now = Clock::now();
    if (own_frames_until_ == Clock::time_point{}) own_frames_until_ = now + line_time(kMaxOwnBytesPassed);
    frame_until_ = now + line_time(kFrameBufferSize);
    uint8_t sum = 0;
    for (size_t i = 0; i < kHeaderSize; ++i) sum = static_cast<uint8_t>(sum + buffer_[kHeaderOffset + i]);
    uint8_t byte = 0;
    own_bytes_passed_ += kHeaderSize;
    auto take = [&](uint32_t timeout_ms) {
      const uint32_t left = ms_left(timeout_ms);
      if (left == 0) {
        report_.too_long = true;
        return false;
      }
      if (!read_(byte, left, stage_)) return false;
      sum = static_cast<uint8_t>(sum + byte);
      ++own_bytes_passed_;
      return true;
    };
    enter(ReceiveStage::HeaderCompletion);
    uint8_t rest[4];  // source low, command, length
    for (uint8_t& b : rest) {
      if (!take(kHeaderCompletionTimeoutMs)) return false_with(ReceiveOutcome::ShortHeader);
      b = byte;
    }
    const size_t length = static_cast<size_t>(rest[2]) << 8 | rest[3];
    // One pass per data byte (a doubled DLE is one), one for DLE ETX; and no
    // host frame outgrows its buffer.
    const size_t most_on_line = std::min(length + 1, kFrameBufferSize);
    // Every data byte a DLE, doubled, and the tail: the most it can take.
    frame_until_ = std::min(frame_until_, Clock::now() + line_time(std::min(2 * length + kFrameTailSize,
                                                                            kFrameBufferSize)));
    enter(ReceiveStage::Data);
    size_t data = 0, on_line = 0;
    for (;;) {
      if (++on_line > most_on_line || !take(kDataTimeoutMs)) return false_with(ReceiveOutcome::NoEnd);
      if (byte != DLE) {
        ++data;
        continue;
      }
      if (!take(kDataTimeoutMs)) return false_with(ReceiveOutcome::NoEnd);
      if (byte == ETX) break;
      ++data;  // a doubled DLE is one data byte; a DLE before anything else is no frame of ours
      if (byte != DLE) return false_with(ReceiveOutcome::BadFrame);
    }
    const uint8_t expected_checksum = static_cast<uint8_t>(0xFF - sum);
    enter(ReceiveStage::Checksum);
    const uint32_t checksum_ms = ms_left(kChecksumTimeoutMs);
    if (checksum_ms == 0) {
      report_.too_long = true;
      return false_with(ReceiveOutcome::NoEnd);
    }
    if (!read_(byte, checksum_ms, stage_)) return false_with(ReceiveOutcome::NoChecksum);
    if (rest[0] == kHostLow && data == length && byte == expected_checksum) return true;
    report_.bad_checksum = byte != expected_checksum;
    report_.bad_source = true;
    report_.bad_length = data != length;
    return false_with(ReceiveOutcome::BadFrame);
  }

  // The line time of bytes, with a data time-out to spare for the last of
  // them and for an adapter that holds received bytes back.
  Clock::duration line_time(size_t bytes) const {
    return std::chrono::microseconds(uint64_t{byte_time_us_} * bytes) + std::chrono::milliseconds(kDataTimeoutMs);
  }

  // A read's time-out, cut to what is left of the passing-over's time; 0
  // when none is left.
  uint32_t ms_left(uint32_t timeout_ms) const {
    const auto until = std::min(frame_until_, own_frames_until_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(left, timeout_ms));
  }

  bool false_with(ReceiveOutcome outcome) {
    end(outcome);
    return false;
  }

  void expect(size_t reads) {
    if (on_expect_) on_expect_(reads);
  }

  void enter(ReceiveStage stage) {
    stage_ = stage;
    report_.last_stage = stage;
    if (on_stage_) on_stage_(stage);
  }

  // The one store of line bytes into the buffer. A position past its end is
  // treated as a byte that did not come. The counted-read cut-off keeps the
  // data far below that end today, but the buffer's bound must not rest on
  // that arithmetic alone.
  bool read_into(size_t position, uint32_t timeout_ms) {
    uint8_t byte = 0;
    if (!read_(byte, timeout_ms, stage_)) return false;
    if (position >= buffer_.size()) return false;
    buffer_[position] = byte;
    return true;
  }

  ReceiveReport end(ReceiveOutcome outcome) {
    report_.outcome = outcome;
    return report_;
  }

  ReceiveReport too_long() {
    report_.too_long = true;
    return end(ReceiveOutcome::NoEnd);
  }

  const uint16_t expected_source_;
  const uint32_t header_timeout_ms_;
  const ReadByte& read_;
  std::span<uint8_t, kFrameBufferSize> buffer_;
  const StageHook& on_stage_;
  const ExpectHook& on_expect_;
  const OwnFrames own_frames_;
  const uint32_t byte_time_us_;
  size_t own_bytes_passed_ = 0;
  Clock::time_point own_frames_until_{}, frame_until_{};
  ReceiveStage stage_ = ReceiveStage::Header;
  ReceiveReport report_;
};

}  // namespace

uint8_t FrameChecksum(const uint8_t* bytes, int count) {
  uint8_t sum = 0;
  for (int i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(0xFF - sum);
}

size_t EncodeFrame(uint16_t destination, uint8_t command, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  if (data.size() > 0xFFFF) return 0;
  size_t doubled = 0;
  for (uint8_t byte : data) doubled += byte == DLE;
  const size_t size = kFrameOverhead + data.size() + doubled;
  if (size > out.size()) return 0;

  size_t at = 0;
  auto put = [&](uint8_t byte) { out[at++] = byte; };
  put(DLE);
  put(STX);
  put(static_cast<uint8_t>(destination >> 8));
  put(static_cast<uint8_t>(destination & 0xFF));
  put(static_cast<uint8_t>(kHostAddress >> 8));
  put(static_cast<uint8_t>(kHostAddress & 0xFF));
  put(command);
  put(static_cast<uint8_t>(data.size() >> 8));
  put(static_cast<uint8_t>(data.size() & 0xFF));
  for (uint8_t byte : data) {
    put(byte);
    if (byte == DLE) put(DLE);
  }
  put(DLE);
  put(ETX);
  put(FrameChecksum(out.data(), static_cast<int>(at)));
  return at;
}

ReceiveReport ReceiveFrame(uint16_t expected_source, uint32_t header_timeout_ms,
                           const ReadByte& read, std::span<uint8_t, kFrameBufferSize> buffer,
                           const StageHook& on_stage, const ExpectHook& on_expect, OwnFrames own_frames,
                           uint32_t byte_time_us) {
  return Reception(expected_source, header_timeout_ms, read, buffer, on_stage, on_expect, own_frames, byte_time_us)
      .run();
}

}  // namespace wire
