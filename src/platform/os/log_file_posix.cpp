// The log appender on POSIX: open without following links, refuse what is
// not a regular file, rotate under flock, one write per record.
//
// A host may run as root in a folder that other users can write, so the log
// names there are theirs to plant: a link to a file of somebody else's, a
// FIFO that would block the open, a directory. None of these is opened or
// written; the record is lost instead, as for a log that cannot be opened.
//
// The lock is flock on the log itself: it serialises every writer of this
// code, also the other library's copy in this process (each open is its own
// lock owner), and it needs no lock file of its own beside the log. Anybody
// who can read the log can hold that lock too, so it is waited for only
// briefly; a writer that does not get it still appends its record (nothing
// is lost) but leaves the rotation to the next one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/os/log_file.h"

namespace platform {
namespace {

// O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kMode = 0644;
// A writer holds the lock for one write, so it is free within microseconds
// unless its holder was preempted or many writers crowd in; a quarter of a
// second in all covers a loaded machine.
constexpr int64_t kLockBudgetNs = 250'000'000;
constexpr long kLockPauseNs = 100'000;
constexpr int kOpenTries = 1000;  // only a log rotated away at every look gets near it

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // also gives the lock back
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

File OpenRegular(const char* name) {
  int fd;
  do {
    fd = ::open(name, kOpenFlags, kMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return File();
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return File();
  return file;
}

int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

enum class Lock { Held, Busy, Unsupported };

// Past the deadline, one look only.
Lock TakeLock(const File& file, int64_t deadline_ns) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return Lock::Held;
    if (errno == EINTR) continue;
    // A file system without flock has one writer at a time as far as we can tell.
    if (errno != EWOULDBLOCK) return Lock::Unsupported;
    if (NowNs() >= deadline_ns) return Lock::Busy;
    const timespec pause{0, kLockPauseNs};
    ::nanosleep(&pause, nullptr);
  }
}

// Whether the open file is still the one the name gives.
bool StillNamed(const File& file, const char* name) {
  struct stat mine {}, there {};
  if (::fstat(file.fd(), &mine) != 0 || ::lstat(name, &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

bool WouldPassLimit(const File& file, uint64_t record_size, uint64_t limit) {
  struct stat st {};
  if (limit == 0 || ::fstat(file.fd(), &st) != 0 || st.st_size <= 0) return false;
  return static_cast<uint64_t>(st.st_size) + record_size > limit;
}

// The file that takes the next record: locked, still under its name, and
// with room for the record. A log without room is renamed to "<name>.1" first,
// so that the record goes whole into a new file rather than take this one
// past the limit; a record longer than the limit has a file of its own.
File OpenForRecord(const char* name, uint64_t record_size, uint64_t limit, Lock& lock) {
  // No allocation: the exception logger writes through here after a fault.
  char older[256];
  const int older_length = std::snprintf(older, sizeof older, "%s.1", name);
  const bool can_rotate = older_length > 0 && static_cast<size_t>(older_length) < sizeof older;
  const int64_t deadline = NowNs() + kLockBudgetNs;
  File file;
  for (int attempt = 1;; ++attempt) {
    File next = OpenRegular(name);
    // After a rotation the record goes on the end of the file just renamed
    // if nothing can be opened under the name now: it is not lost.
    if (!next) return file;
    file = std::move(next);
    lock = TakeLock(file, deadline);
    // Whoever holds the lock that long may be rotating; append, rotate later.
    if (lock == Lock::Busy || attempt >= kOpenTries) return file;
    // Rotated away by another writer between our open and our lock.
    if (!StillNamed(file, name)) continue;
    if (!can_rotate || !WouldPassLimit(file, record_size, limit)) return file;
    // rename replaces whatever "<name>.1" is, a link included, without
    // following it; the name is then opened afresh.
    if (::rename(name, older) != 0) return file;
  }
}

}  // namespace

LogAppend append_log(const char* name, std::string_view record, uint64_t limit) {
  Lock lock = Lock::Busy;
  const File file = OpenForRecord(name, record.size(), limit, lock);
  if (!file) return LogAppend::Refused;

  struct stat before {};
  const bool sized = ::fstat(file.fd(), &before) == 0;
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(file.fd(), record.data() + done, record.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == record.size()) return LogAppend::Written;
  // Take back the piece that did go in, so that the next record does not
  // follow half a record; only while nobody else has written behind it.
  struct stat after {};
  if (done > 0 && lock != Lock::Busy && sized && ::fstat(file.fd(), &after) == 0 &&
      after.st_size == before.st_size + static_cast<off_t>(done)) {
    [[maybe_unused]] const int ignored = ::ftruncate(file.fd(), before.st_size);  // lost either way
  }
  return LogAppend::Failed;
}

}  // namespace platform
