// SPDX-License-Identifier: MIT
#include "platform/os/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

std::optional<RegularFile> RegularFile::open(const char* name, FileAccess access) {
  if (name == nullptr) return std::nullopt;
  struct stat st {};
  // Looked at by name first so that a device is never opened at all: opening
  // a serial line raises its modem lines, opening a tape may rewind it.
  if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;

  // O_NONBLOCK: an open of a FIFO without a writer returns at once instead of
  // waiting for one, and on a regular file it changes nothing.
  const int flags =
      (access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;

  // What was opened decides: the name may have been replaced since the look above.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return RegularFile(fd, access);
}

void RegularFile::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

size_t RegularFile::read(std::span<uint8_t> into) {
  size_t done = 0;
  while (handle_ >= 0 && done < into.size()) {
    const ssize_t n = ::read(handle_, into.data() + done, into.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the end, an error, or EAGAIN, which is never waited out
    }
  }
  return done;
}

bool RegularFile::seek(uint64_t offset) {
  if (handle_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<uint64_t> RegularFile::length() const {
  struct stat st {};
  if (handle_ < 0 || ::fstat(handle_, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::FILE* RegularFile::release_as_stream() {
  if (handle_ < 0) return nullptr;
  std::FILE* stream = ::fdopen(handle_, access_ == FileAccess::ReadWrite ? "r+b" : "rb");
  if (stream == nullptr) {
    close();
    return nullptr;
  }
  handle_ = -1;  // the stream owns it now
  return stream;
}

}  // namespace platform
