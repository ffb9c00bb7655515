// SPDX-License-Identifier: MIT
// A frame trace (QUORVAN_TRACE, HORVEX_TRACE) in words: who sent what to
// whom, and how the receiver took it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tools
