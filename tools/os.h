// What the tools need from the operating system beyond the libraries: Ctrl-C,
// the console, reading a file that must not block. One unit per system
// (os_posix.cpp, os_win32.cpp).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Reads at most max_bytes of the regular file at path into out, never with a
// read that can block: a FIFO, a device or a folder under the name is
// refused. *size is the file's size. false with error in words.
bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error);

// Whether anything stands under the name.
bool path_exists(const std::string& path);
// Empty when this process may open the file for reading and writing, else why not.
std::string read_write_refusal(const std::string& path);

// Puts the file from over the one at to, in one step: a reader sees the
// old file or the new one, never half of one.
bool replace_file(const std::string& from, const std::string& to);

// A port's open failure in words, system_error as the libraries return it
// (errno on Linux, GetLastError on Windows), with what to do about it.
std::string open_error_text(const std::string& port, int system_error);

// What --help says about this system only (empty where nothing differs).
const char* system_help_note();

}  // namespace tools
