// SPDX-License-Identifier: MIT
// The soak's far end of the line: up to 32 simulated terminals on the master
// side of a pseudo-terminal, each with its own habits and faults. Unlike the
// shared simulator it keeps the time of every request, the identity of every
// text and every frame that reached the wrong place, and hands the texts'
// history to the Ledger and the host's frames to HostFrames.
//
// Frames from the host can be spoilt on their way too: a terminal that hears
// one damaged ignores it, as it ignores anything it cannot read. The far end
// itself still knows what the host sent, and keeps its books by that.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "sim/device_frame.h"
#include "sim/line_end.h"
#include "sim/terminal_session.h"
#include "soak/host_frames.h"
#include "soak/ledger.h"

namespace soak {

struct TerminalPlan {
  uint16_t address = 0;
  int slot = 0;
  sim::AnswerFaults faults;
  // Host frames it hears damaged. Not for terminals that download: a block
  // has no second try, so one spoilt block spoils the program.
  double heard_damaged_rate = 0;
  double request_every_s = 0;    // mean time between requests (0: never asks)
  std::vector<std::pair<uint8_t, int>> request_mix;  // request code and its weight
  uint8_t download_code = 0;     // 2 or 5 (0: never downloads)
  double download_every_s = 0;   // the period of its downloads' timetable
  std::vector<uint8_t> program;  // the program bytes it must rebuild
  uint16_t load_address = 0;     // where the first block must load
};

struct FarEndFigures {
  uint64_t exchanges = 0;         // polls answered
  uint64_t damaged_sent = 0, damaged_refused = 0, damaged_accepted = 0;
  uint64_t late_sent = 0, duplicates_sent = 0, noise_frames_sent = 0;  // answers with extras
  uint64_t damaged_unseen = 0;    // damaged answers the host let pass without a word
  uint64_t sound_refused = 0;     // sound answers (a stray byte at most) that got a NACK
  uint64_t served = 0;            // requests that got their reply
  uint64_t refused_after_ack = 0; // requests answered with command 7
  uint64_t replies_missing = 0;   // acknowledged requests that got no reply
  uint64_t downloads = 0, downloads_intact = 0;
  uint64_t heard_damaged = 0;     // host frames a terminal heard spoilt
  uint64_t replies_spoilt = 0;    // of those, replies to a request
  uint64_t requests_resent = 0;   // the ACK went unheard and no reply came: asked again
  uint64_t replies_after_unheard_ack = 0;  // the ACK went unheard, the reply was taken all the same
  uint64_t out_of_turn = 0;       // frames to a terminal that was not waiting for one
  // NACKs to a terminal that had not answered: the host refused what came in
  // the window of a poll the terminal did not hear (noise, a trickled echo,
  // another terminal's answer late after a pause). The terminal has nothing
  // to send again and lets it be; a fault only when it follows an answer.
  uint64_t nacks_unanswered = 0;
  std::array<uint32_t, kSlots> reports_acked{};  // message reports the host acknowledged
};

// Whether the network kept serving: for every terminal that answers, when it
// was first served (its answer taken, or its download fed) and the longest
// time without being served from then to the end of the measurement, not
// counting the far end's own pauses (nothing can be served while it does not
// listen; the longest time with them is kept beside it); and the
// exchanges of each window of the run. The first service is apart because
// until then a terminal is in the slow rotation, probed every 21st round, so
// one spoilt probe costs it some 7 s for a reason of the poll schedule.
struct Liveness {
  std::array<double, kSlots> first_served_s{};      // seconds into the run (the end: never)
  std::array<double, kSlots> longest_unserved_s{};  // 0 for silent terminals
  std::array<double, kSlots> longest_unserved_ended_s{};  // seconds into the run
  double longest_unserved_with_pauses_s = 0;               // over every terminal
  std::vector<uint64_t> exchanges_per_window;
  // The bytes of the frames both ways in each window: the share of the line
  // the network kept busy, which unlike the exchanges does not swing with
  // the lengths of the texts and replies that happen to be asked for.
  std::vector<uint64_t> line_bytes_per_window;
};

// What the far end saw in each second of the measurement: polls answered and
// download frames (blocks and ends) taken, and the bytes of the frames each
// way (the host's counted without the doubling of DLEs), for a timeline of
// the run.
struct Second {
  uint32_t exchanges = 0, download_frames = 0, host_bytes = 0, answer_bytes = 0;
};

class FarEnd {
 public:
  FarEnd(int fd, std::vector<TerminalPlan> plans, Ledger& ledger, HostFrames& host_frames,
         uint32_t seed);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  void start();
  void stop();
  // From now on no terminal starts a download.
  void stop_downloads();
  // Liveness is measured from origin on, exchanges counted in windows of the
  // given length (as many as fit).
  void begin_measuring(Time origin, std::chrono::milliseconds window, size_t windows);
  // Every terminal falls dead at once: the line is still read, nothing is
  // answered or recorded.
  void stall();
  // From now on no poll is answered; what the host sends is still taken and
  // booked, so that the exchanges under way can end.
  void quiet();
  // The far end stops for ms, as a process stopped by a signal: nothing is
  // read or answered meanwhile (see sim::LineEnd::pause).
  void pause(uint32_t ms);
  Liveness liveness(Time end) const;
  bool download_running() const;
  FarEndFigures figures() const;
  std::vector<Second> timeline() const;

 private:
  struct Terminal {
    TerminalPlan plan;
    sim::TerminalSession session;
    bool has_request = false;         // a request waiting to be taken
    uint8_t request_code = 0;
    std::vector<uint8_t> request_data;
    uint32_t report_seq = 0;
    bool answer_damaged = false;
    // When the request first went out: it goes again at every poll until it
    // is acknowledged, and the host may take any of its copies.
    Time sent_at{};
    Time next_request{}, next_download{}, first_download{};
    int downloads_started = 0;
    sim::ProgramImage download;       // the download in progress
    bool ack_unheard = false;         // the last ACK came spoilt
    Time first_served{}, last_served{};
    double longest_unserved_s = 0;
    Time longest_unserved_end{};
    double longest_with_pauses_s = 0;
    // The last frames each way, for the note of a fault: 'h' and the command
    // of a host frame, 't' and the code of an answer, with their times.
    struct Seen {
      Time at{};
      char way = 0;
      uint8_t code = 0;
    };
    std::array<Seen, 10> recent{};
    size_t recent_count = 0;
  };
  void saw(Terminal& t, char way, uint8_t code);
  void note_fault(const Terminal& t, const std::string& what) const;

  void on_frame(const sim::HostFrame& f);
  void answer_poll(Terminal& t);
  // spoilt: the terminal heard the reply damaged and ignores it.
  void on_reply(Terminal& t, const sim::HostFrame& f, bool spoilt);
  void on_download(Terminal& t, const sim::HostFrame& f, sim::TerminalSession::Step step);
  void served(Terminal& t, Time now);
  void reply_missing(Terminal& t);
  void choose_request(Terminal& t, Time now);
  void send(Terminal& t, std::vector<uint8_t> bytes);
  double exponential(double mean_s);
  Time later(Time now, double mean_s);

  sim::LineEnd line_;
  Ledger& ledger_;
  HostFrames& host_frames_;
  mutable std::mutex mutex_;
  std::vector<Terminal> terminals_;
  std::mt19937 rng_;
  uint32_t next_report_seq_ = 1;
  FarEndFigures figures_;
  bool measuring_ = false, stalled_ = false, quiet_ = false;
  Time origin_{};
  std::chrono::milliseconds window_{0};
  std::vector<uint64_t> windows_;
  std::vector<Second> seconds_;
  std::vector<std::pair<Time, Time>> pauses_;
  // Seconds from `from` to `to` that the far end was listening.
  double listening_s(Time from, Time to) const;
  Second* second(Time now);
  std::atomic<bool> downloads_allowed_{true};
};

}  // namespace soak
