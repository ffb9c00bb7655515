#include "far_end.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wire/commands.h"
#include "sim/pty.h"
#include "probe.h"
#include "sim/device_frame.h"

namespace bench {

namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;
using namespace wire::command;
constexpr size_t kMaxRaw = 8192;

void sleep_until(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

FarEnd::FarEnd(int fd, std::vector<uint16_t> addresses, FarEndOptions options)
    : fd_(fd), options_(options) {
  for (uint16_t a : addresses) terminals_[a] = Terminal{};
  std::vector<uint8_t> data(kBigData);
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(i * 7 + 1);
    data[i] = b == kDle ? 0x11 : b;
  }
  big_answer_ = data;
}

FarEnd::~FarEnd() { stop(); }

void FarEnd::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  while (tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FarEnd::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FarEnd::set_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  options_.answer = answer;
}

FarEndCounts FarEnd::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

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

void FarEnd::run() {
  tid_ = this_tid();
  // Deadlines of a character time need the timer to keep them.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  uint8_t buf[4096];
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 20);
    if (r <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) break;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    const Clock::time_point at = Clock::now();
    if (n <= 0) {
      // Hung up while the library reopens its side: wait for it.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (options_.pace || options_.model_host_line) {
      // The host's bytes take their line time before the far end has them all.
      line_free_ = std::max(line_free_, at) + std::chrono::nanoseconds(kCharNs * n);
    }
    for (ssize_t i = 0; i < n; ++i) feed(buf[i], at);
  }
}

void FarEnd::feed(uint8_t byte, Clock::time_point at) {
  switch (parse_) {
    case ParseState::Dle:
      if (byte == kDle) {
        raw_.assign(1, byte);
        frame_ = Frame{};
        frame_.first_byte = at;
        parse_ = ParseState::Stx;
      }
      return;
    case ParseState::Stx:
      if (byte == kStx) {
        raw_.push_back(byte);
        parse_ = ParseState::Header;
      } else {
        parse_ = byte == kDle ? ParseState::Stx : ParseState::Dle;
        if (parse_ == ParseState::Stx) frame_.first_byte = at;
      }
      return;
    case ParseState::Header:
      raw_.push_back(byte);
      if (raw_.size() == 9) {
        frame_.destination = static_cast<uint16_t>(raw_[2] << 8 | raw_[3]);
        frame_.source = static_cast<uint16_t>(raw_[4] << 8 | raw_[5]);
        frame_.command = raw_[6];
        data_seen_ = 0;
        parse_ = ParseState::Data;
      }
      return;
    case ParseState::Data:
      raw_.push_back(byte);
      if (byte == kDle) {
        parse_ = ParseState::DataDle;
      } else {
        ++data_seen_;
      }
      break;
    case ParseState::DataDle:
      raw_.push_back(byte);
      if (byte == kEtx) {
        parse_ = ParseState::Checksum;
      } else {
        ++data_seen_;
        parse_ = ParseState::Data;
      }
      break;
    case ParseState::Checksum: {
      unsigned sum = 0;
      for (uint8_t b : raw_) sum += b;
      frame_.checksum_ok = static_cast<uint8_t>(255 - (sum & 0xFF)) == byte;
      frame_.data_length = data_seen_;
      parse_ = ParseState::Dle;
      on_frame(frame_);
      return;
    }
  }
  if (raw_.size() > kMaxRaw) parse_ = ParseState::Dle;
}

void FarEnd::on_frame(const Frame& f) {
  std::unique_lock lock(mutex_);
  auto it = terminals_.find(f.destination);
  if (it == terminals_.end() || !f.checksum_ok || f.source != 0x0001) {
    ++counts_.stray;
    return;
  }
  Terminal& t = it->second;
  switch (t.phase) {
    case Phase::AwaitAck:
      if (f.command == kAck) {
        ++counts_.acks;
        t.phase = Phase::AwaitReply;
        return;
      }
      if (f.command == kNack) ++counts_.nacks;
      t.phase = Phase::Idle;
      break;
    case Phase::AwaitReply:
      if (f.command == kPoll) {
        t.phase = Phase::Idle;
        break;
      }
      service_times_[f.destination].push_back(f.first_byte);
      if (options_.answer == Answer::Time) {
        latencies_.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(f.first_byte - t.request_end).count());
      }
      if (options_.answer == Answer::Download && f.command == kBlock) {
        ++counts_.blocks;
        t.phase = Phase::Download;
        return;
      }
      ++counts_.replies;
      t.phase = Phase::Idle;
      return;
    case Phase::Download:
      if (f.command == kBlock) {
        ++counts_.blocks;
        return;
      }
      if (f.command == kEnd) ++counts_.replies;
      t.phase = Phase::Idle;
      if (f.command != kPoll) return;
      break;
    case Phase::Idle:
      if (f.command == kNack) {
        ++counts_.nacks;
        return;
      }
      break;
  }
  if (f.command != kPoll) return;
  ++counts_.polls;
  poll_times_[f.destination].push_back(f.first_byte);
  answer(f.destination, t);
}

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
      if (options_.big_command != kNothing) t.phase = Phase::AwaitAck;
      break;
    case Answer::Time:
      bytes = sim::encode_device_frame(address, kTime, {});
      t.phase = Phase::AwaitAck;
      break;
    case Answer::Download:
      bytes = sim::encode_device_frame(address, kBlock, {});
      t.phase = Phase::AwaitAck;
      break;
  }
  ++t.answered;
  ++counts_.answers;
  counts_.bytes_sent += bytes.size();
  send(bytes);
  t.request_end = Clock::now();
}

void FarEnd::send(const std::vector<uint8_t>& bytes) {
  if (!options_.pace) {
    if (options_.model_host_line) sleep_until(line_free_);
    sim::write_all(fd_, bytes);
    return;
  }
  // Each group is handed over when the stop bit of its last byte would have arrived.
  const Clock::time_point begin = std::max(line_free_, Clock::now());
  const size_t chunk = std::max<size_t>(options_.pace_chunk, 1);
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    const size_t end = std::min(bytes.size(), i + chunk);
    sleep_until(begin + std::chrono::nanoseconds(kCharNs * static_cast<int64_t>(end)));
    sim::write_all(fd_, std::span<const uint8_t>(&bytes[i], end - i));
  }
  line_free_ = begin + std::chrono::nanoseconds(kCharNs * static_cast<int64_t>(bytes.size()));
}

}  // namespace bench
