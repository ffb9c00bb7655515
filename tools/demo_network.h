// SPDX-License-Identifier: MIT
// The demo's network, as `quorvan demo` and `quorvan sim` run it and as the
// real-driver rig runs it on each line kind: a signed program for the first
// terminal (it asks for it and rebuilds it) and a text from each, so that one
// short run shows every service once.
#pragma once
#include <string>
#include <vector>

#include "sim/terminal_network.h"

namespace tools {

// Writes PROG.QEO and stalvo.cfg (the terminals on COM2, addresses 11 up)
// into the working folder and returns the terminals that go with them; each
// one's text ends with text_tail. False, with err, when a file cannot be
// written.
bool write_demo_network(int terminals, const std::string& text_tail, std::vector<sim::TerminalSpec>& specs,
                        std::string& err);

}  // namespace tools
