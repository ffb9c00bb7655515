// SPDX-License-Identifier: MIT
// The tools' files on disk: stalvo.cfg read and written for the editor, the
// checks a run makes before the driver meets a file, and the files the tools
// add records to.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/config_edit.h"
#include "tools/files.h"

namespace tools {
namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool load_config(const std::string& path, ConfigImage& out, std::string& error) {
  // Never a read that can block: a FIFO or a device under the name is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + " is not a regular file";
    return false;
  }
  size_t got = 0;
  bool failed = false;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int read_errno = errno;
  ::close(fd);
  if (failed) {
    error = "cannot read " + path + ": " + std::strerror(read_errno);
    return false;
  }
  if (got != out.bytes.size()) {
    error = path + " holds " + std::to_string(got) + " bytes; the driver needs " + std::to_string(quorvan::kConfigSize);
    return false;
  }
  return true;
}

bool save_config(const std::string& path, const ConfigImage& image, std::string& error) {
  // A file that is there keeps its permissions; a new one gets what the umask leaves.
  mode_t mode = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "cannot write " + path + ": it is a folder";
      return false;
    }
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  if (mode == 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string tmp = folder_of(path) + "/.stalvo.cfg.XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot write in " + folder_of(path) + ": " + std::strerror(errno);
    return false;
  }
  const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, image.bytes.data(), image.bytes.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    error = "cannot write " + path + ": " + std::strerror(written ? errno : write_errno);
    ::unlink(tmp.c_str());
    return false;
  }
  // A half-written configuration would stop the driver at its next start.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = kNotRegularFile;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  out.assign(std::min<uint64_t>(max_bytes, *size), '\0');
  size_t got = 0;
  int e = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (e != 0) {
    error = std::strerror(e);
    return false;
  }
  return true;
}

bool AppendFile::open(const std::string& path, bool create_new, std::string& error, bool* exists) {
  close();
  if (exists != nullptr) *exists = false;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create_new ? O_EXCL : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (exists != nullptr) *exists = errno == EEXIST;
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    error = known ? kNotRegularFile : std::strerror(errno);
    ::close(fd);
    return false;
  }
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode >= 0) ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
  handle_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool AppendFile::append(const std::string& text, std::string& error) {
  const int fd = static_cast<int>(handle_);
  struct stat before {};
  const bool known = ::fstat(fd, &before) == 0;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      // A part of an addition is taken back: the file holds whole records.
      if (known && done > 0) (void)::ftruncate(fd, before.st_size);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A file system that keeps no data to flush says EINVAL or EROFS; the bytes are written.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendFile::reserve(uint64_t bytes, std::string& error, bool* reserved) {
  if (reserved != nullptr) *reserved = false;
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // KEEP_SIZE: the room is taken beyond the end, so that the journal never
  // holds anything but what was appended (posix_fallocate would lengthen it,
  // and glibc's stand-in writes zeros into it).
  int rc = 0;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    error = std::strerror(errno);
    return false;
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    error = std::strerror(errno);
    return false;
  }
  reserved_end_ = std::max<uint64_t>(reserved_end_, static_cast<uint64_t>(st.st_size) + bytes);
  if (reserved != nullptr) *reserved = true;
  return true;
}

void AppendFile::close() {
  if (handle_ == kClosed) return;
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  if (reserved_end_ > 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < reserved_end_)
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                      static_cast<off_t>(reserved_end_ - static_cast<uint64_t>(st.st_size)));
  ::close(fd);
  handle_ = kClosed;
  reserved_end_ = 0;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string read_short_file(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // sysfs gives every attribute the size of a page: the size says nothing, the read does.
    out.resize(limit);
    size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got < limit ? got : 0);
  }
  ::close(fd);
  return out;
}

std::string trace_file_problem(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which the driver does not follow";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::string folder = folder_of(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "folder " + folder + ": " + std::strerror(errno);
  return "";
}

}  // namespace tools
