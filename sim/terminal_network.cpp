#include "wire/commands.h"
#include "sim/terminal_network.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/pty.h"

namespace sim {
namespace {

constexpr uint32_t kLineByteUs = 174;  // one 10-bit character at 57600 baud
using namespace wire::command;

}  // namespace

bool image_matches(const std::vector<uint8_t>& image, const std::vector<uint8_t>& program) {
  if (image.size() < program.size() || image.size() - program.size() >= 800) return false;
  if (!program.empty() && std::memcmp(image.data(), program.data(), program.size()) != 0)
    return false;
  // What follows the program in its last block must be zeros, never old bytes.
  for (size_t i = program.size(); i < image.size(); ++i)
    if (image[i] != 0) return false;
  return true;
}

TerminalNetwork::TerminalNetwork(int fd, std::vector<TerminalSpec> terminals, uint32_t seed)
    : fd_(fd), rng_(seed) {
  for (auto& setup : terminals) {
    Terminal t;
    t.setup = std::move(setup);
    t.pending.assign(t.setup.script.begin(), t.setup.script.end());
    terminals_.emplace(t.setup.address, std::move(t));
  }
}

TerminalNetwork::~TerminalNetwork() { stop(); }

void TerminalNetwork::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void TerminalNetwork::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

TerminalStats TerminalNetwork::stats(uint16_t address) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it == terminals_.end()) return {};
  return it->second.stats;
}

std::vector<uint16_t> TerminalNetwork::addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<uint16_t> out;
  for (auto& [a, t] : terminals_) out.push_back(a);
  return out;
}

void TerminalNetwork::request(uint16_t address, uint8_t code) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it != terminals_.end()) it->second.pending.push_back(code);
}

void TerminalNetwork::set_faults(uint16_t address, const TerminalFaults& faults) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it != terminals_.end()) it->second.setup.faults = faults;
}

void TerminalNetwork::run() {
  HostFrameParser parser;
  uint8_t buf[512];
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, 50);
    if (r <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) break;
    if (pfd.revents & POLLHUP && !(pfd.revents & POLLIN)) {
      // Nobody holds the line's other end right now: wait for it.
      ::usleep(20000);
      continue;
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::usleep(20000);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (auto f = parser.feed(buf[i])) on_frame(*f);
    }
  }
}

void TerminalNetwork::on_frame(const HostFrame& f) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(f.destination);
  if (it == terminals_.end() || !f.checksum_ok || f.source != 0x0001) {
    ++stray_frames_;
    return;
  }
  Terminal& t = it->second;
  using Phase = Terminal::Phase;
  switch (t.phase) {
    case Phase::AwaitAck:
      if (f.command == kAck) {
        ++t.stats.acks;
        t.phase = Phase::AwaitReply;
        t.phase_since = std::chrono::steady_clock::now();
        return;
      }
      if (f.command == kNack) {
        // Damaged on the way: ask again at the next poll.
        ++t.stats.nacks;
        t.pending.push_front(t.in_flight);
        t.phase = Phase::Idle;
        return;
      }
      t.phase = Phase::Idle;
      break;
    case Phase::AwaitReply:
    case Phase::Download:
      if (f.command != kPoll) {
        on_reply(t, f);
        return;
      }
      // The reply never came; the host has moved on.
      t.stats.download.running = false;
      t.phase = Phase::Idle;
      break;
    case Phase::Idle:
      if (f.command == kNack) {
        ++t.stats.nacks;
        return;
      }
      break;
  }
  if (f.command == kPoll) answer_poll(t);
}

void TerminalNetwork::answer_poll(Terminal& t) {
  ++t.stats.polls;
  if (t.setup.faults.silent) return;
  if (t.pending.empty() && t.setup.random_request_rate > 0 &&
      std::uniform_real_distribution<>(0, 1)(rng_) < t.setup.random_request_rate) {
    static constexpr uint8_t kCodes[] = {27, 28, 31, 34, 14};
    t.pending.push_back(kCodes[std::uniform_int_distribution<>(0, 4)(rng_)]);
  }
  if (t.pending.empty()) {
    send(t, encode_device_frame(t.setup.address, kNothing, {}), true);
    return;
  }
  const uint8_t code = t.pending.front();
  t.pending.pop_front();
  std::vector<uint8_t> data = request_data(t, code);
  t.in_flight = code;
  t.stats.last_request = code;
  t.phase = Terminal::Phase::AwaitAck;
  send(t, encode_device_frame(t.setup.address, code, data), true);
}

std::vector<uint8_t> TerminalNetwork::request_data(Terminal& t, uint8_t code) {
  if (code != 34) return {};
  std::string text = t.setup.texts_out.empty()
                         ? "report " + std::to_string(t.stats.texts_out + 1)
                         : t.setup.texts_out[t.next_text % t.setup.texts_out.size()];
  std::vector<uint8_t> data = {'R', static_cast<uint8_t>('0' + t.next_text % 10), 'x', 'y', 'z'};
  data.resize(19, 0);
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0);
  return data;
}

void TerminalNetwork::on_reply(Terminal& t, const HostFrame& f) {
  using Phase = Terminal::Phase;
  const uint8_t asked = t.in_flight;
  auto done = [&] {
    ++t.stats.requests_served;
    ++t.stats.served_by_code[asked];
    t.phase = Phase::Idle;
  };
  if (asked == 2 || asked == 5) {
    DownloadState& d = t.stats.download;
    if (t.phase == Phase::AwaitReply) {
      d = DownloadState{};
      d.running = true;
      t.phase = Phase::Download;
    }
    if (f.command == kBlock && f.data.size() == 802) {
      const uint16_t load = static_cast<uint16_t>(f.data[0] << 8 | f.data[1]);
      const uint16_t want = static_cast<uint16_t>(t.setup.program_load_address + d.image.size());
      if (load != want) d.addresses_ok = false;
      d.image.insert(d.image.end(), f.data.begin() + 2, f.data.end());
      ++d.blocks;
      return;
    }
    if (f.command == kEnd) {
      d.running = false;
      d.finished = true;
      d.intact = d.addresses_ok && image_matches(d.image, t.setup.program);
      done();
      return;
    }
    d.addresses_ok = false;
    return;
  }
  if (f.command == kNack) {
    ++t.stats.refusals;
    t.phase = Phase::Idle;
    return;
  }
  if (f.command != asked) {
    ++stray_frames_;
    t.phase = Phase::Idle;
    return;
  }
  std::string text(f.data.begin(), f.data.end());
  switch (asked) {
    case 27: t.stats.time_text = text; break;
    case 28: t.stats.date_text = text; break;
    case 31:
      if (f.data.size() >= 5) {
        int n = std::atoi(text.substr(0, 3).c_str());
        if (n > 0 && static_cast<size_t>(n) + 5 == f.data.size())
          t.stats.texts_in.push_back(text.substr(4, static_cast<size_t>(n)));
      }
      break;
    case 34:
      ++t.stats.texts_out;
      ++t.next_text;
      break;
    default: break;
  }
  done();
}

void TerminalNetwork::send(Terminal& t, std::vector<uint8_t> bytes, bool allow_faults) {
  ++t.stats.answers;
  const TerminalFaults& fl = t.setup.faults;
  std::uniform_real_distribution<> u(0, 1);
  if (allow_faults) {
    if (fl.bad_checksum_rate > 0 && u(rng_) < fl.bad_checksum_rate) {
      bytes.back() ^= 0x5A;
      ++t.stats.damaged_sent;
    } else if (fl.cut_short_rate > 0 && u(rng_) < fl.cut_short_rate) {
      bytes.resize(9 + (bytes.size() - 12) / 2);
      ++t.stats.damaged_sent;
    }
    if (fl.stray_byte_rate > 0 && u(rng_) < fl.stray_byte_rate) bytes.insert(bytes.begin(), 0x55);
  }
  const uint32_t gap = fl.byte_gap_us ? fl.byte_gap_us : (pace_ ? kLineByteUs : 0);
  if (gap == 0) {
    write_all(fd_, bytes);
    return;
  }
  for (uint8_t b : bytes) {
    write_all(fd_, std::span<const uint8_t>(&b, 1));
    ::usleep(gap);
  }
}

}  // namespace sim
