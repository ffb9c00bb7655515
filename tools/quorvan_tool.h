// SPDX-License-Identifier: MIT
// What quorvan's commands share across its units: the simulated ones live in
// a unit of their own (quorvan_sim_posix.cpp: they stand on pseudo-terminals;
// quorvan_sim_win32.cpp says where they run).
#pragma once
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "tools/live_view.h"

namespace quorvan_tool {

inline constexpr const char* kProgram = "quorvan";
using Clock = std::chrono::steady_clock;

extern std::atomic<bool> g_interrupted;
// Ctrl-C ends the command's loop, not the program.
void catch_interrupts();
double seconds_since(Clock::time_point t0);
// One getopt_long loop for a command: handle(c) returns -1 to go on or an exit code;
// help is what --help prints.
int parse_command_options(int argc, char** argv, const char* shorts, const option* longs, const char* help,
                          const std::function<int(int)>& handle);
int number_option(const char* name, long min, long max, long& out);
// One terminal's row from the driver's own status.
tools::TerminalRow status_row(int slot);

int demo(int argc, char** argv);
int run_sim(int argc, char** argv);

}  // namespace quorvan_tool
