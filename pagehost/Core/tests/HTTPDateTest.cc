#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "pagehost/Core/HTTPDate.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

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
  EXPECT_EQ(httpDateString(at(1709647629) + std::chrono::milliseconds(999)),
            "Tue, 05 Mar 2024 14:07:09 GMT");
}

TEST(HTTPDateTest, IgnoresLocaleAndTimeZone) {
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // A locale with other day names, where the system has one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(httpDateString(at(1709647629)), "Tue, 05 Mar 2024 14:07:09 GMT");
  std::setlocale(LC_ALL, "C");
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
