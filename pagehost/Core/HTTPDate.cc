#include "pagehost/Core/HTTPDate.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};

std::string formattedDate(std::time_t seconds) {
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "";
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %lld %02d:%02d:%02d GMT",
                kDayNames[tm.tm_wday], tm.tm_mday, kMonthNames[tm.tm_mon],
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

const std::string& httpDateString(
    std::chrono::system_clock::time_point when) {
  // Whole seconds, rounded down also before 1970.
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch())
          .count());
  // Each thread keeps the text of the last second it formatted: a busy
  // server answers many requests within one second.
  thread_local std::time_t lastSeconds = 0;
  thread_local std::string lastText;
  if (lastText.empty() || seconds != lastSeconds) {
    lastText = formattedDate(seconds);
    lastSeconds = seconds;
  }
  return lastText;
}
