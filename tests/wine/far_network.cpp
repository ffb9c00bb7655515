// SPDX-License-Identifier: MIT
// The simulated terminal network in a process of its own, so that a case can
// stop it with a signal (kill -STOP, then -CONT), as a far end that pauses:
// nothing is read or answered meanwhile, and the host's polls wait in the
// line. The line is the master side of a pseudo-terminal, handed over as
// descriptor 3; each argument is a terminal's address, and every terminal
// asks for the time at every poll. Until standard input ends, it writes one
// line of figures every 10 ms:
//   served <address>:<requests served> ... stray <frames for nobody>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/terminal_network.h"

int main(int argc, char** argv) {
  std::vector<sim::TerminalSpec> terminals;
  for (int i = 1; i < argc; ++i) {
    sim::TerminalSpec t;
    t.address = static_cast<uint16_t>(std::atoi(argv[i]));
    t.always_request = 27;
    terminals.push_back(t);
  }
  sim::TerminalNetwork network(3, terminals);
  network.set_line_pacing(true);
  network.start();
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 10) != 0) break;  // standard input ended (or failed): the case is over
    std::string line = "served";
    for (const auto& t : terminals)
      line += " " + std::to_string(t.address) + ":" + std::to_string(network.stats(t.address).requests_served);
    line += " stray " + std::to_string(network.stray_frames()) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  network.stop();
  return 0;
}
