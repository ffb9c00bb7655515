// SPDX-License-Identifier: MIT
#include "tools/live_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/os.h"
#include "wire/commands.h"

namespace tools {
namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kPlain = "\x1b[0m";

// Empty when there is no download at all. 12 blocks of 48 at width 20 give 12 * 20 / 48 = 5 marks,
// then " 12/48". With blocks but no expected total, the count stands in for the total and the bar
// is full.
std::string download_text(const TerminalRow& r, int width) {
  if (r.blocks_expected == 0 && r.blocks == 0) return "";
  std::string dl = progress_bar(r.blocks, r.blocks_expected ? r.blocks_expected : r.blocks, width);
  char frac[48];
  std::snprintf(frac, sizeof frac, " %zu/%zu%s", r.blocks, r.blocks_expected, r.download_done ? " done" : "");
  return dl + frac;
}

// What a row says apart from time: a download moves in tenths, so that a long
// transfer does not print a line for each of its blocks.
std::string row_key(const TerminalRow& r) {
  char key[160];
  // 47 blocks of 120 give 470 / 120 = 3, and the key stays the same until block 48 makes it 4. The
  // cap at 10 holds it still if more blocks arrive than expected. Polls and answer times are left
  // out of the key, as they would change it on nearly each call.
  const size_t tenth = r.blocks_expected ? std::min<size_t>(10, r.blocks * 10 / r.blocks_expected) : r.blocks;
  std::snprintf(key, sizeof key, "%d %d %llu %llu %llu %llu %zu %d", r.fast, r.last_request,
                static_cast<unsigned long long>(r.served), static_cast<unsigned long long>(r.texts_in),
                static_cast<unsigned long long>(r.texts_out), static_cast<unsigned long long>(r.nacks),
                tenth, r.download_done);
  return key;
}

}  // namespace

std::string request_words(int request) {
  namespace code = wire::command;
  if (request == 0) return "none";
  if (request < 0 || request > 0xFF) return std::to_string(request);
  switch (static_cast<uint8_t>(request)) {
    case code::kBlock: return "program";
    case code::kSecondProgram: return "program2";
    case code::kNothing: return "nothing";
    case code::kAcknowledge: return "ack";
    case code::kTime: return "time";
    case code::kDate: return "date";
    case code::kMessageRequest: return "text?";
    case code::kMessageReport: return "report";
    default: return std::to_string(request);
  }
}

std::string progress_bar(size_t done, size_t total, int width) {
  // The blank is as wide as a bar with its two brackets, so text after it stays aligned.
  if (total == 0) return std::string(static_cast<size_t>(width) + 2, ' ');
  // Without this limit width - filled could go negative and turn into a huge count when cast to
  // size_t.
  if (done > total) done = total;
  const int filled = static_cast<int>(done * static_cast<size_t>(width) / total);
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  bar += "]";
  return bar;
}

std::string render_view(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                        const std::string& footer, bool color) {
  std::ostringstream s;
  char line[200];
  std::snprintf(line, sizeof line, "quorvan  %6.1f s  line errors: %d\n", seconds, comm_errors);
  s << line;
  // What a terminal asked for, and its texts, only a source that sees the
  // requests knows (the simulator); the driver's status does not: then the
  // columns are left out rather than shown empty.
  bool requests_known = false;
  for (const auto& r : rows) requests_known = requests_known || r.requests_known;
  s << (requests_known ? " addr slot rotation  polls answers answered last     served in out nack  download\n"
                       : " addr slot rotation  polls answers answered served nack  download\n");
  for (const auto& r : rows) {
    const std::string dl = download_text(r, 20);
    char polls[24] = "-", answers[24] = "-", answered[24] = "never", last[16] = "-", in[8] = "-", out[8] = "-";
    if (r.polls >= 0) std::snprintf(polls, sizeof polls, "%lld", static_cast<long long>(r.polls));
    if (r.answers >= 0) std::snprintf(answers, sizeof answers, "%lld", static_cast<long long>(r.answers));
    if (r.ms_since_answer >= 0)
      std::snprintf(answered, sizeof answered, "%.1fs ago", static_cast<double>(r.ms_since_answer) / 1000.0);
    else if (r.answers < 0)
      std::snprintf(answered, sizeof answered, "-");
    if (r.requests_known) {
      std::snprintf(last, sizeof last, "%s", request_words(r.last_request).c_str());
      std::snprintf(in, sizeof in, "%llu", static_cast<unsigned long long>(r.texts_in));
      std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(r.texts_out));
    }
    if (requests_known)
      std::snprintf(line, sizeof line, "%5u %4d %-8s %6s %7s %8s %-8s %6llu %2s %3s %4llu  ", r.address, r.slot,
                    r.fast ? "fast" : "slow", polls, answers, answered, last,
                    static_cast<unsigned long long>(r.served), in, out, static_cast<unsigned long long>(r.nacks));
    else
      std::snprintf(line, sizeof line, "%5u %4d %-8s %6s %7s %8s %6llu %4llu  ", r.address, r.slot,
                    r.fast ? "fast" : "slow", polls, answers, answered, static_cast<unsigned long long>(r.served),
                    static_cast<unsigned long long>(r.nacks));
    s << line;
    if (color && !dl.empty()) s << (r.download_done ? kGreen : kYellow) << dl << kPlain;
    else s << dl;
    s << "\n";
  }
  if (!rows.empty()) s << "rotation: fast is polled on every visit, slow on one visit in 21\n";
  if (!footer.empty()) s << (color ? kGreen : "") << footer << (color ? kPlain : "") << "\n";
  return s.str();
}

std::string row_line(const TerminalRow& r, double seconds) {
  char line[240];
  std::snprintf(line, sizeof line, "%7.1f s  terminal %u (slot %d): %s, served %llu", seconds, r.address,
                r.slot, r.fast ? "fast" : "slow", static_cast<unsigned long long>(r.served));
  std::string s = line;
  if (r.requests_known) {
    std::snprintf(line, sizeof line, ", last request %s, texts in %llu out %llu", request_words(r.last_request).c_str(),
                  static_cast<unsigned long long>(r.texts_in), static_cast<unsigned long long>(r.texts_out));
    s += line;
  }
  std::snprintf(line, sizeof line, ", nacks %llu", static_cast<unsigned long long>(r.nacks));
  s += line;
  if (const std::string dl = download_text(r, 10); !dl.empty()) s += ", download " + dl;
  return s + "\n";
}

Terminal terminal_of(int fd) {
  Terminal t;
  t.redraw = ansi_terminal(fd);
  const char* no_color = std::getenv("NO_COLOR");
  t.color = t.redraw && (no_color == nullptr || *no_color == '\0');
  if (t.redraw) t.rows = terminal_rows(fd);
  return t;
}

std::string LiveView::update(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                             const std::string& footer, const std::string& news) {
  if (terminal_.redraw) {
    const std::string view = render_view(rows, seconds, comm_errors, footer, terminal_.color);
    std::string out;
    // Back to the top of the previous view only: the lines above it stay. A
    // view taller than the screen cannot be climbed over; it starts at the top.
    if (lines_shown_ > 0 && terminal_.rows > 0 && lines_shown_ >= terminal_.rows) out = "\x1b[H\x1b[J";
    else if (lines_shown_ > 0) out = "\x1b[" + std::to_string(lines_shown_) + "F\x1b[J";
    // News is left out of the count, so the next redraw climbs over the view alone. Four rows with
    // a footer make 2 + 4 + 1 = 7 lines, and the next call starts with a move 7 lines up and an
    // erase to the end.
    lines_shown_ = static_cast<int>(std::count(view.begin(), view.end(), '\n'));
    return out + news + view;
  }
  std::string out = news;
  char line[96];
  // The stored count starts at 0, so a line without errors prints nothing about them.
  if (comm_errors != last_errors_) {
    std::snprintf(line, sizeof line, "%7.1f s  line errors: %d\n", seconds, comm_errors);
    out += line;
    last_errors_ = comm_errors;
  }
  for (const auto& r : rows) {
    const std::string key = row_key(r);
    auto it = last_rows_.find(r.slot);
    // A slot seen for the first time has no entry and is printed whatever its state.
    if (it != last_rows_.end() && it->second == key) continue;
    last_rows_[r.slot] = key;
    out += row_line(r, seconds);
  }
  if (footer != last_footer_) {
    // An emptied footer prints nothing but is remembered, so the same warning is printed again
    // when it returns.
    if (!footer.empty()) out += footer + "\n";
    last_footer_ = footer;
  }
  return out;
}

}  // namespace tools
