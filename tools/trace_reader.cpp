// SPDX-License-Identifier: MIT
#include "tools/trace_reader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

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

// A frame's data, between the 9 bytes of the header and DLE ETX with the
// checksum. A frame as sent has each DLE in its data doubled; one received
// is in the stored form, single.
std::string data_of(const std::string& head, bool line_form) {
  std::istringstream in(head);
  std::string token;
  in >> token >> token;  // the time and the direction
  std::vector<uint8_t> bytes;
  while (in >> token) bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
  if (bytes.size() < 12 || bytes[bytes.size() - 3] != 0x10 || bytes[bytes.size() - 2] != 0x03) return "";
  std::string data;
  for (size_t i = 9; i + 3 < bytes.size(); ++i) {
    if (line_form && bytes[i] == 0x10 && i + 4 < bytes.size() && bytes[i + 1] == 0x10) ++i;
    data += static_cast<char>(bytes[i]);
  }
  return data;
}

// The text in a text frame, in words: the host's reply to a message request
// (31) is the length in three digits, a zero byte, the text; a terminal's
// message report (34) has its text from byte 19 to a zero byte.
std::string text_words(const std::string& data, unsigned cmd) {
  std::string text;
  if (cmd == wire::command::kMessageRequest) {
    if (data.size() < 4) return "";
    const size_t n = std::strtoul(data.substr(0, 3).c_str(), nullptr, 10);
    if (n == 0) return ": no text pending";
    text = data.substr(4, n);
  } else {
    if (data.size() <= 19) return "";
    text = data.substr(19);
  }
  if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  return ": \"" + escape_controls(text) + "\"";
}

// A terminal or a clock: the trace cannot tell which, its address can. The
// direction tells the host: a clock may answer from address 1, the host's own.
std::string party(unsigned address) { return "address " + std::to_string(address); }

bool parse_head(const std::string& line, unsigned long long& us, std::string& dir) {
  std::istringstream in(line);
  return (in >> us >> dir) && (dir == "TX" || dir == "RX" || dir == "EC");
}

// "<us> EC <bytes> | echo ok|echo differs at byte K|echo short by N": what a
// `?echo` port heard of the host's own frame.
std::optional<std::string> describe_echo(const std::string& line, const std::string& when) {
  const size_t bar = line.find(" | ");
  if (bar == std::string::npos) return std::nullopt;
  std::istringstream bytes(line.substr(0, bar));
  std::string token;
  bytes >> token >> token;  // the time and EC
  size_t count = 0;
  while (bytes >> token) {
    if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
        !std::isxdigit(static_cast<unsigned char>(token[1])))
      return std::nullopt;
    ++count;
  }
  const std::string verdict = line.substr(bar + 3);
  const std::string heard = when + "echo of the host's frame, " + std::to_string(count) + " byte" +
                            (count == 1 ? "" : "s") + ": ";
  unsigned long n = 0;
  if (verdict == "echo ok") return heard + "as sent";
  if (std::sscanf(verdict.c_str(), "echo differs at byte %lu", &n) == 1)
    return heard + "differs from what was sent at byte " + std::to_string(n) +
           " (a collision: another sender on the line, or a line that does not echo)";
  if (std::sscanf(verdict.c_str(), "echo short by %lu", &n) == 1)
    return heard + std::to_string(n) + " byte" + (n == 1 ? "" : "s") + " of what was sent did not come back" +
           (count == 0 ? " (a line that does not echo: remove ?echo from the device)" : "");
  return std::nullopt;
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
  if (dir == "EC") return describe_echo(line, when);
  std::string out = when;
  if (std::sscanf(rest.c_str(), "to %u from %u cmd %u len %u checksum %15s", &to, &from, &cmd, &len, verdict) == 5) {
    const bool from_host = dir == "TX";
    out += (from_host ? "host" : party(from)) + " -> " + (from_host ? party(to) : "host") + ": " +
           command_words(cmd, from_host);
    if (len > 0 || cmd > 9) out += ", " + std::to_string(len) + " data byte" + (len == 1 ? "" : "s");
    namespace code = wire::command;
    if (len > 0 && ((from_host && cmd == code::kMessageRequest) || (!from_host && cmd == code::kMessageReport)))
      out += text_words(data_of(line.substr(0, bar), from_host), cmd);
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
  // An echo comes between a frame and its answer: the wait goes on.
  if (dir == "EC") return words;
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

std::optional<std::string> EchoWatch::poll() {
  std::FILE* in = std::fopen(path_.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  // A trace moved aside at its size limit starts again from nothing.
  if (std::fseek(in, 0, SEEK_END) == 0) {
    const long size = std::ftell(in);
    if (size >= 0 && static_cast<uint64_t>(size) < offset_) {
      offset_ = 0;
      partial_.clear();
    }
  }
  std::optional<std::string> words;
  if (std::fseek(in, static_cast<long>(offset_), SEEK_SET) == 0) {
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
      offset_ += n;
      partial_.append(chunk, n);
      for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        std::string line = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto w = take(line); w && !words) words = w;
      }
      if (partial_.size() > 16384) partial_.clear();  // no trace line is that long
    }
  }
  std::fclose(in);
  return words;
}

std::optional<std::string> EchoWatch::take(const std::string& line) {
  unsigned long long us = 0;
  std::string dir;
  if (!parse_head(line, us, dir) || dir != "EC") return std::nullopt;
  const size_t bar = line.find(" | ");
  if (bar == std::string::npos) return std::nullopt;
  const std::string verdict = line.substr(bar + 3);
  if (verdict == "echo ok") {
    in_a_row_ = 0;
    told_ = false;
    last_failure_.clear();
    return std::nullopt;
  }
  ++in_a_row_;
  std::istringstream bytes(line.substr(0, bar));
  std::string token;
  bytes >> token >> token;
  size_t heard = 0;
  while (bytes >> token) ++heard;
  unsigned long n = 0;
  std::string what;
  if (std::sscanf(verdict.c_str(), "echo differs at byte %lu", &n) == 1)
    what = "what came back differs from what was sent at byte " + std::to_string(n);
  else if (std::sscanf(verdict.c_str(), "echo short by %lu", &n) == 1)
    what = heard == 0 ? "nothing came back"
                      : "only " + std::to_string(heard) + " of the " + std::to_string(heard + n) + " bytes came back";
  else
    what = verdict;
  const std::string times = in_a_row_wanted_ == 1 ? "" : " on " + std::to_string(in_a_row_wanted_) + " exchanges in a row";
  last_failure_ = "the line did not give back what was sent (" + what + ")" + times +
                  ": it does not echo, so remove ?echo from the device";
  if (in_a_row_ < in_a_row_wanted_ || told_) return std::nullopt;
  told_ = true;
  return last_failure_;
}

}  // namespace tools
