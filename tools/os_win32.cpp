#include "tools/os.h"

#include <windows.h>

#include <algorithm>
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

std::string system_text(DWORD code) {
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}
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

bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error) {
  // Only a file on a disk: a pipe, a console or a COM port under the name
  // could block the read.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = system_text(GetLastError());
    return false;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    error = "not a regular file";
    return false;
  }
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = system_text(GetLastError());
    return false;
  }
  LARGE_INTEGER length{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
    CloseHandle(h);
    error = "not a regular file";
    return false;
  }
  *size = static_cast<uint64_t>(length.QuadPart);
  out.assign(static_cast<size_t>(std::min<uint64_t>(max_bytes, *size)), '\0');
  size_t got = 0;
  DWORD failure = 0;
  while (got < out.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 20));
    if (!ReadFile(h, out.data() + got, want, &n, nullptr)) failure = GetLastError();
    if (failure != 0 || n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.resize(got);
  if (failure != 0) {
    error = system_text(failure);
    return false;
  }
  return true;
}

bool path_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string read_write_refusal(const std::string& path) {
  // The driver opens it so: read and write, shared with readers.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_text(GetLastError());
  CloseHandle(h);
  return "";
}

bool replace_file(const std::string& from, const std::string& to) {
  // The C library's rename fails on Windows when the target exists.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::string open_error_text(const std::string&, int system_error) {
  std::string text = system_text(static_cast<DWORD>(system_error));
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

const char* system_help_note() {
  return "On Windows COMn is \\\\.\\COMn unless COMn_DEVICE names another device.\n"
         "demo and sim (the simulated devices on pseudo-terminals) run on Linux only.\n";
}

}  // namespace tools
