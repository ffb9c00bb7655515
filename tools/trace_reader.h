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

}  // namespace tools
