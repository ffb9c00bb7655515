// SPDX-License-Identifier: MIT
#include "sim/terminal_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "wire/commands.h"

namespace sim {

using namespace wire::command;

// Draws the faults of an answer, writes it out with them, checks a program rebuilt from blocks and
// steps one terminal's exchange with the host. An answer passes spoil_answer, then draw_extras,
// then send_answer. TerminalSession::take names what a host frame was and moves the phase itself,
// so it must see each frame once. A rate of zero takes no random number, so faults that are off
// leave the random sequence alone.
bool spoil_answer(std::vector<uint8_t>& frame, const AnswerFaults& faults, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  bool damaged = false;
  if (faults.bad_checksum_rate > 0 && u(rng) < faults.bad_checksum_rate) {
    frame.back() ^= 0x5A;
    damaged = true;
  } else if (faults.cut_short_rate > 0 && u(rng) < faults.cut_short_rate) {
    // Keeps half of what exceeds a frame without data: 10 such bytes leave 5. A frame shorter than
    // kShortFrameSize would make the unsigned difference wrap.
    frame.resize(kDataAt + (frame.size() - kShortFrameSize) / 2);
    damaged = true;
  }
  // Comes last so that the cut above counts from the frame's real start.
  if (faults.stray_byte_rate > 0 && u(rng) < faults.stray_byte_rate) frame.insert(frame.begin(), 0x55);
  return damaged;
}

AnswerExtras draw_extras(const AnswerFaults& faults, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  AnswerExtras extras;
  extras.late = faults.late_rate > 0 && u(rng) < faults.late_rate;
  extras.duplicate = faults.duplicate_rate > 0 && u(rng) < faults.duplicate_rate;
  extras.noise_frame = faults.noise_frame_rate > 0 && u(rng) < faults.noise_frame_rate;
  return extras;
}

std::vector<uint8_t> noise_frame() {
  constexpr uint16_t kNobody = 0x7E7E;
  return encode_device_frame(kNobody, kNothing, {});
}

void send_answer(LineEnd& line, const std::vector<uint8_t>& frame, const AnswerExtras& extras,
                 const AnswerFaults& faults, uint32_t gap_us) {
  if (extras.late) std::this_thread::sleep_for(std::chrono::milliseconds(faults.late_ms));
  line.write_spaced(frame, gap_us);
  if (extras.duplicate) line.write_spaced(frame, gap_us);
  if (extras.noise_frame) line.write_spaced(noise_frame(), gap_us);
}

bool is_download(uint8_t request) { return request == kBlock || request == kSecondProgram; }

bool image_matches(const std::vector<uint8_t>& image, const std::vector<uint8_t>& program) {
  // The first test keeps the unsigned subtraction from wrapping. For a program of 1000 bytes an
  // image of 1600 passes, while 1800 is refused for a whole spare block.
  if (image.size() < program.size() || image.size() - program.size() >= kBlockFileBytes) return false;
  if (!std::equal(program.begin(), program.end(), image.begin())) return false;
  // Behind the program's end the last block holds zeros, never old bytes.
  return std::all_of(image.begin() + static_cast<long>(program.size()), image.end(),
                     [](uint8_t b) { return b == 0; });
}

void ProgramImage::add_block(const std::vector<uint8_t>& data, uint16_t first_load) {
  const uint16_t load = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // Both sides are cut to 16 bits: a first load of 0xFF00 with 800 bytes held expects 0x0220. The
  // bytes are appended even when the address is wrong.
  if (load != static_cast<uint16_t>(first_load + image.size())) addresses_ok = false;
  image.insert(image.end(), data.begin() + 2, data.end());
  ++blocks;
}

TerminalSession::Turn TerminalSession::take(const HostFrame& f) {
  const Phase was = phase_;
  auto turn = [&](Step step, Phase next) {
    phase_ = next;
    return Turn{step, was};
  };
  switch (phase_) {
    case Phase::Idle:
      return turn(f.command == kPoll ? Step::Poll : Step::OutOfTurn, Phase::Idle);
    case Phase::AwaitAck:
      if (f.command == kAck) return turn(Step::Ack, Phase::AwaitReply);
      if (f.command == kNack) return turn(Step::Nack, Phase::Idle);
      return turn(f.command == kPoll ? Step::Poll : Step::OutOfTurn, Phase::Idle);
    case Phase::AwaitReply:
    case Phase::Download:
      if (f.command == kPoll) return turn(Step::Poll, Phase::Idle);
      if (f.command == kNack) return turn(Step::Refused, Phase::Idle);
      // Outside a download one frame settles the exchange, whatever its command.
      if (!is_download(asked_)) return turn(Step::Reply, Phase::Idle);
      if (f.command == kBlock && f.data.size() == kBlockData) return turn(Step::Block, Phase::Download);
      if (f.command == kEnd && f.data.empty()) return turn(Step::End, Phase::Idle);
      return turn(Step::Misplaced, Phase::Download);
  }
  return Turn{Step::OutOfTurn, was};
}

}  // namespace sim
