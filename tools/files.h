// SPDX-License-Identifier: MIT
// What the tools ask of the file system before the driver meets a file, and
// the files they write themselves. One unit per system (files_posix.cpp,
// files_win32.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

bool path_exists(const std::string& path);  // anything, a dangling link too
// Why the driver could not append a frame trace to path (it follows no link
// and writes only a regular file, made when absent); empty when it can.
std::string trace_file_problem(const std::string& path);

// The whole of a regular file of fewer than limit bytes, read without a read
// that can block and without following a link; "" for anything else.
std::string read_short_file(const std::string& path, size_t limit);

// Reads at most max_bytes of the regular file at path into out, never with a
// read that can block: a FIFO, a device or a folder under the name is
// refused (error is then kNotRegularFile). *size is the file's size. false
// with error in words.
inline constexpr const char* kNotRegularFile = "not a regular file";
bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, uint64_t* size,
                       std::string& error);

// A file that records are added to, each addition on the disk before append
// returns. Opened never through a link and only as a regular file.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  // create_new: only a file this call makes; *exists then says whether one
  // was there already. Otherwise a file that is there is added to.
  bool open(const std::string& path, bool create_new, std::string& error, bool* exists = nullptr);
  bool is_open() const { return handle_ != kClosed; }
  uint64_t size() const { return size_; }  // what the file held when opened
  bool append(const std::string& text, std::string& error);
  // Makes the disk hold bytes more beyond the file's end, without changing
  // its length, and puts that on the disk: the appends that fit then cannot
  // fail for room. false with error when the disk has not that room. A file
  // system that cannot reserve says so in *reserved (false), and the call
  // succeeds: the appends are then checked as they come.
  bool reserve(uint64_t bytes, std::string& error, bool* reserved = nullptr);
  // Closing gives back what was reserved and not written.
  void close();

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a descriptor on Linux, a HANDLE on Windows
  uint64_t size_ = 0;
  uint64_t reserved_end_ = 0;  // the offset the last reservation reached
};

void remove_file(const std::string& path);

}  // namespace tools
