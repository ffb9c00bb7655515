// SPDX-License-Identifier: MIT
#include "wire/line_errors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wire/log_limit.h"

namespace wire {

void LineErrorRecord::add(std::string_view text) {
  const size_t n = std::min(text.size(), bytes_.size() - 1 - length_);
  std::memcpy(bytes_.data() + length_, text.data(), n);
  length_ += n;
  bytes_[length_] = '\0';
}

void LineErrorRecord::add_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(bytes_.data() + length_, bytes_.size() - length_, format, args);
  va_end(args);
  resync();
}

void LineErrorRecord::end_line_with_crlf() {
  if (length_ == 0 || bytes_[length_ - 1] != '\n' || length_ + 1 >= bytes_.size()) return;
  bytes_[length_ - 1] = '\r';
  bytes_[length_++] = '\n';
  bytes_[length_] = '\0';
}

platform::LogAppend LineErrorRecord::append() const { return append_log(kLineErrorLog, text()); }

void LineErrorRecord::resync() {
  bytes_.back() = '\0';
  length_ = std::strlen(bytes_.data());
}

}  // namespace wire
