// One screen of the network's state for people watching a line.
#pragma once
#include <cstdint>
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
};

std::string progress_bar(size_t done, size_t total, int width);
std::string render_view(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                        const std::string& footer);
// True when standard output is a terminal that can be redrawn in place.
bool redraw_supported();

}  // namespace tools
