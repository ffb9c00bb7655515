// SPDX-License-Identifier: MIT
#include "tools/os.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tools {
namespace {
std::atomic<bool>* g_flag = nullptr;
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (g_flag) *g_flag = true;
  return TRUE;
}

HANDLE handle_of(int fd) { return GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

}  // namespace

void catch_interrupts(std::atomic<bool>* flag) {
  g_flag = flag;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool ansi_terminal(int fd) {
  // A redirected handle is no console: GetConsoleMode fails on it.
  const HANDLE h = handle_of(fd);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return false;
  if (const char* term = std::getenv("TERM"); term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 refuse the flag: those get plain lines.
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminal_rows(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle_of(fd), &info)) return 0;
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

void set_environment(const std::string& name, const std::string& value) {
  // Both the C library's copy, which getenv reads, and the process's own.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

std::string device_typed_here(const std::string& device) { return device; }

void keep_running_on_closed_output() {}  // a write to a closed pipe fails there already

std::string system_error_text(int error) {
  const DWORD code = static_cast<DWORD>(error);
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

std::string open_error_text(const std::string&, int system_error) {
  std::string text = system_error_text(system_error);
  switch (system_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      text += " (Windows has no such port: 'quorvan ports' lists the COM ports it knows)";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      text += " (another program holds the port: close it, e.g. a running 'quorvan run' or host)";
      break;
    default:
      break;
  }
  return text;
}

// A console is read by events, not lines: the texts to send come by --send.
bool typed_line(std::string&) { return false; }

const char* system_help_note() {
  return "On Windows COMn is \\\\.\\COMn unless COMn_DEVICE names another device.\n"
         "demo and sim (the simulated devices on pseudo-terminals) run on Linux only.\n";
}

bool port_fallback_worth_saying() { return false; }

}  // namespace tools
