// SPDX-License-Identifier: MIT
#include "wire/log_limit.h"

#include <cstdlib>
#include <limits>

namespace wire {

uint64_t parse_log_limit(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultLogLimit;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultLogLimit;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultLogLimit;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t log_limit() { return parse_log_limit(std::getenv(kLogLimitVariable)); }

platform::LogAppend append_log(const char* name, std::string_view record) {
  return platform::append_log(name, record, log_limit());
}

}  // namespace wire
