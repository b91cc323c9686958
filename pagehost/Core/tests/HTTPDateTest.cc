/*
 * Checks the HTTP date helpers against fixed instants. httpDateString must write the fixed-width
 * English GMT form whatever the process locale and time zone are. parseHTTPDate must accept
 * exactly the three date forms and return seconds since the epoch, or nothing when it refuses the
 * text. httpDateText, which writes into a caller's buffer of kHTTPDateTextSize, must agree with
 * httpDateString over three centuries. The round-trip test ties writer and parser together, so a
 * change to either side shows up there.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "pagehost/Core/HTTPDate.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Builds a clock time from whole seconds; negative counts give instants before 1970, which the
// cases at -1 rely on.
system_clock::time_point at(long long secondsSinceEpoch) {
  return system_clock::time_point(seconds(secondsSinceEpoch));
}

TEST(HTTPDateTest, FormatsInEnglishAndGMT) {
  const struct {
    long long seconds;
    const char* text;
  } kCases[] = {
      {1709647629, "Tue, 05 Mar 2024 14:07:09 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(httpDateString(at(c.seconds)), c.text);
  }
  // A fraction of a second is dropped, not rounded: 14:07:09.999 still prints as 14:07:09.
  EXPECT_EQ(httpDateString(at(1709647629) + std::chrono::milliseconds(999)),
            "Tue, 05 Mar 2024 14:07:09 GMT");
}

TEST(HTTPDateTest, IgnoresLocaleAndTimeZone) {
  // TZ and the locale are process-wide, so both are put back at the end; otherwise later tests in
  // the same binary would run under them. The value is copied into savedTz because the pointer
  // getenv returned need not stay valid after the setenv below.
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // tzset makes the C library reread TZ; without it the new zone need not apply to the conversions
  // that follow.
  tzset();
  // A locale with other day names, where the system has one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // Kolkata is five and a half hours ahead of GMT, so a writer that used local time would print
  // 19:37:09 here instead of 14:07:09.
  EXPECT_EQ(httpDateString(at(1709647629)), "Tue, 05 Mar 2024 14:07:09 GMT");
  // The locale is set back to "C", the one a C program starts with, since the earlier locale was
  // not saved.
  std::setlocale(LC_ALL, "C");
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(HTTPDateTest, ReadsTheThreeFormsAndNothingElse) {
  // Expected values from Python's datetime, in UTC; this year is 2025.
  const struct {
    const char* text;
    // nullopt marks text the parser must refuse; 64 bits are needed for years 1 and 9999, about
    // -62 and +253 billion seconds.
    std::optional<int64_t> seconds;
  } kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799},  // A leap second.
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // Two-digit years: up to 50 years ahead, else the century before.
      {"Tuesday, 01-Jan-75 00:00:00 GMT", 3313526400},
      {"Thursday, 01-Jan-76 00:00:00 GMT", 189302400},
      // The weekday is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 2001 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",
       std::nullopt},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // 2025 stands for the current year and decides the century of two-digit years: 75 becomes
    // 2075, exactly 50 years ahead, while 76 would be 2076, 51 ahead, so it falls back to 1976.
    EXPECT_EQ(parseHTTPDate(c.text, 2025), c.seconds);
  }
}

TEST(HTTPDateTest, ReadsBackWhatItWrites) {
  // Times the system clock holds (to the year 2262).
  for (long long count : {0LL, -1LL, 951782400LL, 1709647629LL, 4102444800LL}) {
    SCOPED_TRACE(count);
    // Each text the writer produces must parse back to the same whole second count.
    EXPECT_EQ(parseHTTPDate(httpDateString(at(count)), 2025), count);
  }
}

TEST(HTTPDateTest, WritesIntoABufferWhatTheDateFieldHas) {
  // httpDateString (the C library's calendar) is the oracle: one time
  // about every 37 days and 3 hours from 1900 to 2200, leap days included.
  char buffer[kHTTPDateTextSize];
  // The step of 37 days, 3 hours and 17 seconds is not a whole number of days or hours, so the
  // samples fall on varied weekdays and times of day.
  for (long long count = -2208988800LL; count < 7258118400LL;
       count += 37 * 86400 + 3 * 3600 + 17) {
    // ASSERT stops at the first mismatch, and the streamed count names the instant that failed.
    ASSERT_EQ(httpDateText(count, buffer), httpDateString(at(count))) << count;
  }
  EXPECT_EQ(httpDateText(951782400, buffer), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(httpDateText(-1, buffer), "Wed, 31 Dec 1969 23:59:59 GMT");
  // This instant lies past what system_clock holds, so only httpDateText, which takes plain
  // seconds, can be checked there.
  EXPECT_EQ(httpDateText(253402300799, buffer),
            "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
