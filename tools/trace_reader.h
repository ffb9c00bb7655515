// SPDX-License-Identifier: MIT
// A frame trace (QUORVAN_TRACE, HORVEX_TRACE) in words: who sent what to
// whom, and how the receiver took it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tools {

// One trace line in words, its time relative to first_us; nullopt when the
// line is not a trace line. first_us is set from the first line when 0.
std::optional<std::string> describe_trace_line(const std::string& line, uint64_t& first_us);

// A whole trace, line by line: the words of each line, and a note where a
// frame that wants an answer (a poll; on a clock's line, any request) got
// none before the next frame went out, or before the trace ends.
class TraceReader {
 public:
  // The line in words, a note line first when one is due; nullopt when the
  // line is not a trace line.
  std::optional<std::string> next(const std::string& line);
  // The note for an exchange still open at the end; empty when none.
  std::string finish();

 private:
  std::string note(uint64_t next_us) const;
  uint64_t first_us_ = 0;
  bool seen_poll_ = false;
  bool awaiting_ = false;
  uint64_t awaiting_since_us_ = 0;
  unsigned awaiting_from_ = 0;
};

// Follows a frame trace as the library appends to it and tells, once, when
// a `?echo` port took back nothing, or other bytes, on several exchanges in
// a row: a line that does not echo, not a collision now and then.
class EchoWatch {
 public:
  explicit EchoWatch(std::string path, int in_a_row = 5) : path_(std::move(path)), in_a_row_wanted_(in_a_row) {}
  // Reads what was added since the last call; the words when the echo has
  // just failed in_a_row times in a row (again only after one came back whole).
  std::optional<std::string> poll();
  // What the last EC line read says in words when that echo failed; empty
  // when it came back whole or none was read.
  const std::string& last_failure() const { return last_failure_; }
  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> take(const std::string& line);
  std::string path_, partial_, last_failure_;
  int in_a_row_wanted_;
  uint64_t offset_ = 0;
  int in_a_row_ = 0;
  bool told_ = false;
};

}  // namespace tools
