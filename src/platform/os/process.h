// SPDX-License-Identifier: MIT
// The process as a whole: ending it at once, and knowing whether it is ending.
#pragma once
#include <cstdint>

namespace platform {

// Ends the process with code now, without static destructors, exit handlers
// or (on Windows) the DLLs' detach notifications: none may run after a fault
// left the process half-way, nor beside threads the system has killed while
// they held a lock. Nothing is flushed: a fault may have left a stream's lock
// held.
[[noreturn]] void end_process(int code);

// True while the process is exiting as a whole (on Windows: its threads have
// been ended and the DLLs are being told), false on an ordinary library
// unload. Linux always answers false: a shared object's destructors run
// beside live threads even at exit.
[[nodiscard]] bool process_exiting();

// This process's id (a pid on Linux, a process id on Windows).
[[nodiscard]] uint32_t current_process_id();

}  // namespace platform
