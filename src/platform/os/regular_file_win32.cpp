// SPDX-License-Identifier: MIT
// Regular files on Windows: the C runtime's descriptors, so that the portable
// interface and the hand-over to a stdio stream stay as on POSIX; the type
// checks use the handle behind the descriptor.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <utility>

#include "platform/os/regular_file.h"

namespace platform {
namespace {

// A device name ("COM1", "NUL", "CON") opens the device, and opening a
// serial line raises its modem lines: such names, directories and anything
// that is not an ordinary file on a disk are refused before the open.
bool names_a_file(const char* name) {
  const DWORD attributes = ::GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool is_disk_file(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<RegularFile> RegularFile::open(const char* name, FileAccess access) {
  if (name == nullptr || !names_a_file(name)) return std::nullopt;
  const int flags = (access == FileAccess::ReadWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
  int fd = -1;
  if (::_sopen_s(&fd, name, flags, _SH_DENYNO, 0) != 0 || fd < 0) return std::nullopt;
  // What was opened decides: the name may have been replaced since the look above.
  if (!is_disk_file(fd)) {
    ::_close(fd);
    return std::nullopt;
  }
  return RegularFile(fd, access);
}

void RegularFile::close() {
  if (handle_ >= 0) ::_close(handle_);
  handle_ = -1;
}

size_t RegularFile::read(std::span<uint8_t> into) {
  size_t done = 0;
  while (handle_ >= 0 && done < into.size()) {
    const size_t want = std::min<size_t>(into.size() - done, 1u << 30);
    const int n = ::_read(handle_, into.data() + done, static_cast<unsigned>(want));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool RegularFile::seek(uint64_t offset) {
  if (handle_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::_lseeki64(handle_, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

std::optional<uint64_t> RegularFile::length() const {
  if (handle_ < 0) return std::nullopt;
  const __int64 n = ::_filelengthi64(handle_);
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::FILE* RegularFile::release_as_stream() {
  if (handle_ < 0) return nullptr;
  std::FILE* stream = ::_fdopen(handle_, access_ == FileAccess::ReadWrite ? "r+b" : "rb");
  if (stream == nullptr) {
    close();
    return nullptr;
  }
  handle_ = -1;  // the stream owns it now
  return stream;
}

}  // namespace platform
