// SPDX-License-Identifier: MIT
#include "soak/far_end.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "wire/commands.h"

namespace soak {

namespace {

using namespace wire::command;
using Phase = sim::TerminalSession::Phase;
using Step = sim::TerminalSession::Step;
// Plays the terminals at the far end: on_frame checks each host frame, finds its terminal by
// address, lets that terminal's session name the step, and then books the outcome or sends the
// next answer. It is the callback of line_ and holds mutex_ throughout, so the helpers it calls
// expect the lock to be held, while the public readers take it themselves. A request waits in its
// Terminal from choose_request until an ACK clears has_request. Gaps in service and the timeline
// are kept only after begin_measuring.
constexpr size_t kReportTextAt = 19;
constexpr size_t kMaxRequestData = sim::kMaxAnswerData;

// The caller sees to it that from + count lies within d. On a character that is no digit, *value
// is left as it was.
bool digits(const std::vector<uint8_t>& d, size_t from, size_t count, int* value) {
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (d[i] < '0' || d[i] > '9') return false;
    v = v * 10 + (d[i] - '0');
  }
  *value = v;
  return true;
}

// "%2d:%02d:%02d" of a real time of day.
bool time_reply_ok(const std::vector<uint8_t>& d) {
  if (d.size() != 8 || d[2] != ':' || d[5] != ':') return false;
  int h = 0, m = 0, s = 0;
  // A one-digit hour is padded with a blank, which digits() would refuse, so a copy with '0' in
  // its place is read. The last test below refuses a written zero: ' 7:05:09' passes, '07:05:09'
  // does not.
  std::vector<uint8_t> hour = {d[0] == ' ' ? static_cast<uint8_t>('0') : d[0], d[1]};
  return digits(hour, 0, 2, &h) && digits(d, 3, 2, &m) && digits(d, 6, 2, &s) && h < 24 &&
         m < 60 && s <= 60 && (d[0] != '0');
}

// "%.4d%.2d%.2d" of a real date.
bool date_reply_ok(const std::vector<uint8_t>& d) {
  int y = 0, mo = 0, day = 0;
  return d.size() == 8 && digits(d, 0, 4, &y) && digits(d, 4, 2, &mo) && digits(d, 6, 2, &day) &&
         y >= 2000 && mo >= 1 && mo <= 12 && day >= 1 && day <= 31;
}

}  // namespace

FarEnd::FarEnd(int fd, std::vector<TerminalPlan> plans, Ledger& ledger, HostFrames& host_frames,
               uint32_t seed)
    : line_(fd), ledger_(ledger), host_frames_(host_frames), rng_(seed) {
  const Time now = Clock::now();
  for (auto& plan : plans) {
    Terminal t;
    t.plan = std::move(plan);
    t.next_request = later(now, t.plan.request_every_s);
    // The first downloads come early, so that even a short run sees them;
    // the later ones keep to a timetable, so that every minute carries the
    // same download load and the exchanges of one minute can be held
    // against another's.
    t.first_download = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(rng_));
    t.next_download = t.first_download;
    terminals_.push_back(std::move(t));
  }
}

// line_ is declared ahead of the books its callback uses and so is destroyed after them; it has to
// be stopped before they go.
FarEnd::~FarEnd() { stop(); }

void FarEnd::start() {
  line_.start([this](const sim::HostFrame& f, sim::LineEnd::Clock::time_point) { on_frame(f); });
}

void FarEnd::stop() { line_.stop(); }

// Looked at only when a new request is chosen: a download already under way, or waiting to be
// acknowledged, runs on. The flag is atomic and needs no lock.
void FarEnd::stop_downloads() { downloads_allowed_ = false; }

void FarEnd::begin_measuring(Time origin, std::chrono::milliseconds window, size_t windows) {
  std::lock_guard lock(mutex_);
  measuring_ = true;
  origin_ = origin;
  window_ = window;
  windows_.assign(windows, 0);
  // The run's windows and the time its downloads may take to finish.
  seconds_.assign(static_cast<size_t>(window * windows / std::chrono::seconds(1)) + 60, Second{});
}

// Null before measuring, before the origin and past the last second, so callers test it; 2.7 s
// after the origin is entry 2. Call it with mutex_ held.
Second* FarEnd::second(Time now) {
  if (!measuring_ || now < origin_) return nullptr;
  const auto i = static_cast<size_t>((now - origin_) / std::chrono::seconds(1));
  return i < seconds_.size() ? &seconds_[i] : nullptr;
}

std::vector<Second> FarEnd::timeline() const {
  std::lock_guard lock(mutex_);
  return seconds_;
}

void FarEnd::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FarEnd::quiet() {
  std::lock_guard lock(mutex_);
  quiet_ = true;
}

Liveness FarEnd::liveness(Time end) const {
  std::lock_guard lock(mutex_);
  Liveness l;
  l.exchanges_per_window = windows_;
  const auto seconds_per_window = static_cast<size_t>(window_ / std::chrono::seconds(1));
  l.line_bytes_per_window.assign(windows_.size(), 0);
  for (size_t i = 0; i < seconds_.size() && seconds_per_window > 0; ++i) {
    const size_t w = i / seconds_per_window;
    // The spare seconds behind the last window are left out. With windows of 60 s, second 125
    // belongs to window 2.
    if (w < l.line_bytes_per_window.size()) l.line_bytes_per_window[w] += seconds_[i].host_bytes + seconds_[i].answer_bytes;
  }
  for (const Terminal& t : terminals_) {
    if (t.plan.faults.silent || !measuring_) continue;
    const auto slot = static_cast<size_t>(t.plan.slot);
    const Time since = t.last_served == Time{} ? origin_ : t.last_served;
    l.first_served_s[slot] = std::chrono::duration<double>((t.last_served == Time{} ? end : t.first_served) - origin_).count();
    // The gap still open at the end counts too: served at 10 s and 25 s with the end at 50 s and
    // no pauses, the longest is 25 s, not 15 s.
    const double tail = listening_s(since, end);
    const bool tail_longest = tail > t.longest_unserved_s;
    l.longest_unserved_with_pauses_s = std::max({l.longest_unserved_with_pauses_s, t.longest_with_pauses_s,
                                                 std::chrono::duration<double>(end - since).count()});
    l.longest_unserved_s[slot] = tail_longest ? tail : t.longest_unserved_s;
    l.longest_unserved_ended_s[slot] =
        std::chrono::duration<double>((tail_longest ? end : t.longest_unserved_end) - origin_).count();
  }
  return l;
}

void FarEnd::pause(uint32_t ms) {
  {
    std::lock_guard lock(mutex_);
    const Time now = Clock::now();
    pauses_.emplace_back(now, now + std::chrono::milliseconds(ms));
  }
  // Called with mutex_ released, so that this call does not keep on_frame() or the readers from
  // the lock.
  line_.pause(ms);
}

double FarEnd::listening_s(Time from, Time to) const {
  auto span = to - from;
  // Each pause takes off only its overlap with the span: from 10 s to 20 s, a pause from 18 s to
  // 25 s leaves 8 s. The pauses must not overlap one another, or the shared part goes twice.
  for (const auto& [begin, end] : pauses_) {
    const Time b = std::max(begin, from), e = std::min(end, to);
    if (e > b) span -= e - b;
  }
  return std::chrono::duration<double>(span).count();
}

void FarEnd::served(Terminal& t, Time now) {
  if (!measuring_) return;
  // The first service starts the first gap and closes none; liveness() reports the time before it
  // apart.
  if (t.last_served == Time{}) {
    t.first_served = t.last_served = now;
    return;
  }
  t.longest_with_pauses_s =
      std::max(t.longest_with_pauses_s, std::chrono::duration<double>(now - t.last_served).count());
  const double gap = listening_s(t.last_served, now);
  if (gap > t.longest_unserved_s) {
    t.longest_unserved_s = gap;
    t.longest_unserved_end = now;
  }
  t.last_served = now;
}

bool FarEnd::download_running() const {
  std::lock_guard lock(mutex_);
  // on_frame() drops everything once stalled, so a session caught in a download would stay there
  // and this would remain true for good.
  if (stalled_) return false;
  for (const Terminal& t : terminals_)
    if (t.session.downloading()) return true;
  return false;
}

FarEndFigures FarEnd::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

double FarEnd::exponential(double mean_s) {
  return std::exponential_distribution<double>(1.0 / mean_s)(rng_);
}

Time FarEnd::later(Time now, double mean_s) {
  // Zero means never, and is caught here because exponential() divides by the mean. Time::max()
  // then keeps the request from ever falling due.
  if (mean_s <= 0) return Time::max();
  return now + std::chrono::microseconds(static_cast<int64_t>(exponential(mean_s) * 1e6));
}

void FarEnd::on_frame(const sim::HostFrame& f) {
  std::lock_guard lock(mutex_);
  if (stalled_) return;
  if (!f.checksum_ok || f.source != 0x0001 || f.length != f.data.size()) {
    ledger_.count_malformed();
    return;
  }
  auto it = std::find_if(terminals_.begin(), terminals_.end(),
                         [&](const Terminal& t) { return t.plan.address == f.destination; });
  if (it == terminals_.end()) {
    ledger_.count_wrong_terminal();
    return;
  }
  Terminal& t = *it;
  const Time now = Clock::now();
  saw(t, 'h', f.command);
  // The frame's 12 bytes around its data: DLE STX, addresses, command,
  // length, DLE ETX, checksum.
  if (Second* s = second(now)) s->host_bytes += static_cast<uint32_t>(f.data.size() + 12);
  // Whether this terminal heard the frame damaged. The books below follow what
  // the host sent; only what the terminal does next follows what it heard.
  const bool spoilt = t.plan.heard_damaged_rate > 0 &&
                      std::uniform_real_distribution<double>(0, 1)(rng_) < t.plan.heard_damaged_rate;
  if (spoilt) ++figures_.heard_damaged;
  // Sorted out ahead of take(), which would see such a frame as out of turn while an answer awaits
  // its ACK, and end the exchange.
  if (f.command == kHostDataCommand) {
    // The host's own frames belong to no exchange: noted, and otherwise let be.
    host_frames_.arrived(t.plan.slot, f.data, spoilt);
    return;
  }
  const sim::TerminalSession::Turn turn = t.session.take(f);
  switch (turn.step) {
    case Step::Ack:
      if (t.answer_damaged) ++figures_.damaged_accepted;
      if (t.session.asked() == kNothing) {
        ledger_.count_malformed();  // "nothing to report" is never acknowledged
        note_fault(t, "ACK of nothing to report");
        // take() has moved on to AwaitReply; without this the next poll would book a missing
        // reply.
        t.session.close();
        return;
      }
      served(t, now);
      if (t.session.asked() == kMessageReport) ++figures_.reports_acked[static_cast<size_t>(t.plan.slot)];
      // Unheard, the ACK leaves the terminal unsure: the reply, when it
      // comes, says that the request was taken; without one it asks again.
      t.ack_unheard = spoilt;
      // Only the flag goes: the code, the data and sent_at stay, since on_reply() judges and books
      // the reply by them.
      t.has_request = false;
      return;
    case Step::Nack:
      // Heard or not, the request goes again at the next poll.
      if (t.answer_damaged) ++figures_.damaged_refused;
      else ++figures_.sound_refused;
      return;
    case Step::OutOfTurn:
      if (f.command == kNack && turn.was == Phase::Idle) {
        ++figures_.nacks_unanswered;
        return;
      }
      ++figures_.out_of_turn;  // nothing was asked, or not this
      note_fault(t, "host frame " + std::to_string(f.command) + " out of turn");
      return;
    case Step::Poll:
      if (turn.was == Phase::AwaitAck) {
        // The host did not see the answer at all, or took "nothing to
        // report"; the next poll asks again.
        if (t.answer_damaged) ++figures_.damaged_unseen;
        else if (t.session.asked() == kNothing) served(t, now);
      } else if (turn.was != Phase::Idle) {
        // Goes ahead of answer_poll() because it may set has_request again; the same request is
        // then repeated instead of a new one being chosen.
        reply_missing(t);
      }
      if (spoilt || quiet_) return;  // a poll it did not hear goes unanswered
      answer_poll(t);
      return;
    case Step::Reply:
    case Step::Refused:
      on_reply(t, f, spoilt);
      return;
    case Step::Block:
    case Step::End:
    case Step::Misplaced:
      on_download(t, f, turn.step);
      return;
  }
}

void FarEnd::choose_request(Terminal& t, Time now) {
  if (t.plan.download_code != 0 && downloads_allowed_ && now >= t.next_download) {
    ++t.downloads_started;
    const double jitter_s = std::uniform_real_distribution<double>(-2.0, 2.0)(rng_);
    // Counted from the first download and not from now, so delays do not add up: with a period of
    // 60 s, a count of 3 and a jitter of -1.5 s, the next is due 178.5 s after the first.
    t.next_download = t.first_download + std::chrono::microseconds(static_cast<int64_t>(
                                             (t.plan.download_every_s * t.downloads_started + jitter_s) * 1e6));
    t.request_code = t.plan.download_code;
    t.request_data.clear();
    t.has_request = true;
    return;
  }
  // An empty mix has to stop here, since front() below needs an entry. The weights of a mix must
  // add up to at least 1 for the draw.
  if (now < t.next_request || t.plan.request_mix.empty()) return;
  t.next_request = later(now, t.plan.request_every_s);
  int total = 0;
  for (auto& [code, weight] : t.plan.request_mix) total += weight;
  int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
  uint8_t code = t.plan.request_mix.front().first;
  // Weights 3 and 1 give picks from 0 to 3: 0, 1 and 2 fall to the first code, while 3 is reduced
  // to 0 and falls to the second.
  for (auto& [c, weight] : t.plan.request_mix) {
    if (pick < weight) {
      code = c;
      break;
    }
    pick -= weight;
  }
  t.request_code = code;
  t.request_data.clear();
  if (code == kMessageReport) {
    const uint32_t seq = next_report_seq_++;
    // Mostly texts that fit; some longer than the host's slot (the driver
    // keeps 250 of them); some filling the data to the last byte without a
    // closing zero.
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng_);
    size_t length;
    bool zero = true;
    if (kind < 16) {
      length = std::uniform_int_distribution<size_t>(kTextHeadSize, kMaxText)(rng_);
    } else if (kind < 19) {
      length = std::uniform_int_distribution<size_t>(kMaxText + 1, kMaxRequestData - kReportTextAt - 1)(rng_);
    } else {
      length = kMaxRequestData - kReportTextAt;
      zero = false;
    }
    const std::string text = make_text('R', t.plan.slot, seq, length);
    // The first five bytes are what the host must send back: 'E', the address, and the low 16 bits
    // of the number, high byte first, so 0x1234 goes as 0x12, 0x34. report_seq keeps the whole
    // number.
    t.request_data = {'E', static_cast<uint8_t>(t.plan.address >> 8),
                      static_cast<uint8_t>(t.plan.address & 0xFF), static_cast<uint8_t>(seq >> 8),
                      static_cast<uint8_t>(seq & 0xFF)};
    // Bytes the driver does not read; DLEs among them keep the doubling busy.
    for (size_t i = t.request_data.size(); i < kReportTextAt; ++i)
      t.request_data.push_back(i % 3 == 0 ? 0x10 : static_cast<uint8_t>(i));
    t.request_data.insert(t.request_data.end(), text.begin(), text.end());
    if (zero) t.request_data.push_back(0);
    t.report_seq = seq;
    // Booked once, when the text is made; repeats at later polls send the same text and number.
    ledger_.report_sent(t.plan.slot, seq, length);
  }
  t.has_request = true;
}

void FarEnd::answer_poll(Terminal& t) {
  if (t.plan.faults.silent) return;
  ++figures_.exchanges;
  const Time now = Clock::now();
  if (measuring_ && now >= origin_) {
    const auto window = static_cast<size_t>((now - origin_) / window_);
    if (window < windows_.size()) ++windows_[window];
  }
  if (Second* s = second(now)) ++s->exchanges;
  if (!t.has_request) {
    choose_request(t, now);
    if (t.has_request) t.sent_at = now;
  }
  const uint8_t code = t.has_request ? t.request_code : kNothing;
  std::vector<uint8_t> bytes = sim::encode_device_frame(
      t.plan.address, code,
      t.has_request ? std::span<const uint8_t>(t.request_data) : std::span<const uint8_t>());
  t.session.answered(code);
  saw(t, 't', code);
  send(t, std::move(bytes));
}

void FarEnd::saw(Terminal& t, char way, uint8_t code) {
  t.recent[t.recent_count++ % t.recent.size()] = {Clock::now(), way, code};
}

void FarEnd::note_fault(const Terminal& t, const std::string& what) const {
  std::string line = "slot " + std::to_string(t.plan.slot) + ": " + what + "; before it";
  const size_t n = std::min(t.recent_count, t.recent.size());
  // Oldest first, out of a ring whose count only grows: after 13 entries the loop runs from 3 to
  // 12, which are places 3 to 9 and then 0 to 2.
  for (size_t i = t.recent_count - n; i < t.recent_count; ++i) {
    const auto& s = t.recent[i % t.recent.size()];
    char one[48];
    std::snprintf(one, sizeof one, " %s %u at %.3f", s.way == 'h' ? "host" : "answer", s.code,
                  measuring_ ? std::chrono::duration<double>(s.at - origin_).count() : 0.0);
    line += one;
  }
  fault_notes().add(line);
}

void FarEnd::reply_missing(Terminal& t) {
  ++figures_.replies_missing;
  if (t.request_code == kMessageRequest) ledger_.message_exchange(t.plan.slot, t.sent_at, std::nullopt);
  if (sim::is_download(t.request_code)) {
    ++figures_.downloads;  // broken off: not intact
    t.download = {};
  } else if (t.ack_unheard) {
    // The ACK cleared only the flag, so setting it back repeats the old code, data and number at
    // the next answer.
    t.has_request = true;  // for all it knows the host never took it
    ++figures_.requests_resent;
  }
}

void FarEnd::on_download(Terminal& t, const sim::HostFrame& f, Step step) {
  if (Second* s = second(Clock::now())) ++s->download_frames;
  switch (step) {
    case Step::Block:
      t.download.add_block(f.data, t.plan.load_address);
      // Each block counts as service, so a long download does not look like a terminal left
      // waiting.
      served(t, Clock::now());
      return;
    case Step::End:
      ++figures_.downloads;
      ++figures_.served;
      served(t, Clock::now());
      // Judged before the reset below, which empties the image and sets addresses_ok back to true
      // for the next download.
      if (t.download.intact_for(t.plan.program)) ++figures_.downloads_intact;
      t.download = {};
      return;
    default:
      ledger_.count_wrong_terminal();
      note_fault(t, "host frame " + std::to_string(f.command) + " misplaced in a download");
      // The session stays in the download, but this flag lasts until the reset at its end, so the
      // program cannot count as intact.
      t.download.addresses_ok = false;
      return;
  }
}

void FarEnd::on_reply(Terminal& t, const sim::HostFrame& f, bool spoilt) {
  const uint8_t asked = t.request_code;
  // The ACK before it has already cleared has_request, so a refused request is dropped and not
  // repeated.
  if (f.command == kNack) {
    ++figures_.refused_after_ack;
    if (asked == kMessageRequest) ledger_.message_exchange(t.plan.slot, t.sent_at, std::nullopt, spoilt);
    if (sim::is_download(asked)) {
      ++figures_.downloads;  // refused: not intact
      t.download = {};
    }
    return;
  }
  if (f.command != asked) {
    ledger_.count_wrong_terminal();
    note_fault(t, "reply " + std::to_string(f.command) + " to request " + std::to_string(asked));
    if (asked == kMessageRequest) ledger_.message_exchange(t.plan.slot, t.sent_at, std::nullopt, spoilt);
    return;
  }
  // A reply heard damaged: the terminal has nothing from it; the books still
  // see what the host sent.
  if (spoilt) ++figures_.replies_spoilt;
  else ++figures_.served;
  if (t.ack_unheard && !spoilt) ++figures_.replies_after_unheard_ack;
  switch (asked) {
    case kAcknowledge:
      if (!f.data.empty()) ledger_.count_malformed();
      break;
    case kTime:
      if (!time_reply_ok(f.data)) ledger_.count_malformed();
      break;
    case kDate:
      if (!date_reply_ok(f.data)) ledger_.count_malformed();
      break;
    case kMessageRequest:
      ledger_.message_exchange(t.plan.slot, t.sent_at, std::string(f.data.begin(), f.data.end()), spoilt);
      break;
    case kMessageReport: {
      // Compared with the head of the request as choose_request() built it; the size test comes
      // first, so that both ranges hold five bytes.
      const bool echo_ok = f.data.size() == 5 &&
                           std::equal(f.data.begin(), f.data.end(), t.request_data.begin());
      if (echo_ok) {
        if (!spoilt) ledger_.report_served(t.plan.slot, t.report_seq);
      } else if (f.data.size() == 5 && f.data[0] == 'E' &&
                 (f.data[1] != t.request_data[1] || f.data[2] != t.request_data[2])) {
        ledger_.count_wrong_terminal();  // another terminal's echo
      } else {
        ledger_.count_malformed();
      }
      break;
    }
    default:
      break;
  }
}

void FarEnd::send(Terminal& t, std::vector<uint8_t> bytes) {
  // Booked ahead of the faults: the size of the sound frame, once, without stray bytes, second
  // copies or noise frames.
  if (Second* s = second(Clock::now())) s->answer_bytes += static_cast<uint32_t>(bytes.size());
  // Kept until the next answer, so that on_frame() can sort the host's ACK, NACK or silence by it.
  // A stray byte alone leaves it false, and a NACK then counts as sound_refused.
  t.answer_damaged = sim::spoil_answer(bytes, t.plan.faults, rng_);
  if (t.answer_damaged) ++figures_.damaged_sent;
  const sim::AnswerExtras extras = sim::draw_extras(t.plan.faults, rng_);
  figures_.late_sent += extras.late;
  figures_.duplicates_sent += extras.duplicate;
  figures_.noise_frames_sent += extras.noise_frame;
  // mutex_ is still held here, so the sleep of a late answer also keeps figures(), liveness() and
  // pause() waiting.
  sim::send_answer(line_, bytes, extras, t.plan.faults, t.plan.faults.byte_gap_us);
}

}  // namespace soak
