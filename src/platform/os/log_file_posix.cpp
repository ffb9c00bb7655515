// SPDX-License-Identifier: MIT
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
// who can read the log can hold that lock too, so it is never waited for: a
// writer that does not get it at once still appends its record (within twice
// the limit) but leaves the rotation to the next one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/os/log_file.h"
#include "platform/os/log_rotation.h"

namespace platform {
namespace {

using log_detail::Lock;

// O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kMode = 0644;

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

// The kernel's own file systems, by their magic numbers (linux/magic.h).
constexpr long kProcMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

bool kernel_view(const struct statfs& fs) {
  return static_cast<long>(fs.f_type) == kProcMagic || static_cast<long>(fs.f_type) == kSysfsMagic;
}

struct Posix {
  using File = platform::File;

  static File open_regular(const char* name) {
    int fd;
    do {
      fd = ::open(name, kOpenFlags, kMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return File();
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return File();
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || kernel_view(fs)) return File();
    return file;
  }

  // One look: whoever holds it may be another user who never lets go.
  static Lock take_lock(const File& file) {
    for (;;) {
      if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return Lock::Held;
      if (errno == EINTR) continue;
      // A file system without flock has one writer at a time as far as we can tell.
      return errno == EWOULDBLOCK ? Lock::Busy : Lock::Unsupported;
    }
  }

  // Whether the open file is still the one the name gives.
  static bool still_named(const File& file, const char* name) {
    struct stat mine {}, there {};
    if (::fstat(file.fd(), &mine) != 0 || ::lstat(name, &there) != 0) return false;
    return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  }

  static bool size_of(const File& file, uint64_t& size) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  // rename replaces whatever "<name>.1" is, a link included, without
  // following it; the name is then opened afresh.
  static const char* move_aside(const char* name, const char* older) {
    if (::rename(name, older) == 0) return nullptr;
    return errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST ? "its older log is a directory"
           : errno == EACCES || errno == EPERM || errno == EROFS   ? "its folder refuses the rename"
                                                                    : "it could not be moved aside";
  }
};

}  // namespace

const char* record_file_refusal(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  struct statfs fs {};
  if (::statfs(name, &fs) != 0) {
    // Not there (yet): the folder it would be made in decides.
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
      if (::statfs(".", &fs) != 0) return nullptr;
    } else {
      char folder[4096];
      const size_t n = static_cast<size_t>(slash - name);
      if (n >= sizeof folder) return nullptr;
      std::memcpy(folder, name, n);
      folder[n == 0 ? 1 : n] = '\0';
      if (n == 0) folder[0] = '/';
      if (::statfs(folder, &fs) != 0) return nullptr;
    }
  }
  if (static_cast<long>(fs.f_type) == kProcMagic) return "a file of procfs";
  if (static_cast<long>(fs.f_type) == kSysfsMagic) return "a file of sysfs";
  return nullptr;
}

namespace {

LogAppend write_record(const char* name, std::string_view record, uint64_t limit, bool& dropped) {
  Lock lock = Lock::Busy;
  const File file = log_detail::open_for_record<Posix>(name, record.size(), limit, lock, dropped);
  if (!file) return dropped ? LogAppend::Failed : LogAppend::Refused;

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

}  // namespace

LogAppend append_log(const char* name, std::string_view record, uint64_t limit) {
  bool dropped = false;
  errno = 0;
  const LogAppend result = write_record(name, record, limit, dropped);
  const int error = errno;
  if (result == LogAppend::Written) {
    log_detail::rearm_unwritable(name);
  } else if (!dropped) {
    char folder[512];
    if (::getcwd(folder, sizeof folder) == nullptr) std::snprintf(folder, sizeof folder, "the current folder");
    log_detail::say_unwritable(name, std::strchr(name, '/') == nullptr ? folder : nullptr,
                               error != 0 ? std::strerror(error) : "not a regular file");
  }
  return result;
}

}  // namespace platform
