// SPDX-License-Identifier: MIT
// Local date and time, and the record time text in the form of the Windows C
// library's asctime: "Tue Mar 02 09:15:00 2004\n" (day with a zero,
// English names whatever the locale). glibc's asctime pads the day with a
// space, so it is not used.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace platform {

struct LocalTime {
  int year = 1970;   // four digits
  int month = 1;     // 1 to 12
  int day = 1;       // 1 to 31
  int hour = 0;      // 0 to 23
  int minute = 0;
  int second = 0;
  int weekday = 4;   // 0 = Sunday
};

LocalTime local_now();
LocalTime to_local(std::time_t t);
// 24 characters and a line feed.
std::string asctime_text(const LocalTime& t);

// Tests replace the clock to reach hours they cannot wait for; nullptr restores it.
using ClockSource = std::function<LocalTime()>;
void set_clock_source(ClockSource source);

}  // namespace platform
