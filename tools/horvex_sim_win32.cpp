// SPDX-License-Identifier: MIT
// horvex demo and horvex sim stand on pseudo-terminals, which Windows does
// not have: the Windows tool says so and where they run.
#include <string>

#include "tools/arguments.h"
#include "tools/horvex_tool.h"

namespace horvex_tool {
namespace {
int linux_only(const char* command) {
  return tools::refuse(kProgram, std::string("'") + command +
                                     "' runs on Linux only: the simulated clock stands on a pseudo-terminal");
}
}  // namespace

int demo() { return linux_only("demo"); }
int sim_clock(long, long, long, const std::string&) { return linux_only("sim"); }

}  // namespace horvex_tool
