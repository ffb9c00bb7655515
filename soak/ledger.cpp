// SPDX-License-Identifier: MIT
#include "soak/ledger.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace soak {

namespace {

// Keeps, for each slot, the texts posted to it and the reports sent from it, and turns every
// exchange or read into counts of delivered, lost, duplicated, stale or malformed texts.
// post_begin and post_end bracket a post; message_exchange then matches the text in a reply, which
// names its slot and sequence number, with the posts still kept. Reports are noted by report_sent
// and report_served and judged by the read methods, mostly through check_report. One mutex guards
// the ledger; check_report, settle_dropped and posts_seen take no lock and rely on their caller's.
// Losses and duplicates also leave a line in the shared fault notes, and the self-check at the end
// runs the rules on made-up histories.
char filler(uint32_t seq, size_t position) {
  return static_cast<char>('a' + (seq * 7 + position) % 26);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Kind H, slot 9 and sequence 12345 give the head "H09.00012345:", which parse_text reads back by
// fixed positions. A length shorter than the head still gives the whole head.
std::string make_text(char kind, int slot, uint32_t seq, size_t length) {
  char head[kTextHeadSize + 1];
  std::snprintf(head, sizeof head, "%c%02d.%08u:", kind, slot, static_cast<unsigned>(seq % 100000000u));
  std::string text(head, kTextHeadSize);
  for (size_t i = kTextHeadSize; i < length; ++i) text.push_back(filler(seq, i));
  return text;
}

// Accepts a text only when its head has the right form and every later character is the filler its
// sequence number calls for. The length is not part of the text, so one cut short after the head
// still parses; callers must compare lengths themselves.
std::optional<TextId> parse_text(char kind, std::string_view text) {
  if (text.size() < kTextHeadSize || text[0] != kind || text[3] != '.' || text[12] != ':')
    return std::nullopt;
  for (size_t i : {1u, 2u})
    if (!is_digit(text[i])) return std::nullopt;
  for (size_t i = 4; i < 12; ++i)
    if (!is_digit(text[i])) return std::nullopt;
  TextId id;
  id.slot = (text[1] - '0') * 10 + (text[2] - '0');
  // Eight digits reach 99999999 at most, which fits in 32 bits.
  for (size_t i = 4; i < 12; ++i) id.seq = id.seq * 10 + static_cast<uint32_t>(text[i] - '0');
  if (id.slot >= kSlots) return std::nullopt;
  for (size_t i = kTextHeadSize; i < text.size(); ++i)
    if (text[i] != filler(id.seq, i)) return std::nullopt;
  return id;
}

void FaultNotes::begin(Time origin) {
  std::lock_guard lock(mutex_);
  origin_ = origin;
  lines_.clear();  // the self-check's own faults are not the run's
}

void FaultNotes::add(const std::string& what) {
  std::lock_guard lock(mutex_);
  // Once the list is full, later notes are dropped, so the earliest faults are the ones kept.
  if (lines_.size() >= kMax) return;
  char at[32];
  std::snprintf(at, sizeof at, "%.3f s: ", std::chrono::duration<double>(Clock::now() - origin_).count());
  lines_.push_back(at + what);
}

// Gives a time in seconds since begin, on the same scale as the stamps that add puts before its
// notes.
std::string FaultNotes::at(Time t) const {
  std::lock_guard lock(mutex_);
  char s[32];
  std::snprintf(s, sizeof s, "%.3f", std::chrono::duration<double>(t - origin_).count());
  return s;
}

std::vector<std::string> FaultNotes::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

FaultNotes& fault_notes() {
  // Built on the first call and shared by all callers; the language makes that first construction
  // safe between threads.
  static FaultNotes notes;
  return notes;
}

// Called before the post is made, so that an exchange running at the same time already finds the
// text among the candidates, with ended still false.
void Ledger::post_begin(int slot, uint32_t seq, size_t length) {
  std::lock_guard lock(mutex_);
  if (length > kMaxText) return;  // refused: the slot must not change
  Slot& s = slots_[slot];
  Post p;
  p.seq = seq;
  p.length = length;
  p.begin = Clock::now();
  s.posts.push_back(p);
  // Only the newest kKeptPosts stay. Each one dropped is settled first, or a replaced text would
  // vanish from the figures.
  while (s.posts.size() > kKeptPosts) {
    settle_dropped(s.posts.front());
    s.posts.pop_front();
  }
}

void Ledger::post_end(int slot, uint32_t seq, int32_t result) {
  std::lock_guard lock(mutex_);
  Slot& s = slots_[slot];
  // post_begin keeps no record of an over-long text, so the newest post then has another sequence
  // number. This relies on the posts of one slot not overlapping each other.
  if (s.posts.empty() || s.posts.back().seq != seq) {
    // An over-long text: only the refusal is right.
    if (result == -1) ++figures_.refused_posts;
    else ++figures_.refusals_wrong;
    return;
  }
  Post& p = s.posts.back();
  // An accepted post returns its own length. With any other result the post is taken out again, so
  // that later exchanges are not judged by a text the slot may never have held.
  if (result != static_cast<int32_t>(p.length)) {
    ++figures_.refusals_wrong;
    s.posts.pop_back();
    return;
  }
  p.end = Clock::now();
  // From here on the post can count as settled for requests that go out after its end.
  p.ended = true;
  if (p.length == 0) ++figures_.cancels;
  else ++figures_.posted;
}

// Counts a text that left the history without any outcome. Cancels have no text to replace, and a
// delivered or lost text has been counted already.
void Ledger::settle_dropped(const Post& p) {
  if (p.length > 0 && !p.delivered && !p.lost) ++figures_.replaced;
}

// The slot's last posts with their times, for a fault's note.
std::string Ledger::posts_seen(const Slot& s) const {
  std::string line = "; posts";
  // The test keeps the unsigned subtraction from wrapping when there are three posts or fewer.
  const size_t from = s.posts.size() > 3 ? s.posts.size() - 3 : 0;
  for (size_t i = from; i < s.posts.size(); ++i) {
    const Post& p = s.posts[i];
    char one[120];
    std::snprintf(one, sizeof one, " %u (%zu bytes, %s %s%s%s)", static_cast<unsigned>(p.seq), p.length,
                  fault_notes().at(p.begin).c_str(), p.ended ? "to " : "on", p.ended ? fault_notes().at(p.end).c_str() : "",
                  p.delivered ? ", delivered" : "");
    line += one;
  }
  return line;
}

// Judges one request and its reply in three steps: work out which posts the slot may have held,
// match the text in the reply with them, then decide whether a text went missing. asked is the
// time the first copy of the request went out.
void Ledger::message_exchange(int slot, Time asked, const std::optional<std::string>& reply_data,
                              bool reply_spoilt) {
  std::lock_guard lock(mutex_);
  ++figures_.message_exchanges;
  Slot& s = slots_[slot];
  // The posts the slot may have held while the host served this request:
  // the last one that had returned before the request first went out
  // (settled), and every one after it. The host may take any copy of a
  // request the terminal sent again before the ACK, and a far end that lags
  // behind the line (after a pause) reads the reply long after the host
  // chose the text, so the window runs from the first copy to now and may
  // hold several posts.
  Post* latest = s.posts.empty() ? nullptr : &s.posts.back();
  Post* settled = nullptr;
  size_t first_candidate = 0;
  // Runs from the newest post back to the oldest. With post 1 ended before asked and posts 2 and 3
  // made after it, settled is post 1 and the candidates are 1, 2 and 3.
  for (size_t i = s.posts.size(); i-- > 0;) {
    // The comparison is strict: a post that ended at the very tick of the request does not count
    // as settled.
    if (s.posts[i].ended && s.posts[i].end < asked) {
      settled = &s.posts[i];
      first_candidate = i;
      break;
    }
  }
  // Certain: the settled post is the latest, so the slot held its text (or
  // nothing, when an earlier exchange took it) all through this exchange.
  // With no post settled in the kept history, the slot's text is not known
  // unless it never had one.
  const bool certain = latest == nullptr || settled == latest;
  const auto candidate = [&](const Post* p) {
    // No kept post had ended before the request, so none of them can be ruled out.
    if (settled == nullptr) return true;
    for (size_t i = first_candidate; i < s.posts.size(); ++i)
      if (&s.posts[i] == p) return true;
    return false;
  };

  std::optional<std::string> text;
  if (!reply_data) {
    ++figures_.replies_missing;
  } else {
    const std::string& d = *reply_data;
    // The reply data are three digits of count, a NUL, the text and a closing NUL. The shortest is
    // five bytes, with count 000 and no text.
    const bool head_ok = d.size() >= 5 && is_digit(d[0]) && is_digit(d[1]) && is_digit(d[2]) && d[3] == 0;
    const size_t n = head_ok ? static_cast<size_t>((d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0')) : 0;
    // A count of 040 needs exactly 45 bytes. The size is compared before d[n + 4] is read, which
    // keeps that index inside the data. A NUL within the text is refused too.
    if (!head_ok || n > kMaxText || d.size() != n + 5 || d[n + 4] != 0 ||
        std::memchr(d.data() + 4, 0, n) != nullptr) {
      ++figures_.malformed;
    } else {
      text = d.substr(4, n);
    }
  }

  Post* got = nullptr;
  // An empty text is a sound reply that hands nothing over; whether it was right is decided at the
  // end.
  if (text && !text->empty()) {
    const auto id = parse_text('H', *text);
    if (!id) {
      ++figures_.malformed;
    } else if (id->slot != slot) {
      // got stays null here and in the malformed branches, so a text that was surely in the slot
      // is counted as lost as well.
      ++figures_.wrong_terminal;
    } else {
      Post* match = nullptr;
      for (Post& p : s.posts)
        if (p.seq == id->seq) match = &p;
      // When the slot's content is certain only the newest post may come; otherwise any post in
      // the window may.
      const bool allowed = match != nullptr && (certain ? match == latest : candidate(match));
      // Sequence numbers in a slot are taken to rise, so one above the newest was never posted,
      // while a lower one that is not found has already left the history.
      if (match == nullptr && (s.posts.empty() || id->seq > s.posts.back().seq)) {
        ++figures_.malformed;  // never posted
      } else if (match == nullptr || match->delivered || !allowed) {
        ++figures_.duplicated;  // handed over before, or replaced before it was asked for
        // The calls to at() finish before add takes the notes' lock, so the two do not block each
        // other.
        fault_notes().add("slot " + std::to_string(slot) + ": text " + std::to_string(id->seq) +
                          (match == nullptr ? " (no longer kept)" : match->delivered ? " handed over again" : " replaced before it was asked for") +
                          " in the reply to the request of " + fault_notes().at(asked) + posts_seen(s));
      } else if (match->length != text->size()) {
        // The filler matched but the length did not, as when a text was cut at its end.
        ++figures_.malformed;
      } else {
        // Handed over either way: it must not come a second time.
        match->delivered = true;
        // Its loss was counted in an earlier exchange; counting it as delivered too would give one
        // post two outcomes.
        if (!match->lost) {  // one asked for earlier and missed stays lost
          if (reply_spoilt) {
            match->lost_on_line = true;
            ++figures_.lost_on_line;
          } else {
            ++figures_.delivered;
          }
        }
        // Set for a spoilt reply too, which keeps the text from being counted as lost below.
        got = match;
      }
    }
  }

  // Counts a post as lost at most once, and passes over a missing post, a cancel and a text
  // already handed over.
  auto lose = [&](Post* p) {
    if (p == nullptr || p->length == 0 || p->delivered || p->lost) return;
    p->lost = true;
    ++figures_.lost;
    fault_notes().add("slot " + std::to_string(slot) + ": text " + std::to_string(p->seq) + " lost (" +
                      (reply_data ? "the reply held " + (text ? "text of " + std::to_string(text->size()) + " bytes" : std::string("no text")) : std::string("no reply")) +
                      ") with the request of " + fault_notes().at(asked) + posts_seen(s));
  };
  if (certain) {
    // A missing, malformed or empty reply, or one with another text, all lose the newest post if
    // it was still waiting.
    if (got != latest) lose(latest);
  } else if (text && text->empty() && settled != nullptr) {
    // Empty is right only when one of the texts the slot may have held was
    // empty or already handed over; otherwise the text it held when the
    // request went out is the one that went missing.
    auto empty_ok = [](const Post& p) { return p.length == 0 || p.delivered || p.lost; };
    bool any_empty = false;
    for (size_t i = first_candidate; i < s.posts.size(); ++i) any_empty = any_empty || empty_ok(s.posts[i]);
    // With posts 1, 2 and 3 all waiting, an empty reply cannot be right, and post 1 is the one
    // noted as lost. A missing or malformed reply loses nothing in this uncertain case.
    if (!any_empty) lose(settled);
  }
}

void Ledger::report_sent(int slot, uint32_t seq, size_t length) {
  std::lock_guard lock(mutex_);
  Slot& s = slots_[slot];
  // Only the newest report is compared, so a repeat must come before the slot's next report to be
  // recognised.
  if (!s.reports.empty() && s.reports.back().seq == seq) return;  // sent again after a refusal
  ++figures_.reports_sent;
  s.reports.push_back({seq, length});
  while (s.reports.size() > kKeptReports) s.reports.pop_front();
}

void Ledger::report_served(int slot, uint32_t seq) {
  std::lock_guard lock(mutex_);
  // Used only by final_report_read, as the oldest report that the last read may still show.
  slots_[slot].last_served = seq;
}

// Judges one read and counts at most one fault. It returns true when the read was sound, with
// seq_out set if there was a text. The caller must fill all kMaxText + 1 bytes of area with
// guard_byte before the read, or untouched bytes cannot be told from written ones.
bool Ledger::check_report(int slot, int32_t result, const char* area, char guard_byte,
                          std::optional<uint32_t>* seq_out) {
  Slot& s = slots_[slot];
  constexpr size_t kArea = kMaxText + 1;
  if (result == 0) {
    for (size_t i = 0; i < kArea; ++i) {
      if (area[i] != guard_byte) {
        ++figures_.malformed;  // nothing to read, yet the area was written
        return false;
      }
    }
    if (s.last_read) {
      ++figures_.reports_stale;  // a delivered text never goes away
      return false;
    }
    return true;
  }
  // The range is tested first, so area[result] lies within the area. strlen then finds a NUL that
  // comes too early, which would make the text shorter than the result says.
  if (result < 0 || result > static_cast<int32_t>(kMaxText) || area[result] != '\0' ||
      std::strlen(area) != static_cast<size_t>(result)) {
    ++figures_.malformed;
    return false;
  }
  const auto id = parse_text('R', std::string_view(area, static_cast<size_t>(result)));
  if (!id) {
    ++figures_.malformed;
    return false;
  }
  if (id->slot != slot) {
    ++figures_.wrong_terminal;
    return false;
  }
  // Nothing was sent from this slot, or nothing this new, so the text cannot be a report of its
  // own.
  if (s.reports.empty() || id->seq > s.reports.back().seq) {
    ++figures_.malformed;  // never reported
    return false;
  }
  for (const ReportSent& r : s.reports) {
    // A report longer than kMaxText is expected cut to that size. One that has left the kept list
    // passes without a length check.
    if (r.seq == id->seq && static_cast<size_t>(result) != std::min(r.length, kMaxText)) {
      ++figures_.malformed;
      return false;
    }
  }
  // Reading the same report again is sound; only a step back to an older one is stale.
  if (s.last_read && id->seq < *s.last_read) {
    ++figures_.reports_stale;
    return false;
  }
  s.last_read = id->seq;
  *seq_out = id->seq;
  return true;
}

void Ledger::report_read(int slot, int32_t result, const char* area, char guard_byte) {
  std::lock_guard lock(mutex_);
  ++figures_.reports_read;
  std::optional<uint32_t> seq;
  // The return value is not needed here, as check_report counts the fault itself.
  check_report(slot, result, area, guard_byte, &seq);
}

void Ledger::final_report_read(int slot, int32_t result, const char* area, char guard_byte) {
  std::lock_guard lock(mutex_);
  ++figures_.reports_read;
  std::optional<uint32_t> seq;
  // A read that has already been counted as a fault is not judged a second time.
  if (!check_report(slot, result, area, guard_byte, &seq)) return;
  // An empty read is stale as well once any report has been served.
  const Slot& s = slots_[slot];
  // A report sent after the last served one may have been stored while its
  // reply was still on the way; anything older than the last served is stale.
  if (s.last_served && (!seq || *seq < *s.last_served)) ++figures_.reports_stale;
}

// Judges a read that also gives the slot's running count of reports. The count decides first:
// lower is a fault, equal must hand over nothing, and higher must bring a text, which check_report
// then judges.
void Ledger::report_read_new(int slot, int32_t result, const char* area, char guard_byte,
                             uint32_t sequence, bool final) {
  std::lock_guard lock(mutex_);
  ++figures_.new_reads;
  Slot& s = slots_[slot];
  constexpr size_t kArea = kMaxText + 1;
  if (sequence < s.sequence) {
    ++figures_.sequence_faults;  // the count went back
  } else if (sequence == s.sequence) {
    // Nothing new: nothing handed over, nothing written.
    bool untouched = result == 0;
    // Stops at the first changed byte, and looks at none when the result alone shows a fault.
    for (size_t i = 0; untouched && i < kArea; ++i) untouched = area[i] == guard_byte;
    if (!untouched) ++figures_.sequence_faults;
  } else {
    ++figures_.new_texts;
    // A step from 1 to 4 means three new reports, of which this read shows one, so 4 - 1 - 1 = 2
    // went unread.
    figures_.reports_unread += sequence - s.sequence - 1;
    // Moved on before the text is judged, so one bad text does not make the next read look wrong
    // too.
    s.sequence = sequence;
    // These terminals never report an empty text.
    std::optional<uint32_t> seq;
    if (result <= 0) ++figures_.sequence_faults;
    else check_report(slot, result, area, guard_byte, &seq);
  }
  // Adds the slot's highest count, so final must be passed once per slot or its reports are summed
  // twice.
  if (final) figures_.reports_stored += s.sequence;
}

uint32_t Ledger::reports_counted(int slot) {
  std::lock_guard lock(mutex_);
  return slots_[slot].sequence;
}

// Settles what is still open: in each slot every post but the newest was replaced, and the newest,
// if it is still waiting, is pending.
Figures Ledger::finish() {
  std::lock_guard lock(mutex_);
  for (Slot& s : slots_) {
    // Written as i + 1 so that an empty history does not wrap the unsigned size.
    for (size_t i = 0; i + 1 < s.posts.size(); ++i) settle_dropped(s.posts[i]);
    if (!s.posts.empty()) {
      const Post& last = s.posts.back();
      if (last.length > 0 && !last.delivered && !last.lost) ++figures_.pending;
    }
    // With the posts gone, a second call returns the same totals instead of counting them again.
    s.posts.clear();
  }
  return figures_;
}

// ---- self-check --------------------------------------------------------

namespace {

// Builds reply data in the form message_exchange expects: a text of 40 bytes becomes "040", a NUL,
// the text and a NUL, 45 bytes in all.
std::string reply_for(const std::string& text) {
  char head[4];
  std::snprintf(head, sizeof head, "%03zu", text.size());
  std::string d(head, 3);
  d.push_back('\0');
  d += text;
  d.push_back('\0');
  return d;
}

// The added microsecond puts the request strictly after a post that has just ended, even if the
// clock has not moved on, so that post counts as settled.
Time after_now() { return Clock::now() + std::chrono::microseconds(1); }

// A request's time with posts before and after it that the clock tells apart.
Time between_posts() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Time t = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

struct Case {
  const char* what;
  bool (*run)();
};

bool posted(Ledger& l, int slot, uint32_t seq, size_t length) {
  l.post_begin(slot, seq, length);
  l.post_end(slot, seq, static_cast<int32_t>(length));
  return true;
}

// Each case has a ledger of its own, so their order does not matter. The fault notes are shared,
// though, and fill with the faults made here.
const Case kCases[] = {
    {"a text asked for and answered with nothing is lost",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), reply_for(""));
       return l.finish().lost == 1;
     }},
    {"a text asked for without a reply is lost",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), std::nullopt);
       Figures f = l.finish();
       return f.lost == 1 && f.replies_missing == 1;
     }},
    {"a text handed over is delivered, the second time duplicated",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)));
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)));
       Figures f = l.finish();
       return f.delivered == 1 && f.duplicated == 1 && f.lost == 0;
     }},
    {"another slot's text is a wrong-terminal frame",
     [] {
       Ledger l;
       posted(l, 1, 1, 40);
       // Slot 2 has no post of its own, so nothing is lost there.
       l.message_exchange(2, after_now(), reply_for(make_text('H', 1, 1, 40)));
       return l.finish().wrong_terminal == 1;
     }},
    {"a replaced text handed over is duplicated and its replacement lost",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       posted(l, 3, 2, 50);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)));
       Figures f = l.finish();
       return f.duplicated == 1 && f.lost == 1;
     }},
    {"a cancelled text must not come",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       posted(l, 3, 2, 0);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)));
       Figures f = l.finish();
       // Post 2 is a cancel and cannot be lost; post 1 never came in time and is settled as
       // replaced by finish.
       return f.duplicated == 1 && f.lost == 0 && f.replaced == 1;
     }},
    {"a post overlapping the exchange allows the text before it",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       const Time asked = after_now();
       // Begun but not ended, so post 1 is the settled one and both are candidates.
       l.post_begin(3, 2, 50);
       l.message_exchange(3, asked, reply_for(make_text('H', 3, 1, 40)));
       l.post_end(3, 2, 50);
       Figures f = l.finish();
       return f.delivered == 1 && f.lost == 0 && f.pending == 1;
     }},
    {"a post overlapping the exchange does not allow nothing",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       const Time asked = after_now();
       l.post_begin(3, 2, 50);
       l.message_exchange(3, asked, reply_for(""));
       l.post_end(3, 2, 50);
       return l.finish().lost == 1;
     }},
    {"a far end that reads the reply late allows every text posted since the request",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       const Time asked = between_posts();
       posted(l, 3, 2, 50);
       posted(l, 3, 3, 60);
       posted(l, 3, 4, 70);
       l.message_exchange(3, asked, reply_for(make_text('H', 3, 2, 50)));
       Figures f = l.finish();
       // Post 2 was delivered, posts 1 and 3 were replaced, and post 4 is still pending.
       return f.delivered == 1 && f.duplicated == 0 && f.lost == 0 && f.pending == 1 && f.replaced == 2;
     }},
    {"a text replaced before the request went out is not allowed however late the reply",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       posted(l, 3, 2, 50);
       const Time asked = between_posts();
       posted(l, 3, 3, 60);
       // Post 2 is the settled one, so the window starts there and leaves post 1 out.
       l.message_exchange(3, asked, reply_for(make_text('H', 3, 1, 40)));
       return l.finish().duplicated == 1;
     }},
    {"several posts over a late reply do not allow nothing",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       const Time asked = between_posts();
       posted(l, 3, 2, 50);
       posted(l, 3, 3, 60);
       l.message_exchange(3, asked, reply_for(""));
       return l.finish().lost == 1;
     }},
    {"a reply with a wrong count is malformed",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       std::string d = reply_for(make_text('H', 3, 1, 40));
       // The count becomes 049, which calls for 54 bytes, while the data have 45.
       d[2] = '9';
       l.message_exchange(3, after_now(), d);
       Figures f = l.finish();
       return f.malformed == 1 && f.lost == 1;
     }},
    {"a text cut short is malformed",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 30)));
       return l.finish().malformed == 1;
     }},
    {"an over-long post that is not refused is counted",
     [] {
       Ledger l;
       // Longer than kMaxText, so no post is recorded, and a result of 260 in place of -1 is the
       // fault.
       l.post_begin(3, 1, 260);
       l.post_end(3, 1, 260);
       return l.finish().refusals_wrong == 1;
     }},
    {"reports: another slot's text, an older one, an untouched area written",
     [] {
       Ledger l;
       char area[kMaxText + 1];
       l.report_sent(4, 1, 30);
       l.report_sent(4, 2, 30);
       auto read = [&](int slot, const std::string& text) {
         std::memset(area, '#', sizeof area);
         std::memcpy(area, text.c_str(), text.size() + 1);
         l.report_read(slot, static_cast<int32_t>(text.size()), area, '#');
       };
       read(4, make_text('R', 5, 2, 30));
       read(4, make_text('R', 4, 2, 30));
       read(4, make_text('R', 4, 1, 30));
       std::memset(area, '#', sizeof area);
       area[0] = 'x';
       // The result says there is no text, yet the first byte of the area has changed.
       l.report_read(6, 0, area, '#');
       Figures f = l.finish();
       return f.wrong_terminal == 1 && f.reports_stale == 1 && f.malformed == 1;
     }},
    {"the final read must show at least the last served report",
     [] {
       Ledger l;
       char area[kMaxText + 1];
       l.report_sent(4, 1, 30);
       l.report_sent(4, 2, 30);
       l.report_served(4, 2);
       std::memset(area, '#', sizeof area);
       const std::string text = make_text('R', 4, 1, 30);
       std::memcpy(area, text.c_str(), text.size() + 1);
       l.final_report_read(4, static_cast<int32_t>(text.size()), area, '#');
       return l.finish().reports_stale == 1;
     }},
    {"a text in a reply the line spoilt is lost on the line, not by the driver",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)), true);
       l.message_exchange(3, after_now(), reply_for(make_text('H', 3, 1, 40)));
       Figures f = l.finish();
       // The spoilt copy already counts as handed over, so the second, sound one is a duplicate
       // and not a delivery.
       return f.lost_on_line == 1 && f.lost == 0 && f.delivered == 0 && f.duplicated == 1;
     }},
    {"a spoilt reply that did not carry the pending text still loses it",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       l.message_exchange(3, after_now(), reply_for(""), true);
       Figures f = l.finish();
       return f.lost == 1 && f.lost_on_line == 0;
     }},
    {"new reports: steps count the unread, a count that goes back or stands still with a text is a fault",
     [] {
       Ledger l;
       char area[kMaxText + 1];
       for (uint32_t seq = 1; seq <= 4; ++seq) l.report_sent(4, seq, 30);
       auto read = [&](uint32_t report, uint32_t sequence, bool final = false) {
         std::memset(area, '#', sizeof area);
         int32_t n = 0;
         if (report != 0) {
           const std::string text = make_text('R', 4, report, 30);
           std::memcpy(area, text.c_str(), text.size() + 1);
           n = static_cast<int32_t>(text.size());
         }
         l.report_read_new(4, n, area, '#', sequence, final);
       };
       read(1, 1);
       read(3, 4);  // the second and the third report replaced unread
       read(0, 4);  // nothing new: sound
       Figures f = l.finish();
       if (f.reports_unread != 2 || f.sequence_faults != 0 || f.new_texts != 2) return false;
       read(3, 4);  // the same text again without a new report
       read(0, 3);  // the count went back
       read(0, 5);  // a new report without its text
       read(4, 6, true);
       f = l.finish();
       // The three faulty reads give one fault each. The steps from 4 to 5 and from 5 to 6 leave
       // nothing unread, and the final read stores a count of 6.
       return f.sequence_faults == 3 && f.reports_unread == 2 && f.reports_stored == 6 &&
              l.reports_counted(4) == 6;
     }},
    {"texts left at the end are pending or replaced",
     [] {
       Ledger l;
       posted(l, 3, 1, 40);
       posted(l, 3, 2, 40);
       posted(l, 7, 3, 40);
       l.message_exchange(7, after_now(), reply_for(make_text('H', 7, 3, 40)));
       Figures f = l.finish();
       return f.posted == 3 && f.replaced == 1 && f.pending == 1 && f.delivered == 1;
     }},
};

}  // namespace

// Gives the description of the first rule that fails, or an empty string when all hold.
std::string ledger_self_check() {
  for (const Case& c : kCases)
    if (!c.run()) return c.what;
  const std::string t = make_text('H', 9, 12345, 250);
  // The text cut to 200 characters must still parse, as its head and remaining filler are intact.
  if (t.size() != 250 || !parse_text('H', t) || parse_text('H', t)->seq != 12345 ||
      parse_text('R', t) || parse_text('H', t.substr(0, 200))->slot != 9)
    return "texts: make and parse disagree";
  std::string bad = t;
  // Swaps in a letter that is sure to differ, well past the head, so only the filler check can
  // notice it.
  bad[100] = bad[100] == 'a' ? 'b' : 'a';
  if (parse_text('H', bad)) return "texts: a changed character goes unnoticed";
  return {};
}

}  // namespace soak
