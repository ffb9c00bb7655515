// SPDX-License-Identifier: MIT
// The tools' files on a Windows disk: stalvo.cfg read and written for the
// editor, the checks a run makes before the driver meets a file, and the
// files the tools add records to. A name may be a link (a reparse point) or a
// device (COM1, CON, a pipe): none of those is followed, read or written.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/config_edit.h"
#include "tools/files.h"
#include "tools/os.h"

namespace tools {
namespace {

std::string last_error_text() { return system_error_text(static_cast<int>(GetLastError())); }

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  // "C:\stalvo.cfg" and "\stalvo.cfg" keep their root.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// What stands under the name itself, a link not followed; false when nothing.
bool attributes_of(const std::string& path, DWORD& attributes) {
  attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES;
}

// A handle is a file on a disk (not a pipe, a console or a port) and no
// folder, link or device.
bool regular_disk_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || GetFileInformationByHandle(h, &info) == 0) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool write_all(HANDLE h, const void* data, size_t size, std::string& error) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    if (!WriteFile(h, at, want, &n, nullptr)) {
      error = last_error_text();
      return false;
    }
    if (n == 0) {
      error = "nothing written";
      return false;
    }
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace

bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error) {
  // Only a file on a disk: a pipe, a console or a COM port under the name
  // could block the read.
  DWORD attributes = 0;
  if (!attributes_of(path, attributes)) {
    error = last_error_text();
    return false;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    error = kNotRegularFile;
    return false;
  }
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = last_error_text();
    return false;
  }
  LARGE_INTEGER length{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
    CloseHandle(h);
    error = kNotRegularFile;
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
    error = system_error_text(static_cast<int>(failure));
    return false;
  }
  return true;
}

bool load_config(const std::string& path, ConfigImage& out, std::string& error) {
  std::string bytes, why;
  uint64_t size = 0;
  if (!read_regular_file(path, out.bytes.size(), bytes, &size, why)) {
    error = why == kNotRegularFile ? path + " is not a regular file" : "cannot open " + path + ": " + why;
    return false;
  }
  if (bytes.size() != out.bytes.size()) {
    error = path + " holds " + std::to_string(bytes.size()) + " bytes; the driver needs " +
            std::to_string(quorvan::kConfigSize);
    return false;
  }
  std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
  return true;
}

bool save_config(const std::string& path, const ConfigImage& image, std::string& error) {
  DWORD attributes = 0;
  if (attributes_of(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = "cannot write " + path + ": it is a folder";
    return false;
  }
  // A name of our own in the same folder, made by this call alone
  // (CREATE_NEW fails on anything already there, a link included): nothing
  // planted there is written through.
  const std::string folder = folder_of(path);
  const std::string sep = folder.back() == '\\' || folder.back() == '/' ? "" : "\\";
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  const unsigned long seed = GetCurrentProcessId() * 2654435761u ^ static_cast<unsigned long>(GetTickCount64());
  for (unsigned long n = 0; n < 100 && h == INVALID_HANDLE_VALUE; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, ".stalvo.cfg.%08lx", (seed + n * 7919u) & 0xFFFFFFFFu);
    tmp = folder + sep + name;
    h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = "cannot write in " + folder + ": " + last_error_text();
    return false;
  }
  std::string why;
  bool written = write_all(h, image.bytes.data(), image.bytes.size(), why);
  if (written && !FlushFileBuffers(h)) {
    why = last_error_text();
    written = false;
  }
  CloseHandle(h);
  if (!written) {
    error = "cannot write " + path + ": " + why;
    DeleteFileA(tmp.c_str());
    return false;
  }
  // A half-written configuration would stop the driver at its next start.
  // The C library's rename fails on Windows when the target exists.
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot replace " + path + ": " + last_error_text();
    DeleteFileA(tmp.c_str());
    return false;
  }
  return true;
}

bool path_exists(const std::string& path) {
  DWORD attributes = 0;
  return attributes_of(path, attributes);
}

std::string read_short_file(const std::string& path, size_t limit) {
  std::string out, why;
  uint64_t size = 0;
  DWORD attributes = 0;
  if (!attributes_of(path, attributes) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  if (!read_regular_file(path, limit, out, &size, why)) return "";
  return out.size() < limit ? out : "";
}

std::string trace_file_problem(const std::string& path) {
  DWORD attributes = 0;
  if (attributes_of(path, attributes)) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a symbolic link, which the driver does not follow";
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return "it is not a regular file";
    const HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error_text();
    const bool regular = regular_disk_file(h);
    CloseHandle(h);
    return regular ? "" : "it is not a regular file";
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return last_error_text();
  // Whether a file can be made there: a probe that goes when it is closed.
  const std::string folder = folder_of(path);
  const std::string sep = folder.back() == '\\' || folder.back() == '/' ? "" : "\\";
  const std::string probe = folder + sep + ".quorvan-trace-probe-" + std::to_string(GetCurrentProcessId());
  const HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "folder " + folder + ": " + last_error_text();
  CloseHandle(h);
  return "";
}

bool AppendFile::open(const std::string& path, bool create_new, std::string& error, bool* exists) {
  close();
  if (exists != nullptr) *exists = false;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, then refused.
  const HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               create_new ? CREATE_NEW : OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (exists != nullptr) *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    error = system_error_text(static_cast<int>(e));
    return false;
  }
  LARGE_INTEGER length{};
  if (!regular_disk_file(h) || !GetFileSizeEx(h, &length)) {
    CloseHandle(h);
    error = kNotRegularFile;
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  size_ = static_cast<uint64_t>(length.QuadPart);
  return true;
}

bool AppendFile::append(const std::string& text, std::string& error) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (!write_all(h, text.data(), text.size(), error)) return false;
  if (!FlushFileBuffers(h)) {
    error = last_error_text();
    return false;
  }
  return true;
}

bool AppendFile::reserve(uint64_t bytes, std::string& error, bool* reserved) {
  if (reserved != nullptr) *reserved = false;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(h, &length)) {
    error = last_error_text();
    return false;
  }
  // The allocation grows beyond the end of file, which stays where it is.
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = length.QuadPart + static_cast<LONGLONG>(bytes);
  if (!SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room)) {
    const DWORD e = GetLastError();
    // Wine answers ERROR_CALL_NOT_IMPLEMENTED: a system that cannot reserve.
    if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER ||
        e == ERROR_ACCESS_DENIED || e == ERROR_CALL_NOT_IMPLEMENTED)
      return true;
    error = system_error_text(static_cast<int>(e));
    return false;
  }
  if (!FlushFileBuffers(h)) {
    error = last_error_text();
    return false;
  }
  reserved_end_ = static_cast<uint64_t>(room.AllocationSize.QuadPart);
  if (reserved != nullptr) *reserved = true;
  return true;
}

// The system gives back an allocation beyond the end of file at the last close.
void AppendFile::close() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
  reserved_end_ = 0;
}

void remove_file(const std::string& path) { DeleteFileA(path.c_str()); }

}  // namespace tools
