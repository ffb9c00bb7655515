// SPDX-License-Identifier: MIT
#include "bench/far_end.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "bench/probe.h"
#include "wire/commands.h"
#include "wire/frame.h"

namespace bench {

namespace {

using namespace wire::command;
using Step = sim::TerminalSession::Step;
using Phase = sim::TerminalSession::Phase;

// Takes the count since Clock's epoch as CLOCK_MONOTONIC time, so the two must share an epoch.
// 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
void sleep_until(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // The deadline is absolute, so an interrupted sleep repeats with the same ts and gets no longer.
  // A deadline already past returns at once.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// A quick look again after a hang-up: the first poll after StartCom is one of
// the figures.
sim::LineEndOptions line_options() {
  sim::LineEndOptions o;
  o.poll_ms = 20;
  o.retry_ms = 5;
  return o;
}

}  // namespace

// The set of terminals is fixed here, and an address given twice yields one terminal. on_frame()
// counts frames to other addresses as stray.
FarEnd::FarEnd(int fd, std::vector<uint16_t> addresses, FarEndOptions options)
    : line_(fd, line_options()), options_(options) {
  for (uint16_t a : addresses) terminals_[a] = Terminal{};
  std::vector<uint8_t> data(kBigData);
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(i * 7 + 1);
    data[i] = b == wire::DLE ? 0x11 : b;  // no DLE: the answer takes no doubling
  }
  big_answer_ = data;
}

// The callbacks use members declared after line_, which are destroyed before it. Stopping here
// ends the line's work while they still exist.
FarEnd::~FarEnd() { stop(); }

void FarEnd::start() {
  // The second callback moves line_free_ on from the later of its old value and the arrival, so
  // successive pieces add up. Twelve bytes on a free line keep it busy for 12 * 173611 ns, about
  // 2.08 ms. start() returns only once the third has set tid_, so tid() is valid from then on.
  line_.start([this](const sim::HostFrame& f, Clock::time_point at) { on_frame(f, at); },
              [this](size_t n, Clock::time_point at) {
                if (options_.pace || options_.model_host_line) {
                  // The host's bytes take their line time before the far end has them all.
                  line_free_ = std::max(line_free_, at) + std::chrono::nanoseconds(kCharNs * static_cast<int64_t>(n));
                }
              },
              [this] {
                tid_ = this_tid();
                // Deadlines of a character time need the timer to keep them.
                ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
              });
  while (tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FarEnd::stop() { line_.stop(); }

// on_frame() holds the same mutex while it answers, so a change never falls in the middle of an
// answer.
void FarEnd::set_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  options_.answer = answer;
}

FarEndCounts FarEnd::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Polls met with Silent do not count, because answer() returns before it raises answered. With n
// of 0 the result is the number of terminals.
size_t FarEnd::answered_at_least(uint64_t n) const {
  std::lock_guard lock(mutex_);
  size_t k = 0;
  for (const auto& [a, t] : terminals_) k += t.answered >= n ? 1 : 0;
  return k;
}

std::vector<int64_t> FarEnd::latencies() const {
  std::lock_guard lock(mutex_);
  return latencies_;
}

void FarEnd::clear_latencies() {
  std::lock_guard lock(mutex_);
  latencies_.clear();
}

std::map<uint16_t, std::vector<Clock::time_point>> FarEnd::poll_times() const {
  std::lock_guard lock(mutex_);
  return poll_times_;
}

std::map<uint16_t, std::vector<Clock::time_point>> FarEnd::service_times() const {
  std::lock_guard lock(mutex_);
  return service_times_;
}

void FarEnd::clear_poll_times() {
  std::lock_guard lock(mutex_);
  poll_times_.clear();
  service_times_.clear();
}

// The mutex stays locked through answer() and send(), paced sleeps included. A paced answer of 310
// bytes takes about 53.8 ms, and counts() or set_answer() may wait that long.
void FarEnd::on_frame(const sim::HostFrame& f, Clock::time_point first_byte) {
  std::unique_lock lock(mutex_);
  auto it = terminals_.find(f.destination);
  if (it == terminals_.end() || !f.checksum_ok || f.source != sim::kHostAddress) {
    ++counts_.stray;
    return;
  }
  Terminal& t = it->second;
  const sim::TerminalSession::Turn turn = t.session.take(f);
  // A poll in this phase is not the reply, so it starts no service and yields no latency.
  if (turn.was == Phase::AwaitReply && turn.step != Step::Poll) {
    // The first frame after the ACK: the service of the request begins.
    service_times_[f.destination].push_back(first_byte);
    if (options_.answer == Answer::Time)
      latencies_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(first_byte - t.request_end).count());
  }
  switch (turn.step) {
    case Step::Ack:
      ++counts_.acks;
      return;
    case Step::Nack:
      ++counts_.nacks;
      return;
    case Step::OutOfTurn:
      // answer() does not tell the session about a kNothing answer, so a NACK to one can find it
      // idle and has to be counted here.
      if (turn.was == Phase::Idle && f.command == kNack) ++counts_.nacks;
      return;
    case Step::Block:
      ++counts_.blocks;
      return;
    case Step::Misplaced:
      // Not a download's frame: the download is over.
      t.session.close();
      // Even an unfitting frame counts as the reply if the terminal was waiting for one. The phase
      // comes from turn.was, because the session has just been closed.
      if (turn.was == Phase::AwaitReply) ++counts_.replies;
      return;
    case Step::Refused:
      if (turn.was == Phase::AwaitReply) ++counts_.replies;
      return;
    case Step::Reply:
    case Step::End:
      ++counts_.replies;
      return;
    case Step::Poll:
      ++counts_.polls;
      poll_times_[f.destination].push_back(first_byte);
      answer(f.destination, t);
      return;
  }
}

// Called with mutex_ held, since it changes the counts and the terminal. Only answers that are
// requests are reported to the session, which then expects the host to follow up.
void FarEnd::answer(uint16_t address, Terminal& t) {
  std::vector<uint8_t> bytes;
  switch (options_.answer) {
    case Answer::Silent:
      return;
    case Answer::Nothing:
      bytes = sim::encode_device_frame(address, kNothing, {});
      break;
    case Answer::Big:
      bytes = sim::encode_device_frame(address, options_.big_command, big_answer_);
      if (options_.big_command != kNothing) t.session.answered(options_.big_command);
      break;
    case Answer::Time:
      bytes = sim::encode_device_frame(address, kTime, {});
      t.session.answered(kTime);
      break;
    case Answer::Download:
      bytes = sim::encode_device_frame(address, kBlock, {});
      t.session.answered(kBlock);
      break;
  }
  ++t.answered;
  ++counts_.answers;
  counts_.bytes_sent += bytes.size();
  send(bytes);
  // Taken after send() returns, so the time spent pacing the request is not part of the latency
  // that on_frame() works out.
  t.request_end = Clock::now();
}

void FarEnd::send(const std::vector<uint8_t>& bytes) {
  if (!options_.pace) {
    if (options_.model_host_line) sleep_until(line_free_);
    line_.write(bytes);
    return;
  }
  // Each group is handed over when the stop bit of its last byte would have arrived.
  const Clock::time_point begin = std::max(line_free_, Clock::now());
  // A pace_chunk of 0 would leave i where it is, so at least one byte goes per round.
  const size_t chunk = std::max<size_t>(options_.pace_chunk, 1);
  // With 310 bytes and a chunk of 8 there are 38 full groups and a last one of 6. The first is due
  // 8 character times after begin, the last 310.
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    const size_t end = std::min(bytes.size(), i + chunk);
    sleep_until(begin + std::chrono::nanoseconds(kCharNs * static_cast<int64_t>(end)));
    line_.write(std::span<const uint8_t>(&bytes[i], end - i));
  }
  // Uses the nominal end, not the time of the last write, so a late wake-up does not push back
  // what follows.
  line_free_ = begin + std::chrono::nanoseconds(kCharNs * static_cast<int64_t>(bytes.size()));
}

}  // namespace bench
