// SPDX-License-Identifier: MIT
#include "platform/os/local_time.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using platform::LocalTime;

// Checks the fixed text form of a time, the conversion of a time_t to local fields under several
// TZ values, and the replaceable clock behind local_now. Inputs and expected values come from one
// helper that stores its arguments unchecked, so impossible dates can be built too; months count
// from 1 and weekdays from 0 for Sunday. Locale, TZ and clock source are shared by the whole
// process, so a test that changes one restores it before it ends.
LocalTime make(int y, int mo, int d, int h, int mi, int s, int wd) {
  LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.weekday = wd;
  return t;
}

struct AscCase {
  LocalTime time;
  const char* text;
};

const AscCase kAscCases[] = {
    {make(2004, 3, 2, 9, 15, 0, 2), "Tue Mar 02 09:15:00 2004\n"},
    {make(2004, 1, 2, 1, 1, 4, 5), "Fri Jan 02 01:01:04 2004\n"},
    {make(2004, 2, 3, 2, 2, 8, 2), "Tue Feb 03 02:02:08 2004\n"},
    {make(2004, 3, 4, 3, 3, 12, 4), "Thu Mar 04 03:03:12 2004\n"},
    {make(2004, 4, 5, 4, 4, 16, 1), "Mon Apr 05 04:04:16 2004\n"},
    {make(2004, 5, 6, 5, 5, 20, 4), "Thu May 06 05:05:20 2004\n"},
    {make(2004, 6, 7, 6, 0, 24, 1), "Mon Jun 07 06:00:24 2004\n"},
    {make(2004, 7, 8, 7, 1, 28, 4), "Thu Jul 08 07:01:28 2004\n"},
    {make(2004, 8, 9, 8, 2, 32, 1), "Mon Aug 09 08:02:32 2004\n"},
    {make(2004, 9, 1, 9, 3, 36, 3), "Wed Sep 01 09:03:36 2004\n"},
    {make(2004, 10, 2, 0, 4, 40, 6), "Sat Oct 02 00:04:40 2004\n"},
    {make(2004, 11, 3, 1, 5, 44, 3), "Wed Nov 03 01:05:44 2004\n"},
    {make(2004, 12, 4, 2, 0, 48, 6), "Sat Dec 04 02:00:48 2004\n"},
    {make(2004, 3, 7, 23, 59, 59, 0), "Sun Mar 07 23:59:59 2004\n"},
    {make(1999, 12, 31, 23, 59, 59, 5), "Fri Dec 31 23:59:59 1999\n"},
};

TEST(AsctimeText, ZeroPaddedDayAndEnglishNames) {
  for (const AscCase& c : kAscCases) EXPECT_EQ(platform::asctime_text(c.time), c.text);
}

TEST(AsctimeText, FieldsOutOfRangeKeepTheTextAt25Characters) {
  EXPECT_EQ(platform::asctime_text(make(12004, 13, 132, 24, 60, 61, 7)),
            "??? ??? 32 24:60:61 2004\n");
  // The low side: month 0 and weekday -1 lie just below the first valid values, 1 and 0.
  EXPECT_EQ(platform::asctime_text(make(2004, 0, 2, 9, 15, 0, -1)), "??? ??? 02 09:15:00 2004\n");
}

TEST(AsctimeText, EnglishNamesUnderAnotherLocale) {
  const char* candidates[] = {"pt_BR.UTF-8", "pt_BR.utf8", "pt_BR", "pt_PT.UTF-8",
                              "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8"};
  // Copied into a string because a later setlocale call may overwrite the storage behind the
  // returned pointer.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no non-English locale is installed (scripts/deps generates pt_BR.UTF-8)";
  std::string text = platform::asctime_text(make(2004, 3, 2, 9, 15, 0, 2));
  // Restored before the check, so the failure report is also produced under the old locale.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(text, "Tue Mar 02 09:15:00 2004\n") << "under " << chosen;
}

// Puts TZ back, whatever the test did to it.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The copy must come before setenv, which may invalidate the pointer from getenv. An unset TZ
    // leaves old_ empty, which differs from a TZ set to "".
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; changing the environment alone need not do so.
    tzset();
  }
  ~TimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

void expect_fields(const LocalTime& t, const LocalTime& want) {
  EXPECT_EQ(t.year, want.year);
  EXPECT_EQ(t.month, want.month);
  EXPECT_EQ(t.day, want.day);
  EXPECT_EQ(t.hour, want.hour);
  EXPECT_EQ(t.minute, want.minute);
  EXPECT_EQ(t.second, want.second);
  EXPECT_EQ(t.weekday, want.weekday);
}

TEST(ToLocal, FollowsTheTimeZone) {
  const std::time_t tue_mar_02_2004_0915_utc = 1078218900;
  {
    TimeZone utc("UTC0");
    expect_fields(platform::to_local(tue_mar_02_2004_0915_utc), make(2004, 3, 2, 9, 15, 0, 2));
  }
  {
    // POSIX offsets count hours west of UTC, so 3 means UTC minus three: 09:15 becomes 06:15.
    TimeZone brasilia("<-03>3");
    expect_fields(platform::to_local(tue_mar_02_2004_0915_utc), make(2004, 3, 2, 6, 15, 0, 2));
  }
  {
    // Across midnight the weekday goes back as well.
    TimeZone far_west("<-10>10");
    expect_fields(platform::to_local(tue_mar_02_2004_0915_utc), make(2004, 3, 1, 23, 15, 0, 1));
  }
}

// Returns a bool instead of reporting each field, since the clock test accepts either of two
// times.
bool same(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.weekday == b.weekday;
}

TEST(LocalNow, TestClockReplacesTheSystemClockUntilReset) {
  const LocalTime fixed = make(2004, 3, 2, 23, 59, 58, 2);
  platform::set_clock_source([fixed] { return fixed; });
  LocalTime seen = platform::local_now();
  platform::set_clock_source(nullptr);
  EXPECT_TRUE(same(seen, fixed));

  // The second may tick over during the call, so a match with the reading before or after it is
  // enough.
  std::time_t before = std::time(nullptr);
  LocalTime now = platform::local_now();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(same(now, platform::to_local(before)) || same(now, platform::to_local(after)));
  EXPECT_FALSE(same(now, fixed));
}

}  // namespace
