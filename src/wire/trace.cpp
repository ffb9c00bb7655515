// SPDX-License-Identifier: MIT
#include "wire/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os/log_file.h"
#include "platform/os/shared_block.h"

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

// The network engine's machine-wide block, as the engine names it: on Linux
// a shared memory object is a file too, and a trace appended to it (or a
// rotation renaming it) would damage it for every process on the machine.
constexpr const char* kEngineBlockPrefix = "quorvan";
constexpr const char* kEngineBlockVariable = "QUORVAN_SHM";

// A trace is made at every start (the clock library's at every exchange): a
// refused file is said on standard error once, not each time.
void say_refused(const char* variable, const std::string& path, const char* why) {
  static std::mutex mutex;
  static std::string said;
  const std::string line = std::string(variable) + "=" + path + ": " + why + ", no trace is written";
  std::lock_guard lock(mutex);
  if (line == said) return;
  said = line;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

FrameTrace::FrameTrace(const char* variable) {
  if (const char* p = std::getenv(variable); p != nullptr) path_ = p;
  if (path_.empty()) return;
  const char* why = platform::record_file_refusal(path_.c_str());
  if (why == nullptr &&
      platform::is_shared_block_file(path_.c_str(), platform::shared_block_name(kEngineBlockPrefix, kEngineBlockVariable)))
    why = "the network engine's shared block";
  if (why != nullptr) {
    say_refused(variable, path_, why);
    path_.clear();
  }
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

std::string FrameTrace::dropped_line(uint64_t us, size_t bytes) {
  return std::to_string(us) + " DR " + std::to_string(bytes) + " bytes that came before the poll dropped";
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
