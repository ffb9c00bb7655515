// SPDX-License-Identifier: MIT
// The log appender on Windows: open without following a reparse point (a
// symbolic link or junction planted under the log's name), refuse what is not
// a file on a disk, rotate under a byte-range lock, one write per record.
//
// Every writer opens the log sharing reading, writing and deletion, so that
// another writer can rename it to "<name>.1" while it is open, as POSIX
// allows. The lock is LockFileEx on the first byte of the log: every writer
// of this code takes it, also the other library's copy in this process.
// Anybody who can read the log can take that lock as well, so it is never
// waited for: without it a record is appended without rotating (within twice
// the limit) and the next writer that gets it rotates.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/os/log_file.h"
#include "platform/os/log_rotation.h"

namespace platform {
namespace {

using log_detail::Lock;

class File {
 public:
  File() = default;
  explicit File(HANDLE h) : handle_(h) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }
  void reset() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);  // also gives the lock back
    handle_ = INVALID_HANDLE_VALUE;
  }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct Win32 {
  using File = platform::File;

  static File open_regular(const char* name) {
    const HANDLE h = ::CreateFileA(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return File();
    File file(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || ::GetFileInformationByHandle(h, &info) == 0) return File();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
      return File();
    return file;
  }

  static Lock take_lock(const File& file) {
    OVERLAPPED at{};
    if (::LockFileEx(file.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return Lock::Held;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Unsupported;
  }

  static bool still_named(const File& file, const char* name) {
    const HANDLE there = ::CreateFileA(name, FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (there == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = ::GetFileInformationByHandle(file.handle(), &a) != 0 &&
                      ::GetFileInformationByHandle(there, &b) != 0 &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(there);
    return same;
  }

  static bool size_of(const File& file, uint64_t& size) {
    LARGE_INTEGER s{};
    if (::GetFileSizeEx(file.handle(), &s) == 0 || s.QuadPart < 0) return false;
    size = static_cast<uint64_t>(s.QuadPart);
    return true;
  }

  static const char* move_aside(const char* name, const char* older) {
    return ::MoveFileExA(name, older, MOVEFILE_REPLACE_EXISTING) != 0 ? nullptr : "it could not be moved aside";
  }
};

}  // namespace

// Windows has no file system of the kernel's own views.
const char* record_file_refusal(const char*) { return nullptr; }

namespace {

LogAppend write_record(const char* name, std::string_view record, uint64_t limit, bool& dropped) {
  Lock lock = Lock::Busy;
  const File file = log_detail::open_for_record<Win32>(name, record.size(), limit, lock, dropped);
  if (!file) return dropped ? LogAppend::Failed : LogAppend::Refused;
  size_t done = 0;
  while (done < record.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(record.size() - done, 1u << 30));
    if (::WriteFile(file.handle(), record.data() + done, chunk, &wrote, nullptr) == 0 || wrote == 0) break;
    done += wrote;
  }
  return done == record.size() ? LogAppend::Written : LogAppend::Failed;
}

}  // namespace

LogAppend append_log(const char* name, std::string_view record, uint64_t limit) {
  bool dropped = false;
  ::SetLastError(0);
  const LogAppend result = write_record(name, record, limit, dropped);
  const DWORD error = ::GetLastError();
  if (result == LogAppend::Written) {
    log_detail::rearm_unwritable(name);
  } else if (!dropped) {
    char folder[MAX_PATH + 1];
    const DWORD n = ::GetCurrentDirectoryA(sizeof folder, folder);
    if (n == 0 || n >= sizeof folder) std::snprintf(folder, sizeof folder, "the current folder");
    char why[256] = "not a file on a disk";
    if (error != 0 &&
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, why,
                         sizeof why, nullptr) == 0)
      std::snprintf(why, sizeof why, "error %lu", static_cast<unsigned long>(error));
    for (size_t i = std::strlen(why); i > 0 && (why[i - 1] == '\r' || why[i - 1] == '\n' || why[i - 1] == '.'); --i)
      why[i - 1] = '\0';
    const bool own_folder = std::strchr(name, '\\') != nullptr || std::strchr(name, '/') != nullptr;
    log_detail::say_unwritable(name, own_folder ? nullptr : folder, why);
  }
  return result;
}

}  // namespace platform
