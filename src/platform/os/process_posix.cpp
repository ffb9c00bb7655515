// SPDX-License-Identifier: MIT
#include "platform/os/process.h"

#include <unistd.h>

namespace platform {

// A waiting parent sees only the low 8 bits: 256 reads as 0.
void end_process(int code) { _exit(code); }

bool process_exiting() { return false; }

// A pid is positive, so the cast keeps its value.
uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
