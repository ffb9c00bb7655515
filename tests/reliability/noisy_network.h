// SPDX-License-Identifier: MIT
// Terminals on the far end of a pty that report a new text (request 34) on
// every poll, over a line that damages answers on purpose: a flipped bit,
// random bytes between frames, a terminal whose answer never ends, a burst of
// continuous babble.
//
// Noise leaves bytes waiting in the host's input, so the host may take in an
// answer several polls after it was sent: an ACK cannot be matched to an
// answer by its timing. Every answer therefore carries a sequence number of
// its own, in the echo bytes that the host's reply sends back and in the
// text: the reply says exactly which answer the host accepted.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/line_end.h"

namespace rel {

struct NoiseOptions {
  double flip_rate = 0;  // answers with one bit flipped past the leading DLE STX 00 01
  double junk_rate = 0;  // exchanges followed by 1 to 40 random bytes
  uint32_t seed = 1;
};

struct TerminalBooks {
  uint64_t polls = 0;
  uint64_t sound_sent = 0, damaged_sent = 0;
  uint64_t acks = 0, nacks = 0;
  uint64_t replies = 0;            // replies that echo a sound answer of this terminal
  uint64_t damaged_accepted = 0;   // replies that echo an answer sent damaged
  uint64_t wrong_replies = 0;      // replies that echo nothing this terminal sent sound
  uint64_t lost_replies = 0;       // an ACK without its reply before the next poll
  uint64_t stray_frames = 0;       // ACK, NACK or reply when none was due
  uint64_t clean_unserved = 0;     // sound answers on a clean line that got no reply
  std::optional<uint32_t> last_replied;  // sequence number of the last answer replied to
  uint32_t answers = 0;            // answers sent; at most 1000 (three-digit echo)
};

class NoisyNetwork {
 public:
  // reporters: addresses of terminals that report texts; endless: an address
  // whose every answer is a frame that never ends: it goes on at the line rate
  // for as long as the host listens, and stops when the host sends (0 for none).
  NoisyNetwork(int fd, std::vector<uint16_t> reporters, uint16_t endless, NoiseOptions options);
  ~NoisyNetwork();
  void start();
  void stop();
  // A terminal that never stops sending: random bytes at the line rate for ms.
  void babble_for(uint32_t ms);

  TerminalBooks books(uint16_t address) const;
  // True when address sent the answer seq sound.
  bool sent_sound(uint16_t address, uint32_t seq) const;
  uint64_t bad_host_frames() const { return bad_host_frames_.load(); }

  // The text of answer seq of a terminal: two equal halves, so that a flipped
  // bit anywhere in it shows.
  static std::string TextOf(uint16_t address, uint32_t seq);
  // The sequence number in a text of address, or nullopt when the text is not
  // a whole text of that terminal.
  static std::optional<uint32_t> SeqOf(const std::string& text, uint16_t address);

 private:
  struct Answer {
    bool damaged = false;
    bool clean = false;    // the host's input was empty when it went out
    bool unheard = false;  // the host let it pass without ACK or NACK (a late answer)
    bool replied = false;
    uint64_t write_id = 0;
  };
  struct Terminal {
    TerminalBooks books;
    bool endless = false;
    uint32_t next_seq = 0;
    std::map<uint32_t, Answer> answers;
  };

  void on_host_frame(uint16_t destination, uint8_t command, const std::vector<uint8_t>& data);
  void answer(uint16_t address, Terminal& t);
  void write_all(const std::vector<uint8_t>& bytes);
  void maybe_junk();
  void stream();  // the line-rate bytes of babble and of the endless answer

  sim::LineEnd line_;
  NoiseOptions options_;
  mutable std::mutex mutex_;
  std::map<uint16_t, Terminal> terminals_;
  std::mt19937 rng_;
  // Every write to the line gets an id; the host's input is empty right after
  // it accepted the latest one.
  uint64_t writes_ = 0;
  bool line_clean_ = true;
  uint16_t answered_ = 0;        // the terminal whose answer awaits ACK or NACK
  uint32_t answered_seq_ = 0;
  uint16_t reply_due_to_ = 0;    // the terminal the host ACKed last
  std::atomic<bool> babbling_{false};
  std::atomic<int64_t> babble_until_ns_{0};
  std::atomic<bool> endless_sending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bad_host_frames_{0};
  std::thread streamer_;
};

}  // namespace rel
