// SPDX-License-Identifier: MIT
// One screen of the network's state for people watching a line: redrawn in
// place on a terminal that can do it, else printed as lines, one for each
// terminal whose state changed.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tools {

struct TerminalRow {
  uint16_t address = 0;
  int slot = 0;
  bool fast = false;
  int last_request = 0;
  uint64_t served = 0;
  uint64_t texts_in = 0, texts_out = 0;
  uint64_t nacks = 0;
  // A running or finished download: blocks so far of blocks expected (0: none).
  size_t blocks = 0, blocks_expected = 0;
  bool download_done = false;
  // From the driver's status: -1 where the source does not know.
  int64_t polls = -1, answers = -1;
  int64_t ms_since_answer = -1;  // -1: no answer yet
  // The simulator knows what a terminal asked for; a real line does not.
  bool requests_known = true;
};

// A terminal's request code in a word for the view ("time", "report"); an
// unknown code as its number, 0 as "none".
std::string request_words(int code);
std::string progress_bar(size_t done, size_t total, int width);
std::string render_view(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                        const std::string& footer, bool color = false);
// One terminal's state on one line, for output that is not redrawn.
std::string row_line(const TerminalRow& row, double seconds);

struct Terminal {
  bool redraw = false;  // cursor movement works (a tty whose TERM is not dumb)
  bool color = false;   // and NO_COLOR is not set
  int rows = 0;         // its height, 0 when unknown
};
Terminal terminal_of(int fd);

// Shows successive views: in place on a capable terminal, leaving what was
// printed above the view alone; otherwise only the rows that changed.
class LiveView {
 public:
  explicit LiveView(Terminal t) : terminal_(t) {}
  // news: lines to print once, above the view (they scroll away with the
  // output, the view stays at the bottom).
  std::string update(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                     const std::string& footer, const std::string& news = "");

 private:
  Terminal terminal_;
  int lines_shown_ = 0;
  int last_errors_ = 0;
  std::string last_footer_;
  std::map<int, std::string> last_rows_;  // by slot: what the last printed line said
};

}  // namespace tools
