// SPDX-License-Identifier: MIT
// The terminals on the far end of the benchmarked line. Every terminal of a
// run answers the same way, so that each exchange costs the same and figures
// per exchange mean something. With pacing the far end models a half-duplex
// line at 57600 baud: the host's bytes occupy it for their line time before a
// terminal may answer (a pseudo-terminal delivers them at once), and answers
// go out one byte per character time on absolute deadlines, so that the
// pacing does not drift with the sleeps' overshoot.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/line_end.h"
#include "sim/terminal_session.h"

namespace bench {

using Clock = sim::LineEnd::Clock;

// One 10-bit character at 57600 baud.
inline constexpr int64_t kCharNs = 1'000'000'000LL * 10 / 57600;

enum class Answer {
  Silent,    // never answers
  Nothing,   // command 9 without data: 12 bytes
  Big,       // 298 data bytes (no DLE among them): a 310-byte frame
  Time,      // request 27; the reply's latency is recorded
  Download,  // request 2; blocks are taken until the end frame
};

inline constexpr size_t kBigData = 298;

struct FarEndOptions {
  Answer answer = Answer::Nothing;
  uint8_t big_command = 14;  // command of the Big answer
  bool pace = false;
  // Bytes handed over together when pacing, as a UART's receive FIFO hands
  // them to its driver; 1 gives every byte its own wake-up.
  size_t pace_chunk = 1;
  // Answers go out at once (a pty has no baud rate), but only once the host's
  // own bytes would have left a 57600-baud line: the engine waits for that
  // before it listens, so an earlier answer would only measure that wait.
  bool model_host_line = false;
};

struct FarEndCounts {
  uint64_t polls = 0;      // polls seen for our terminals
  uint64_t answers = 0;
  uint64_t acks = 0, nacks = 0;
  uint64_t replies = 0;    // replies to a request (or end frames of a download)
  uint64_t blocks = 0;
  uint64_t bytes_sent = 0;  // answer bytes put on the line
  uint64_t stray = 0;       // frames not for us, or damaged
};

class FarEnd {
 public:
  FarEnd(int fd, std::vector<uint16_t> addresses, FarEndOptions options);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  void start();
  void stop();
  pid_t tid() const { return tid_.load(); }
  // How every terminal answers from its next poll on.
  void set_answer(Answer answer);

  FarEndCounts counts() const;
  // Terminals that have answered at least n polls.
  size_t answered_at_least(uint64_t n) const;
  // Latencies, in ns, from the last byte of a request to the first byte of
  // its reply; taken since the last clear.
  std::vector<int64_t> latencies() const;
  void clear_latencies();
  // Times at which each terminal was polled, from the last clear on.
  std::map<uint16_t, std::vector<Clock::time_point>> poll_times() const;
  // Times of the first frame after each ACK: when the service of a request
  // began on the line (a reply, or a download's first block).
  std::map<uint16_t, std::vector<Clock::time_point>> service_times() const;
  void clear_poll_times();

 private:
  struct Terminal {
    sim::TerminalSession session;
    uint64_t answered = 0;
    Clock::time_point request_end{};
  };

  void on_frame(const sim::HostFrame& f, Clock::time_point first_byte);
  void answer(uint16_t address, Terminal& t);
  void send(const std::vector<uint8_t>& bytes);

  sim::LineEnd line_;
  FarEndOptions options_;
  std::atomic<pid_t> tid_{0};

  // The line as the far end models it: busy until this time point.
  Clock::time_point line_free_{};

  mutable std::mutex mutex_;
  std::map<uint16_t, Terminal> terminals_;
  FarEndCounts counts_;
  std::vector<int64_t> latencies_;
  std::map<uint16_t, std::vector<Clock::time_point>> poll_times_, service_times_;
  std::vector<uint8_t> big_answer_;
};

}  // namespace bench
