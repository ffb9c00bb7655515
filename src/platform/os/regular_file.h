// SPDX-License-Identifier: MIT
// Files the driver reads whole: "stalvo.cfg" and the terminals' programs.
// Their names come from the host's folder and from the configuration, so
// whatever stands there is opened only when it is a regular file (a symbolic
// link is followed to what it names): a FIFO, a device or a directory is
// refused before a byte is read, and neither the open nor a read ever waits
// for a writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

namespace platform {

enum class FileAccess { ReadWrite, ReadOnly };

class RegularFile {
 public:
  // Nothing when name does not open with that access or is not a regular file.
  [[nodiscard]] static std::optional<RegularFile> open(const char* name, FileAccess access);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // Fills into from the current position up to the end of the file; stops
  // early only at the end or on an error. The number of bytes read.
  [[nodiscard]] size_t read(std::span<uint8_t> into);
  // To offset bytes from the start; false when the system refuses.
  [[nodiscard]] bool seek(uint64_t offset);
  // The file's length in bytes, nothing when it cannot be told.
  [[nodiscard]] std::optional<uint64_t> length() const;

  // Hands the open file over to a C stream ("r+b" or "rb", as it was opened)
  // for code that reads with stdio; this object is empty afterwards. nullptr
  // (and the file closed) when no stream can be made.
  std::FILE* release_as_stream();

 private:
  RegularFile(int handle, FileAccess access) : handle_(handle), access_(access) {}
  void close();

  int handle_ = -1;
  FileAccess access_ = FileAccess::ReadOnly;
};

}  // namespace platform
