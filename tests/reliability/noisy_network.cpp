// SPDX-License-Identifier: MIT
#include "tests/reliability/noisy_network.h"

#include <chrono>

#include "sim/device_frame.h"
#include "wire/commands.h"

namespace rel {

namespace {

using namespace wire::command;
constexpr size_t kTextOffset = 19;
constexpr uint32_t kSeqModulus = 1000;

// The noise goes on for as long as the host lets it: a write waits for room
// until the network stops.
sim::LineEndOptions line_options() {
  sim::LineEndOptions o;
  o.poll_ms = 20;
  o.retry_ms = 5;
  o.give_up_ms = 0;
  return o;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 'E', three digits of the sequence number, and a check byte that any flipped
// bit in the other four breaks.
std::vector<uint8_t> EchoOf(uint32_t seq) {
  // Number 7 becomes 'E' '0' '0' '7' and the check byte 0x72. Numbers from 1000 on would lose
  // their leading digits.
  std::vector<uint8_t> echo = {'E', static_cast<uint8_t>('0' + seq / 100 % 10),
                               static_cast<uint8_t>('0' + seq / 10 % 10),
                               static_cast<uint8_t>('0' + seq % 10)};
  echo.push_back(static_cast<uint8_t>(echo[0] ^ echo[1] ^ echo[2] ^ echo[3]));
  return echo;
}

// Reverses EchoOf, giving nullopt for a wrong length, a failed check or a non-digit, so a mangled
// echo is never taken for another answer's number.
std::optional<uint32_t> SeqOfEcho(const std::vector<uint8_t>& echo) {
  if (echo.size() != 5 || echo[0] != 'E' || (echo[0] ^ echo[1] ^ echo[2] ^ echo[3]) != echo[4])
    return std::nullopt;
  uint32_t seq = 0;
  for (int i = 1; i <= 3; ++i) {
    if (echo[i] < '0' || echo[i] > '9') return std::nullopt;
    seq = seq * 10 + (echo[i] - '0');
  }
  return seq;
}

}  // namespace

// Address 11 and number 7 give "11#7|11#7".
std::string NoisyNetwork::TextOf(uint16_t address, uint32_t seq) {
  const std::string half = std::to_string(address) + "#" + std::to_string(seq);
  return half + "|" + half;
}

// "12#40|12#40" yields 40 for address 12 and nullopt for address 11, which is how a text in the
// wrong slot is noticed. A half with no digits after '#' is refused as well.
std::optional<uint32_t> NoisyNetwork::SeqOf(const std::string& text, uint16_t address) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos || text.substr(0, bar) != text.substr(bar + 1)) return std::nullopt;
  const std::string head = std::to_string(address) + "#";
  const std::string half = text.substr(0, bar);
  if (half.compare(0, head.size(), head) != 0 || half.size() == head.size()) return std::nullopt;
  uint32_t seq = 0;
  for (size_t i = head.size(); i < half.size(); ++i) {
    if (half[i] < '0' || half[i] > '9') return std::nullopt;
    seq = seq * 10 + static_cast<uint32_t>(half[i] - '0');
  }
  return seq;
}

NoisyNetwork::NoisyNetwork(int fd, std::vector<uint16_t> reporters, uint16_t endless,
                           NoiseOptions options)
    : line_(fd, line_options()), options_(options), rng_(options.seed) {
  for (uint16_t a : reporters) terminals_[a] = Terminal{};
  if (endless != 0) terminals_[endless].endless = true;
}

NoisyNetwork::~NoisyNetwork() { stop(); }

void NoisyNetwork::start() {
  stop_ = false;
  line_.start([this](const sim::HostFrame& f, sim::LineEnd::Clock::time_point) {
    if (!f.checksum_ok || f.source != sim::kHostAddress) {
      ++bad_host_frames_;
      return;
    }
    on_host_frame(f.destination, f.command, f.data);
  });
  streamer_ = std::thread([this] { stream(); });
}

void NoisyNetwork::stop() {
  stop_ = true;
  line_.stop();
  if (streamer_.joinable()) streamer_.join();
}

void NoisyNetwork::babble_for(uint32_t ms) {
  // Widened to 64 bits before multiplying; in 32 bits anything above 4,294 ms would wrap.
  babble_until_ns_ = NowNs() + int64_t{ms} * 1'000'000;
  babbling_ = true;
}

void NoisyNetwork::stream() {
  std::mt19937 rng(options_.seed ^ 0xB0B);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    const bool babble = NowNs() < babble_until_ns_.load();
    if (babbling_ && !babble) babbling_ = false;
    const bool endless = endless_sending_.load();
    if (!babble && !endless) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      next = std::chrono::steady_clock::now();
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      line_clean_ = false;
    }
    write_all({babble ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>('Z')});
    next += std::chrono::microseconds(sim::kLineByteUs);
    std::this_thread::sleep_until(next);
  }
}

// Returns a snapshot. clean_unserved is worked out on the copy at each call, so repeated calls do
// not add up; an unknown address gives all zeros.
TerminalBooks NoisyNetwork::books(uint16_t address) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it == terminals_.end()) return {};
  TerminalBooks b = it->second.books;
  b.answers = it->second.next_seq;
  for (const auto& [seq, a] : it->second.answers) {
    // The last answer may still have been on its way when the line stopped.
    if (seq + 1 == it->second.next_seq) continue;
    if (a.clean && !a.damaged && !a.unheard && !a.replied) ++b.clean_unserved;
  }
  return b;
}

bool NoisyNetwork::sent_sound(uint16_t address, uint32_t seq) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it == terminals_.end()) return false;
  auto a = it->second.answers.find(seq);
  return a != it->second.answers.end() && !a->second.damaged;
}

void NoisyNetwork::write_all(const std::vector<uint8_t>& bytes) { line_.write(bytes); }

void NoisyNetwork::on_host_frame(uint16_t destination, uint8_t command,
                                 const std::vector<uint8_t>& data) {
  // Stays locked through any answer or junk written below, so the ledger and the line state change
  // as one step.
  std::lock_guard lock(mutex_);
  // The endless answer goes on only while the host listens.
  endless_sending_ = false;
  auto it = terminals_.find(destination);
  if (it == terminals_.end()) {
    ++bad_host_frames_;
    return;
  }
  Terminal& t = it->second;

  if (command == kPoll) {
    // Both leftovers must be settled before answer() overwrites answered_ and answered_seq_.
    if (answered_ != 0) {
      // Neither ACK nor NACK: the answer came too late for the host, and its
      // bytes wait in the host's input.
      terminals_[answered_].answers[answered_seq_].unheard = true;
      line_clean_ = false;
      answered_ = 0;
    }
    if (reply_due_to_ != 0) {
      ++terminals_[reply_due_to_].books.lost_replies;
      reply_due_to_ = 0;
    }
    ++t.books.polls;
    answer(destination, t);
    return;
  }
  if (command == kAck) {
    if (answered_ != destination) {
      ++t.books.stray_frames;
      return;
    }
    ++t.books.acks;
    // Cleared at once, so a second ACK for the same answer counts as stray.
    answered_ = 0;
    if (t.endless) {
      ++t.books.damaged_accepted;  // nothing it sends can be sound
      return;
    }
    reply_due_to_ = destination;
    return;
  }
  if (command == kNack) {
    // Tested first: after an ACK the reply is what is due, so a NACK now takes its place and
    // closes the exchange.
    if (reply_due_to_ == destination) {
      ++t.books.wrong_replies;  // the service refused a report it serves
      reply_due_to_ = 0;
    } else if (answered_ == destination) {
      ++t.books.nacks;
      answered_ = 0;
      line_clean_ = false;  // what the host refused may not all have been read
    } else {
      ++t.books.stray_frames;
      return;
    }
    maybe_junk();
    return;
  }
  if (reply_due_to_ != destination) {
    ++t.books.stray_frames;
    return;
  }
  reply_due_to_ = 0;
  // A reply with another command carries no usable echo and ends up among the wrong replies.
  const std::optional<uint32_t> seq = command == kMessageReport ? SeqOfEcho(data) : std::nullopt;
  auto a = seq ? t.answers.find(*seq) : t.answers.end();
  if (a == t.answers.end()) {
    ++t.books.wrong_replies;
  } else if (a->second.damaged) {
    ++t.books.damaged_accepted;
  } else {
    ++t.books.replies;
    t.books.last_replied = *seq;
    a->second.replied = true;
    // Accepted means read to its last byte, and everything before it too:
    // nothing waits when it was the latest write.
    line_clean_ = a->second.write_id == writes_ && !babbling_;
  }
  // Comes after line_clean_ is set, because junk makes the line dirty again.
  maybe_junk();
}

void NoisyNetwork::answer(uint16_t address, Terminal& t) {
  if (t.next_seq >= kSeqModulus) return;  // the echo has three digits: this terminal falls silent
  const uint32_t seq = t.next_seq++;
  Answer a;
  a.clean = line_clean_ && !babbling_;
  a.write_id = ++writes_;
  std::vector<uint8_t> line;
  if (t.endless) {
    // A header that announces 300 bytes; the data that never ends follow
    // from the streamer.
    line = sim::encode_device_frame(address, kMessageReport, std::vector<uint8_t>(300));
    line.resize(sim::kDataAt);
    a.damaged = true;
  } else {
    std::vector<uint8_t> data = EchoOf(seq);
    data.resize(kTextOffset, '.');
    const std::string text = TextOf(address, seq);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    line = sim::encode_device_frame(address, kMessageReport, data);
    if (std::uniform_real_distribution<>(0, 1)(rng_) < options_.flip_rate) {
      // Past DLE STX and the host's address: the receiver puts those back
      // itself, so a flip there may be repaired rather than refused.
      const size_t at = std::uniform_int_distribution<size_t>(sim::kSourceAt, line.size() - 1)(rng_);
      line[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng_));
      a.damaged = true;
    }
  }
  (a.damaged ? t.books.damaged_sent : t.books.sound_sent) += 1;
  t.answers[seq] = a;
  answered_ = address;
  answered_seq_ = seq;
  line_clean_ = false;  // until the host shows that it read the answer whole
  write_all(line);
  if (t.endless) endless_sending_ = true;
}

void NoisyNetwork::maybe_junk() {
  std::uniform_real_distribution<> u(0, 1);
  // The draw lies in [0, 1), so a rate of 1 adds junk after every exchange.
  if (options_.junk_rate <= 0 || u(rng_) >= options_.junk_rate) return;
  std::vector<uint8_t> junk(std::uniform_int_distribution<size_t>(1, 40)(rng_));
  for (auto& b : junk) b = static_cast<uint8_t>(rng_());
  ++writes_;
  line_clean_ = false;
  write_all(junk);
}

}  // namespace rel
