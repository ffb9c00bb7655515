// SPDX-License-Identifier: MIT
#include "tools/trace_reader.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/cli_text.h"
#include "wire/commands.h"

namespace tools {
namespace {

// What a command means on this line, by its direction: a host sends polls,
// acknowledgements and replies; a terminal answers and asks.
std::string command_words(unsigned cmd, bool from_host) {
  namespace code = wire::command;
  if (cmd > 0xFF) return "command " + std::to_string(cmd);
  switch (static_cast<uint8_t>(cmd)) {
    case code::kPoll: return from_host ? "poll" : "command 1";
    case code::kBlock: return from_host ? "program block" : "asks for its program";
    case code::kEnd: return from_host ? "end of the program" : "command 3";
    case code::kSecondProgram: return from_host ? "command 5" : "asks for its second program";
    case code::kNack: return "NACK";
    case code::kAck: return "ACK";
    case code::kNothing: return from_host ? "command 9" : "nothing to say";
    case code::kClockNumber: return from_host ? "asks for the clock's number" : "the clock's number";
    case code::kAcknowledge: return from_host ? "acknowledges (14)" : "asks for an acknowledgement (14)";
    case code::kTime: return from_host ? "the time (27)" : "asks for the time (27)";
    case code::kDate: return from_host ? "the date (28)" : "asks for the date (28)";
    case code::kMessageRequest: return from_host ? "a text for the terminal (31)" : "asks for the host's text (31)";
    case code::kMessageReport: return from_host ? "takes the terminal's text (34)" : "reports a text (34)";
    default: return "command " + std::to_string(cmd);
  }
}

// A terminal or a clock: the trace cannot tell which, its address can. The
// direction tells the host: a clock may answer from address 1, the host's own.
std::string party(unsigned address) { return "address " + std::to_string(address); }

bool parse_head(const std::string& line, unsigned long long& us, std::string& dir) {
  std::istringstream in(line);
  return (in >> us >> dir) && (dir == "TX" || dir == "RX");
}

bool parse_fields(const std::string& line, unsigned& to, unsigned& cmd) {
  const size_t bar = line.find(" | ");
  unsigned from = 0, len = 0;
  char verdict[16] = {0};
  return bar != std::string::npos &&
         std::sscanf(line.c_str() + bar + 3, "to %u from %u cmd %u len %u checksum %15s", &to, &from, &cmd, &len,
                     verdict) == 5;
}

// A trace written on Windows ends its lines with CR LF.
std::string without_cr(const std::string& line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

std::optional<std::string> describe_trace_line(const std::string& raw, uint64_t& first_us) {
  const std::string line = without_cr(raw);
  unsigned long long us = 0;
  std::string dir;
  if (!parse_head(line, us, dir)) return std::nullopt;
  const size_t bar = line.find(" | ");
  if (bar == std::string::npos) return std::nullopt;
  const std::string rest = line.substr(bar + 3);
  unsigned to = 0, from = 0, cmd = 0, len = 0;
  char verdict[16] = {0};
  std::string outcome;
  if (const size_t second = rest.find(" | "); second != std::string::npos) outcome = rest.substr(second + 3);
  if (first_us == 0) first_us = us;
  char when[32];
  std::snprintf(when, sizeof when, "%12.6f s  ", static_cast<double>(us - std::min<uint64_t>(us, first_us)) / 1e6);
  std::string out = when;
  if (std::sscanf(rest.c_str(), "to %u from %u cmd %u len %u checksum %15s", &to, &from, &cmd, &len, verdict) == 5) {
    const bool from_host = dir == "TX";
    out += (from_host ? "host" : party(from)) + " -> " + (from_host ? party(to) : "host") + ": " +
           command_words(cmd, from_host);
    if (len > 0 || cmd > 9) out += ", " + std::to_string(len) + " data byte" + (len == 1 ? "" : "s");
    if (std::string(verdict) != "ok") out += std::string(", checksum ") + verdict;
  } else if (rest.rfind("header cut", 0) == 0) {
    out += std::string(dir == "TX" ? "host sent" : "received") + " a frame without a whole header";
  } else {
    return std::nullopt;
  }
  if (!outcome.empty() && outcome != "accepted") out += " -- " + escape_controls(outcome);
  return out;
}

std::optional<std::string> TraceReader::next(const std::string& raw) {
  const std::string line = without_cr(raw);
  auto words = describe_trace_line(line, first_us_);
  if (!words) return words;
  unsigned long long us = 0;
  std::string dir;
  unsigned to = 0, cmd = 0;
  parse_head(line, us, dir);
  const bool whole = parse_fields(line, to, cmd);
  std::string out;
  if (dir == "RX") {
    awaiting_ = false;
  } else {
    if (awaiting_) out = note(us) + "\n";
    namespace code = wire::command;
    seen_poll_ = seen_poll_ || (whole && cmd == code::kPoll);
    // A poll wants an answer; ACK, NACK and the replies to a terminal's
    // requests want none. A clock's line has no polls: there every request does.
    awaiting_ = whole && (cmd == code::kPoll || (!seen_poll_ && cmd != code::kNack && cmd != code::kAck));
    awaiting_since_us_ = us;
    awaiting_from_ = to;
  }
  return out + *words;
}

std::string TraceReader::finish() {
  if (!awaiting_) return "";
  awaiting_ = false;
  return note(0);
}

std::string TraceReader::note(uint64_t next_us) const {
  char text[160];
  if (next_us > awaiting_since_us_)
    std::snprintf(text, sizeof text, "%12s    no answer from address %u: the exchange timed out (next frame %.1f ms later)",
                  "", awaiting_from_, static_cast<double>(next_us - awaiting_since_us_) / 1000.0);
  else
    std::snprintf(text, sizeof text, "%12s    no answer from address %u before the trace ends", "", awaiting_from_);
  return text;
}

}  // namespace tools
