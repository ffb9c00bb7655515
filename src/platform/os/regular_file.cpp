// SPDX-License-Identifier: MIT
// What a regular file's owner does the same on every system: moving and
// ending it. Opening, reading and seeking are the system's own units.
#include "platform/os/regular_file.h"

#include <utility>

namespace platform {

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), access_(other.access_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    access_ = other.access_;
  }
  return *this;
}

RegularFile::~RegularFile() { close(); }

}  // namespace platform
