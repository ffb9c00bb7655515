// SPDX-License-Identifier: MIT
// A network of simulated terminals on the far end of a line. Each answers the
// host's polls as a real terminal does: command 9 when it has nothing to say,
// otherwise one request (time, date, text in, text out, acknowledge, program
// download), kept pending until the host acknowledges it. Faults can be
// switched on per terminal to see the driver's reactions.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/device_frame.h"
#include "sim/line_end.h"
#include "sim/terminal_session.h"

namespace sim {

using TerminalFaults = AnswerFaults;

struct TerminalSpec {
  uint16_t address = 0;
  TerminalFaults faults;
  std::vector<uint8_t> script;          // requests to make first, in order
  double random_request_rate = 0;       // afterwards, share of polls answered with a request
  uint8_t always_request = 0;           // afterwards, this request at every poll (0: none)
  std::vector<std::string> texts_out;   // texts for its 34 reports, in turn
  std::vector<uint8_t> program;         // expected program bytes (after any signature), if any
  uint16_t program_load_address = 5632; // where its first block must load
};

struct DownloadState : ProgramImage {
  bool running = false;
  bool finished = false;         // the end frame came
  bool intact = false;           // finished, addresses right, image matches the expected program
};

struct TerminalStats {
  uint64_t polls = 0;
  uint64_t answers = 0;          // frames sent in answer to a poll
  uint64_t damaged_sent = 0;     // answers sent damaged on purpose
  uint64_t extras_sent = 0;      // answers sent late, twice or followed by a noise frame
  uint64_t acks = 0;
  uint64_t nacks = 0;
  uint64_t requests_served = 0;  // requests that got their reply
  uint64_t refusals = 0;         // requests answered with command 7 after the ACK
  int last_request = 0;
  std::string time_text, date_text;
  std::vector<std::string> texts_in;   // texts the host posted and the terminal fetched
  uint64_t texts_out = 0;              // 34 reports acknowledged
  std::map<int, uint64_t> served_by_code;
  DownloadState download;
};

class TerminalNetwork {
 public:
  // fd: the master side of the line (the simulator never closes it).
  TerminalNetwork(int fd, std::vector<TerminalSpec> terminals, uint32_t seed = 1);
  ~TerminalNetwork();
  // Paces every answer at the line rate (57600 baud) instead of writing it at once.
  void set_line_pacing(bool on) { pace_ = on; }
  void start();
  void stop();

  TerminalStats stats(uint16_t address) const;
  std::vector<uint16_t> addresses() const;
  // Queues a request for the terminal's next answer.
  void request(uint16_t address, uint8_t code);
  void set_faults(uint16_t address, const TerminalFaults& faults);
  // The terminal's next answer goes with these extras, whatever its faults.
  void once(uint16_t address, const AnswerExtras& extras);
  // The whole far end stops for ms (see LineEnd::pause).
  void pause(uint32_t ms) { line_.pause(ms); }
  // Frames seen on the line that were not for any terminal, or damaged.
  uint64_t stray_frames() const { return stray_frames_.load(); }

 private:
  struct Terminal {
    TerminalSpec setup;
    TerminalStats stats;
    std::deque<uint8_t> pending;
    size_t next_text = 0;
    TerminalSession session;
    AnswerExtras next_extras;
  };

  void on_frame(const HostFrame& f);
  void answer_poll(Terminal& t);
  void on_download(Terminal& t, const HostFrame& f, TerminalSession::Turn turn);
  void on_reply(Terminal& t, const HostFrame& f);
  std::vector<uint8_t> request_data(Terminal& t, uint8_t code);
  void send(Terminal& t, std::vector<uint8_t> bytes);

  LineEnd line_;
  mutable std::mutex mutex_;
  std::map<uint16_t, Terminal> terminals_;
  std::mt19937 rng_;
  std::atomic<uint64_t> stray_frames_{0};
  bool pace_ = false;
};

}  // namespace sim
