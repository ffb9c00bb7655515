// SPDX-License-Identifier: MIT
#include "platform/os/local_time.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

ClockSource& clock_source() {
  static ClockSource source;
  return source;
}

// The record layout has room for exactly two digits per field and four for
// the year; a value out of its range is shown by its last digits rather than
// pushing the text past 24 characters.
int last_digits(int value, int modulus) {
  int r = value % modulus;
  return r < 0 ? r + modulus : r;
}

}  // namespace

LocalTime to_local(std::time_t t) {
  LocalTime out;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  return out;
}

LocalTime local_now() {
  ClockSource source;
  {
    std::lock_guard<std::mutex> lock(clock_mutex());
    source = clock_source();
  }
  if (source) return source();
  return to_local(std::time(nullptr));
}

void set_clock_source(ClockSource source) {
  std::lock_guard<std::mutex> lock(clock_mutex());
  clock_source() = std::move(source);
}

std::string asctime_text(const LocalTime& t) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = (t.weekday >= 0 && t.weekday < 7) ? kDays[t.weekday] : "???";
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  char text[32];
  int n = std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n", day, month,
                        last_digits(t.day, 100), last_digits(t.hour, 100),
                        last_digits(t.minute, 100), last_digits(t.second, 100),
                        last_digits(t.year, 10000));
  if (n < 0) return {};
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace platform
