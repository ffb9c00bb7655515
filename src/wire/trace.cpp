// SPDX-License-Identifier: MIT
#include "wire/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/os/log_file.h"

namespace wire {
namespace {

// A busy line writes some hundred frames a second: 64 MiB is hours of them.
constexpr uint64_t kTraceLimit = 64u * 1024u * 1024u;

void hex(std::string& out, std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
}

// The header fields sit at the same offsets in the line form and the stored form.
void fields(std::string& out, std::span<const uint8_t> f, const char* verdict) {
  char text[96];
  const FrameView frame(f);
  if (frame.has_header()) {
    std::snprintf(text, sizeof text, " | to %u from %u cmd %u len %u checksum %s", unsigned{frame.destination()},
                  unsigned{frame.source()}, unsigned{frame.command()}, unsigned{frame.length()}, verdict);
  } else {
    std::snprintf(text, sizeof text, " | header cut checksum %s", verdict);
  }
  out += text;
}

const char* outcome_text(const ReceiveReport& r) {
  switch (r.outcome) {
    case ReceiveOutcome::Accepted: return "accepted";
    case ReceiveOutcome::ShortHeader: return "cut: the header did not come whole";
    case ReceiveOutcome::NoEnd: return r.too_long ? "cut: no DLE ETX in time (too long)" : "cut: the data stopped";
    case ReceiveOutcome::NoChecksum: return "cut: the checksum byte did not come";
    case ReceiveOutcome::BadFrame:
      return r.bad_checksum ? "damaged: checksum wrong"
             : r.bad_source ? "refused: from another address"
                            : "refused: length wrong";
    case ReceiveOutcome::NoHeader: return "no answer";
  }
  return "";
}

}  // namespace

FrameTrace::FrameTrace(const char* variable) {
  if (const char* p = std::getenv(variable); p != nullptr) path_ = p;
}

uint64_t FrameTrace::now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string FrameTrace::sent_line(uint64_t us, std::span<const uint8_t> f) {
  std::string out = std::to_string(us) + " TX ";
  out.reserve(f.size() * 3 + 96);
  hex(out, f);
  const bool ok = !f.empty() && f.back() == FrameChecksum(f.data(), f.size() - 1);
  fields(out, f, ok ? "ok" : "bad");
  return out;
}

std::string FrameTrace::echo_line(uint64_t us, std::span<const uint8_t> sent, std::span<const uint8_t> echo) {
  std::string out = std::to_string(us) + " EC ";
  out.reserve(echo.size() * 3 + 40);
  hex(out, echo);
  size_t same = 0;
  while (same < echo.size() && same < sent.size() && echo[same] == sent[same]) ++same;
  if (same < echo.size()) {
    out += " | echo differs at byte " + std::to_string(same);
  } else if (echo.size() < sent.size()) {
    out += " | echo short by " + std::to_string(sent.size() - echo.size());
  } else {
    out += " | echo ok";
  }
  return out;
}

std::string FrameTrace::received_line(uint64_t us, std::span<const uint8_t> stored, const ReceiveReport& r) {
  // What the receiver kept: the whole frame once DLE ETX was found, else the
  // header and the data stored so far.
  size_t n = 0;
  if (r.checksum_offset > 0) n = r.checksum_offset + (r.outcome == ReceiveOutcome::NoChecksum ? 0 : 1);
  else if (r.outcome == ReceiveOutcome::NoEnd) n = kDataOffset + r.data_stored;
  n = std::min(n, stored.size());
  std::string out = std::to_string(us) + " RX ";
  out.reserve(n * 3 + 160);
  hex(out, stored.first(n));
  const char* verdict = r.outcome == ReceiveOutcome::Accepted                       ? "ok"
                        : r.outcome == ReceiveOutcome::BadFrame && r.bad_checksum   ? "bad"
                        : r.outcome == ReceiveOutcome::BadFrame                     ? "ok"
                                                                                    : "missing";
  fields(out, stored.first(n), verdict);
  out += " | ";
  out += outcome_text(r);
  // The host's own frames the receiver passed over before it, apart from it.
  if (r.own_frames_passed > 0) out += ", after " + std::to_string(r.own_frames_passed) + " of the host's own read back";
  return out;
}

void FrameTrace::write(const std::string& line) {
  // A refused or full file loses this line; the line thread goes on.
  (void)platform::append_log(path_.c_str(), line + std::string(platform::kTextLineEnd), kTraceLimit);
}

}  // namespace wire
