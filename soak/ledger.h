// SPDX-License-Identifier: MIT
// The soak's bookkeeping of texts in both directions, shared by the host
// thread (SendToTerm, ReadFromTerm) and the simulated terminals.
//
// Every text carries who it is for and a sequence number, so that whoever
// receives it can tell whose it is and whether it is the one it should be.
//
// A posted text is lost when its terminal asked for its messages after the
// post had returned, no later post had begun before that exchange was over,
// and the exchange did not hand it over. Posts that overlap an exchange leave
// two sound outcomes (the text before or the text after); both are accepted.
// A text whose reply the line spoilt on its way to the terminal is counted
// apart: the driver handed it over, and the protocol has no second try.
//
// Reports read with quorvan_ReadFromTermNew carry the driver's count of the
// slot's reports; the steps of that count are the texts replaced unread.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr int kSlots = 32;
inline constexpr size_t kMaxText = 250;
// "H07.00001234:" and "R07.00001234:"
inline constexpr size_t kTextHeadSize = 13;

struct TextId {
  int slot = 0;
  uint32_t seq = 0;
};

// kind 'H' (host to terminal) or 'R' (terminal report); length at least
// kTextHeadSize. The filler after the head depends on the sequence number and
// the position only, so any head-long prefix of a text can still be checked.
std::string make_text(char kind, int slot, uint32_t seq, size_t length);
// The text's id when it has the head and the filler of make_text.
std::optional<TextId> parse_text(char kind, std::string_view text);

struct Figures {
  uint64_t posted = 0;      // non-empty texts that SendToTerm accepted
  uint64_t cancels = 0;     // empty posts (they empty the slot)
  uint64_t refused_posts = 0, refusals_wrong = 0;  // over-long posts; how many were not refused
  uint64_t delivered = 0, replaced = 0, pending = 0, lost = 0;
  uint64_t lost_on_line = 0;  // in a reply that the line spoilt
  uint64_t duplicated = 0;  // a text handed over twice, or one that had been replaced
  uint64_t wrong_terminal = 0;
  uint64_t malformed = 0;
  uint64_t message_exchanges = 0, replies_missing = 0;
  uint64_t reports_sent = 0, reports_read = 0, reports_stale = 0;
  // quorvan_ReadFromTermNew: calls, new texts, the driver's final report
  // counts summed over the slots, and the texts replaced unread (the steps
  // of more than one in each slot's count).
  uint64_t new_reads = 0, new_texts = 0, reports_stored = 0, reports_unread = 0;
  uint64_t sequence_faults = 0;  // a count that went back, or moved without a text
};

class Ledger {
 public:
  // Host side, around one SendToTerm: begin before the call, end after it.
  void post_begin(int slot, uint32_t seq, size_t length);
  void post_end(int slot, uint32_t seq, int32_t result);

  // Terminal side: one message request (31) that the host acknowledged, sent
  // at asked, ended now with the reply's data, or without a reply (nullopt:
  // none came, or the request was refused).
  // reply_spoilt: the terminal heard the reply damaged; reply_data is what
  // the driver sent.
  void message_exchange(int slot, Time asked, const std::optional<std::string>& reply_data,
                        bool reply_spoilt = false);
  // A report (34) about to go on the line, and its reply with the right echo.
  void report_sent(int slot, uint32_t seq, size_t length);
  void report_served(int slot, uint32_t seq);
  // One ReadFromTerm of the host: its result and the 251-byte area it filled
  // (guard_byte everywhere it was not written).
  void report_read(int slot, int32_t result, const char* area, char guard_byte);
  // The last ReadFromTerm after the run: it must show the last served report.
  void final_report_read(int slot, int32_t result, const char* area, char guard_byte);
  // One quorvan_ReadFromTermNew, with the count it gave. The last one after
  // the run (final) also settles the slot's count of reports.
  void report_read_new(int slot, int32_t result, const char* area, char guard_byte,
                       uint32_t sequence, bool final = false);
  // The driver's report count of each slot as of its last read.
  uint32_t reports_counted(int slot);

  void count_wrong_terminal() { std::lock_guard lock(mutex_); ++figures_.wrong_terminal; }
  void count_malformed() { std::lock_guard lock(mutex_); ++figures_.malformed; }

  // Settles the posts still open: pending or replaced.
  Figures finish();

 private:
  struct Post {
    uint32_t seq = 0;
    size_t length = 0;
    Time begin{}, end{};
    bool ended = false;
    bool delivered = false;
    bool lost = false;
    bool lost_on_line = false;
  };
  struct ReportSent {
    uint32_t seq = 0;
    size_t length = 0;
  };
  struct Slot {
    std::deque<Post> posts;             // the latest posts, oldest first
    std::deque<ReportSent> reports;     // the latest reports, oldest first
    std::optional<uint32_t> last_read;  // highest report sequence the host has seen
    std::optional<uint32_t> last_served;
    uint32_t sequence = 0;  // the driver's report count at the last ReadFromTermNew
  };
  static constexpr size_t kKeptPosts = 16, kKeptReports = 16;

  void settle_dropped(const Post& p);
  std::string posts_seen(const Slot& s) const;
  // Classifies one report text read from slot; false when it counted a fault.
  bool check_report(int slot, int32_t result, const char* area, char guard_byte,
                    std::optional<uint32_t>* seq_out);

  std::mutex mutex_;
  std::array<Slot, kSlots> slots_;
  Figures figures_;
};

// Where the books found a fault, a line each with its time into the run, for
// the reader of a failed run: the first kMax of them are kept.
class FaultNotes {
 public:
  static constexpr size_t kMax = 40;
  void begin(Time origin);
  void add(const std::string& what);
  // "12.345" seconds into the run.
  std::string at(Time t) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  Time origin_{};
  std::vector<std::string> lines_;
};
FaultNotes& fault_notes();

// Feeds the ledger made-up histories with known faults and checks that each
// is counted; returns the description of the first miss, or empty when all
// were caught.
std::string ledger_self_check();

}  // namespace soak
