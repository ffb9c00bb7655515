// SPDX-License-Identifier: MIT
// One terminal's side of the exchanges with the host, shared by every
// simulated terminal: the terminal answers a poll, with nothing or with a
// request; a request waits for the host's ACK (or NACK: it goes again), then
// for its reply (or a NACK in its place: refused), or, for a program request,
// for blocks until the end frame. A poll that comes in the middle ends what
// was under way. What a terminal books and how it answers stays its own.
// Also here: the faults an answer can be sent with, and the program a
// terminal rebuilds from the host's blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/device_frame.h"
#include "sim/line_end.h"

namespace sim {

// How a terminal spoils its answers, to see the host's reactions.
struct AnswerFaults {
  bool silent = false;            // never answers
  double bad_checksum_rate = 0;   // share of answers with a wrong checksum
  double stray_byte_rate = 0;     // share of answers led by a byte that belongs to no frame
  double cut_short_rate = 0;      // share of answers broken off half-way in their data
  uint32_t byte_gap_us = 0;       // pause after every byte of an answer
  // Extra or late answers, each of which the host must meet without falling
  // one answer behind: the next poll (for another terminal, as a rule) goes
  // out while such a frame is still on its way or already waiting.
  double late_rate = 0;           // share of answers sent late_ms after the poll
  uint32_t late_ms = 30;          // past the 20 ms an answer has to begin
  double duplicate_rate = 0;      // share of answers sent twice, back to back
  double noise_frame_rate = 0;    // share of answers followed by a frame that noise formed
};

// What one answer gets of the faults above (a test may also ask for one).
struct AnswerExtras {
  bool late = false, duplicate = false, noise_frame = false;
};
AnswerExtras draw_extras(const AnswerFaults& faults, std::mt19937& rng);

// A well-formed frame from an address no terminal has: what line noise that
// happens to pass every check looks like to the host.
std::vector<uint8_t> noise_frame();

// Writes an answer with its extras: late_ms after `now` when late (the far
// end's thread waits, as a slow terminal would, and reads the next frame
// after it), then a second copy, then a noise frame.
void send_answer(LineEnd& line, const std::vector<uint8_t>& frame, const AnswerExtras& extras,
                 const AnswerFaults& faults, uint32_t gap_us);

// Spoils a frame ready for the line as faults say: a wrong checksum or a cut
// (never both), and then perhaps a stray byte ahead of it. True when the
// frame itself was damaged (a stray byte ahead leaves it sound).
bool spoil_answer(std::vector<uint8_t>& frame, const AnswerFaults& faults, std::mt19937& rng);

// A program block's data: its load address and 800 bytes of the file.
inline constexpr size_t kBlockData = 802;
inline constexpr size_t kBlockFileBytes = 800;

// True for the two program requests.
bool is_download(uint8_t request);

// Whether a rebuilt image holds the program and, behind it in its last
// block, zeros only.
bool image_matches(const std::vector<uint8_t>& image, const std::vector<uint8_t>& program);

// A program as a terminal rebuilds it from the host's blocks.
struct ProgramImage {
  std::vector<uint8_t> image;
  bool addresses_ok = true;  // every block loads where the one before ended
  size_t blocks = 0;
  // A block's data (kBlockData bytes); the first must load at first_load.
  void add_block(const std::vector<uint8_t>& data, uint16_t first_load);
  bool intact_for(const std::vector<uint8_t>& program) const {
    return addresses_ok && image_matches(image, program);
  }
};

class TerminalSession {
 public:
  enum class Phase { Idle, AwaitAck, AwaitReply, Download };
  // What a host frame for this terminal was, in the exchange under way.
  enum class Step {
    Poll,       // answer it; an exchange it found open is over (see Turn::was)
    Ack,        // the answer was taken: its reply is due
    Nack,       // the answer was refused: the request goes again
    Reply,      // in place of the reply (its command need not be the request's)
    Refused,    // a NACK in place of the reply: the exchange is over
    Block,      // a program block (kBlockData bytes): more follow
    End,        // the program's end frame: the exchange is over
    Misplaced,  // a frame in a download that is neither: the download goes on
    OutOfTurn,  // a frame that no exchange waits for (none is open any more)
  };
  struct Turn {
    Step step;
    Phase was;  // the phase the frame found
  };

  Phase phase() const { return phase_; }
  // The command of the answer that opened the exchange.
  uint8_t asked() const { return asked_; }
  // A program request was taken and its blocks are due or coming.
  bool downloading() const {
    return phase_ == Phase::Download || (phase_ == Phase::AwaitReply && is_download(asked_));
  }

  // An answer with command went out and waits for the host's ACK or NACK.
  void answered(uint8_t command) {
    asked_ = command;
    phase_ = Phase::AwaitAck;
  }
  // Ends the exchange under way, as the terminal decides.
  void close() { phase_ = Phase::Idle; }

  Turn take(const HostFrame& frame);

 private:
  Phase phase_ = Phase::Idle;
  uint8_t asked_ = 0;
};

}  // namespace sim
