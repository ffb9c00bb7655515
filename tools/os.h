// SPDX-License-Identifier: MIT
// What the tools need from the operating system beyond the libraries and
// their files (files.h): Ctrl-C, the console, the environment. One unit per
// system (os_posix.cpp, os_win32.cpp).
#pragma once
#include <atomic>
#include <string>

namespace tools {

// Ctrl-C (and a termination request) sets *flag instead of ending the program.
void catch_interrupts(std::atomic<bool>* flag);

// Whether fd (1 or 2) is a terminal that takes cursor movement and colour
// sequences. On Windows this turns virtual terminal processing on for the
// console, and says false where the console does not accept it.
bool ansi_terminal(int fd);
// The terminal's height in rows; 0 when unknown.
int terminal_rows(int fd);

// Sets a variable of this process's environment, which the libraries read
// (COMn_DEVICE, QUORVAN_TRACE).
void set_environment(const std::string& name, const std::string& value);

// A device as typed on the command line, made to mean the same after the
// program changed its folder: a relative device path on Linux becomes
// absolute; a remote line (rfc2217://, socket://) and a Windows device name
// (COM5, \\.\COM12) stay as they are.
std::string device_typed_here(const std::string& device);

// A closed standard output is then a failed write (EPIPE), reported as any
// other, not the end of the process.
void keep_running_on_closed_output();

// The system's words for an error code (errno on Linux, GetLastError on Windows).
std::string system_error_text(int code);

// A port's open failure in words, system_error as the libraries return it
// (errno on Linux, GetLastError on Windows), with what to do about it.
std::string open_error_text(const std::string& port, int system_error);

// A whole line typed on standard input since the last call, without
// waiting; false when none is complete (or standard input ended, or this
// system has no way to ask: Windows consoles are not read).
bool typed_line(std::string& line);

// What --help says about this system only (empty where nothing differs).
const char* system_help_note();

// Whether an unset COMn_DEVICE is worth a word: on Linux COMn then falls back
// to /dev/ttyS<n-1>, which is seldom the adapter meant; on Windows COMn is
// the system's own port, as the user named it.
bool port_fallback_worth_saying();

}  // namespace tools
