// SPDX-License-Identifier: MIT
#include "sim/terminal_network.h"

#include <cstdlib>

#include "wire/commands.h"

namespace sim {

using namespace wire::command;
using Phase = TerminalSession::Phase;
using Step = TerminalSession::Step;

// Plays several terminals on one line, keyed by address. The line's thread brings each host frame
// to on_frame(), which lets the addressed terminal's session classify it and then answers a poll,
// settles an acknowledgement or records a reply. A request moves from pending to the session when
// it is sent, and returns to pending if the host refuses it. mutex_ guards the terminals and rng_
// against callers on other threads.
TerminalNetwork::TerminalNetwork(int fd, std::vector<TerminalSpec> terminals, uint32_t seed)
    : line_(fd), rng_(seed) {
  for (auto& setup : terminals) {
    Terminal t;
    t.setup = std::move(setup);
    t.pending.assign(t.setup.script.begin(), t.setup.script.end());
    terminals_.emplace(t.setup.address, std::move(t));
  }
}

// line_ is declared first and so destroyed last: without this stop its thread could call
// on_frame() after mutex_ and terminals_ are gone.
TerminalNetwork::~TerminalNetwork() { stop(); }

void TerminalNetwork::start() {
  line_.start([this](const HostFrame& f, LineEnd::Clock::time_point) { on_frame(f); });
}

void TerminalNetwork::stop() { line_.stop(); }

TerminalStats TerminalNetwork::stats(uint16_t address) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  // An unknown address gives zeroed stats, the same as a terminal that has seen no traffic.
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

void TerminalNetwork::once(uint16_t address, const AnswerExtras& extras) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(address);
  if (it != terminals_.end()) it->second.next_extras = extras;
}

void TerminalNetwork::on_frame(const HostFrame& f) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(f.destination);
  // Such frames never reach a session, so a damaged frame leaves the terminal's phase as it was.
  if (it == terminals_.end() || !f.checksum_ok || f.source != kHostAddress) {
    ++stray_frames_;
    return;
  }
  Terminal& t = it->second;
  const TerminalSession::Turn turn = t.session.take(f);
  switch (turn.step) {
    case Step::Ack:
      ++t.stats.acks;
      return;
    case Step::Nack:
      // Damaged on the way: ask again at the next poll.
      ++t.stats.nacks;
      // answer_poll() already took the code off the queue; putting it in front repeats it before
      // newer requests.
      t.pending.push_front(t.session.asked());
      return;
    case Step::OutOfTurn:
      if (turn.was == Phase::Idle && f.command == kNack) ++t.stats.nacks;
      return;
    case Step::Poll:
      // A reply that never came: the host has moved on.
      if (turn.was == Phase::AwaitReply || turn.was == Phase::Download) t.stats.download.running = false;
      answer_poll(t);
      return;
    default:
      if (is_download(t.session.asked())) on_download(t, f, turn);
      else on_reply(t, f);
      return;
  }
}

void TerminalNetwork::answer_poll(Terminal& t) {
  ++t.stats.polls;
  // A silent terminal counts the poll but keeps its queue and any extras set by once() for later.
  if (t.setup.faults.silent) return;
  // Queued requests go first, then the random draw, then always_request. With a rate of 0.25,
  // about one poll in four that finds the queue empty draws a request.
  if (t.pending.empty() && t.setup.random_request_rate > 0 &&
      std::uniform_real_distribution<>(0, 1)(rng_) < t.setup.random_request_rate) {
    static constexpr uint8_t kCodes[] = {27, 28, 31, 34, 14};
    t.pending.push_back(kCodes[std::uniform_int_distribution<>(0, 4)(rng_)]);
  }
  if (t.pending.empty() && t.setup.always_request != 0) t.pending.push_back(t.setup.always_request);
  if (t.pending.empty()) {
    send(t, encode_device_frame(t.setup.address, kNothing, {}));
    return;
  }
  const uint8_t code = t.pending.front();
  t.pending.pop_front();
  std::vector<uint8_t> data = request_data(t, code);
  t.stats.last_request = code;
  t.session.answered(code);
  send(t, encode_device_frame(t.setup.address, code, data));
}

std::vector<uint8_t> TerminalNetwork::request_data(Terminal& t, uint8_t code) {
  if (code != 34) return {};
  std::string text = t.setup.texts_out.empty()
                         ? "report " + std::to_string(t.stats.texts_out + 1)
                         : t.setup.texts_out[t.next_text % t.setup.texts_out.size()];
  // The text starts at offset 19 and ends with a zero: "report 1" gives 19 + 8 + 1 = 28 bytes.
  // next_text moves on only in on_reply(), so a repeated request carries the same text and digit.
  std::vector<uint8_t> data = {'R', static_cast<uint8_t>('0' + t.next_text % 10), 'x', 'y', 'z'};
  data.resize(19, 0);
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0);
  return data;
}

void TerminalNetwork::on_download(Terminal& t, const HostFrame& f, TerminalSession::Turn turn) {
  DownloadState& d = t.stats.download;
  // The first frame after the request was acknowledged starts a new image, so nothing of an
  // earlier download remains in the result.
  if (turn.was == Phase::AwaitReply) {
    d = DownloadState{};
    d.running = true;
  }
  switch (turn.step) {
    case Step::Block:
      d.add_block(f.data, t.setup.program_load_address);
      return;
    case Step::End:
      d.running = false;
      d.finished = true;
      d.intact = d.intact_for(t.setup.program);
      ++t.stats.requests_served;
      ++t.stats.served_by_code[t.session.asked()];
      return;
    case Step::Refused:
      // Counted as a download gone wrong, not as a refusal.
      d.running = false;
      d.addresses_ok = false;
      return;
    default:
      d.addresses_ok = false;
      return;
  }
}

void TerminalNetwork::on_reply(Terminal& t, const HostFrame& f) {
  const uint8_t asked = t.session.asked();
  // Returning here leaves next_text alone, so a refused report is offered again with the same
  // text.
  if (f.command == kNack) {
    ++t.stats.refusals;
    return;
  }
  if (f.command != asked) {
    ++stray_frames_;
    return;
  }
  std::string text(f.data.begin(), f.data.end());
  switch (asked) {
    case 27: t.stats.time_text = text; break;
    case 28: t.stats.date_text = text; break;
    case 31:
      if (f.data.size() >= 5) {
        int n = std::atoi(text.substr(0, 3).c_str());
        // Three digits give the text's length, one byte follows, then the text and one last byte.
        // For "005", a byte, "HELLO" and a byte, n is 5 and the size 10, so substr(4, 5) yields
        // HELLO. Other sizes store no text but still count as served.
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
  ++t.stats.requests_served;
  ++t.stats.served_by_code[asked];
}

void TerminalNetwork::send(Terminal& t, std::vector<uint8_t> bytes) {
  ++t.stats.answers;
  const AnswerFaults& fl = t.setup.faults;
  // Both fault helpers are given the rng_ that answer_poll() draws from, so changing the order of
  // calls can change what a seed produces.
  if (spoil_answer(bytes, fl, rng_)) ++t.stats.damaged_sent;
  AnswerExtras extras = draw_extras(fl, rng_);
  // Extras from once() add to the drawn ones and cannot cancel them; clearing them below limits
  // them to one answer.
  extras.late |= t.next_extras.late;
  extras.duplicate |= t.next_extras.duplicate;
  extras.noise_frame |= t.next_extras.noise_frame;
  t.next_extras = {};
  if (extras.late || extras.duplicate || extras.noise_frame) ++t.stats.extras_sent;
  // A terminal's own byte gap wins over line pacing, and 0 means no gap. on_frame() still holds
  // mutex_, so stats() and request() wait until this call returns.
  send_answer(line_, bytes, extras, fl, fl.byte_gap_us ? fl.byte_gap_us : (pace_ ? kLineByteUs : 0));
}

}  // namespace sim
