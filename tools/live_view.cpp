#include "tools/live_view.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace tools {

std::string progress_bar(size_t done, size_t total, int width) {
  if (total == 0) return std::string(static_cast<size_t>(width) + 2, ' ');
  if (done > total) done = total;
  const int filled = static_cast<int>(done * static_cast<size_t>(width) / total);
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  bar += "]";
  return bar;
}

std::string render_view(const std::vector<TerminalRow>& rows, double seconds, int comm_errors,
                        const std::string& footer) {
  std::ostringstream s;
  char line[200];
  std::snprintf(line, sizeof line, "quorvan  %6.1f s  line errors: %d\n", seconds, comm_errors);
  s << line;
  s << " addr slot rotation last served in out nack  download\n";
  for (const auto& r : rows) {
    std::string dl;
    if (r.blocks_expected > 0 || r.blocks > 0) {
      dl = progress_bar(r.blocks, r.blocks_expected ? r.blocks_expected : r.blocks, 20);
      char frac[48];
      std::snprintf(frac, sizeof frac, " %zu/%zu%s", r.blocks, r.blocks_expected,
                    r.download_done ? " done" : "");
      dl += frac;
    }
    std::snprintf(line, sizeof line, "%5u %4d %-8s %4d %6llu %2llu %3llu %4llu  %s\n", r.address,
                  r.slot, r.fast ? "fast" : "slow", r.last_request,
                  static_cast<unsigned long long>(r.served),
                  static_cast<unsigned long long>(r.texts_in),
                  static_cast<unsigned long long>(r.texts_out),
                  static_cast<unsigned long long>(r.nacks), dl.c_str());
    s << line;
  }
  if (!footer.empty()) s << footer << "\n";
  return s.str();
}

bool redraw_supported() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace tools
