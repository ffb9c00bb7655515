// SPDX-License-Identifier: MIT
// quorvan demo and quorvan sim stand on pseudo-terminals, which Windows does
// not have: the Windows tool says so and where they run.
#include <string>

#include "tools/arguments.h"
#include "tools/quorvan_tool.h"

namespace quorvan_tool {
namespace {
int linux_only(const char* command) {
  return tools::refuse(kProgram, std::string("'") + command +
                                     "' runs on Linux only: the simulated network stands on a pseudo-terminal");
}
}  // namespace

int demo(int, char**) { return linux_only("demo"); }
int run_sim(int, char**) { return linux_only("sim"); }

}  // namespace quorvan_tool
