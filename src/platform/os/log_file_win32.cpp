// The log appender on Windows: open without following a reparse point (a
// symbolic link or junction planted under the log's name), refuse what is not
// a file on a disk, rotate under a byte-range lock, one write per record.
//
// Every writer opens the log sharing reading, writing and deletion, so that
// another writer can rename it to "<name>.1" while it is open, as POSIX
// allows. The lock is LockFileEx on the first byte of the log: every writer
// of this code takes it, also the other library's copy in this process.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "platform/os/log_file.h"

namespace platform {
namespace {

constexpr ULONGLONG kLockBudgetMs = 250;
constexpr int kOpenTries = 1000;

class File {
 public:
  File() = default;
  explicit File(HANDLE h) : h_(h) {}
  File(File&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);  // also gives the lock back
    h_ = INVALID_HANDLE_VALUE;
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

File OpenRegular(const char* name) {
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

enum class Lock { Held, Busy, Unsupported };

Lock TakeLock(const File& file, ULONGLONG deadline_ms) {
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return Lock::Held;
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return Lock::Unsupported;
    if (::GetTickCount64() >= deadline_ms) return Lock::Busy;
    ::Sleep(1);
  }
}

bool SameFile(const File& file, const char* name) {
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

bool WouldPassLimit(const File& file, uint64_t record_size, uint64_t limit) {
  LARGE_INTEGER size{};
  if (limit == 0 || ::GetFileSizeEx(file.handle(), &size) == 0 || size.QuadPart <= 0) return false;
  return static_cast<uint64_t>(size.QuadPart) + record_size > limit;
}

File OpenForRecord(const char* name, uint64_t record_size, uint64_t limit, Lock& lock) {
  char older[256];
  const int older_length = std::snprintf(older, sizeof older, "%s.1", name);
  const bool can_rotate = older_length > 0 && static_cast<size_t>(older_length) < sizeof older;
  const ULONGLONG deadline = ::GetTickCount64() + kLockBudgetMs;
  File file;
  for (int attempt = 1;; ++attempt) {
    File next = OpenRegular(name);
    if (!next) return file;
    file = std::move(next);
    lock = TakeLock(file, deadline);
    if (lock == Lock::Busy || attempt >= kOpenTries) return file;
    if (!SameFile(file, name)) continue;
    if (!can_rotate || !WouldPassLimit(file, record_size, limit)) return file;
    if (::MoveFileExA(name, older, MOVEFILE_REPLACE_EXISTING) == 0) return file;
  }
}

}  // namespace

LogAppend append_log(const char* name, std::string_view record, uint64_t limit) {
  Lock lock = Lock::Busy;
  const File file = OpenForRecord(name, record.size(), limit, lock);
  if (!file) return LogAppend::Refused;
  size_t done = 0;
  while (done < record.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(record.size() - done, 1u << 30));
    if (::WriteFile(file.handle(), record.data() + done, chunk, &wrote, nullptr) == 0 || wrote == 0) break;
    done += wrote;
  }
  return done == record.size() ? LogAppend::Written : LogAppend::Failed;
}

}  // namespace platform
