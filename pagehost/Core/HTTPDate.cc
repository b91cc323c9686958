/*
 * Formats times as the preferred HTTP date text, and parses the three accepted date forms back
 * into seconds since 1970. httpDateText turns a second count into a day count and a second of day,
 * converts the days to a civil date with era arithmetic, and writes the text straight into the
 * caller's buffer. httpDateString instead goes through gmtime_r and snprintf, and each thread
 * keeps its last result. Parsing tries the preferred form, then the RFC 850 form, then asctime.
 * Each is a chain of DateReader reads that fails at the first mismatch, and the day is checked
 * against its month before any seconds are computed.
 */
#include "pagehost/Core/HTTPDate.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};

// Returns an empty string when gmtime_r cannot represent the second. The year is widened to long
// long before 1900 is added, so a tm_year near the int limit cannot overflow.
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

const std::string& httpDateString(std::chrono::system_clock::time_point when) {
  // Whole seconds, rounded down also before 1970.
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch())
          .count());
  // Each thread keeps the text of the last second it formatted: a busy
  // server answers many requests within one second.
  thread_local std::time_t lastSeconds = 0;
  // The empty check has two jobs. On a thread's first call, lastSeconds is 0, which would
  // otherwise match a time at the epoch and return the empty text. A failed format also leaves the
  // text empty, so it is tried again on the next call.
  thread_local std::string lastText;
  if (lastText.empty() || seconds != lastSeconds) {
    lastText = formattedDate(seconds);
    lastSeconds = seconds;
  }
  // This is a reference into the thread's own string, so the next call on the same thread
  // overwrites it; other threads never touch it.
  return lastText;
}

namespace {

constexpr const char* kLongDayNames[] = {"Sunday",    "Monday",   "Tuesday",
                                         "Wednesday", "Thursday", "Friday",
                                         "Saturday"};

// A cursor over the text of a date; every read either takes what it
// expects or fails and leaves the whole parse failed.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  // The cursor advances only on a full match. A failed alternative leaves the position unchanged,
  // so oneOf can try the next name at the same place.
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  // Exactly count digits.
  std::optional<int> digits(size_t count) {
    // Text too short for count digits fails before reading anything, so no read goes past the end
    // of text_.
    if (at_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }
  // One of names; its index.
  std::optional<int> oneOf(const char* const* names, int count) {
    // Names are tried in order at the same position, and the first that matches wins. No name in
    // these tables is a prefix of another in the same table.
    for (int i = 0; i < count; ++i) {
      if (literal(names[i])) return i;
    }
    return std::nullopt;
  }
  // "HH:MM:SS" as seconds into the day.
  std::optional<int> timeOfDay() {
    const std::optional<int> hour = digits(2);
    if (!hour || !literal(":")) return std::nullopt;
    const std::optional<int> minute = digits(2);
    if (!minute || !literal(":")) return std::nullopt;
    const std::optional<int> second = digits(2);
    // A time of "24:00:00" or "12:60:00" is refused. A second of 60 is let through here for a leap
    // second.
    if (!second || *hour > 23 || *minute > 59 || *second > 60) {
      return std::nullopt;
    }
    // With the leap second folded into 59, "23:59:60" gives 86399, the same as "23:59:59", so the
    // next day is never reached.
    return *hour * 3600 + *minute * 60 + (*second == 60 ? 59 : *second);
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Gregorian rule: 1996 and 2000 are leap years; 1900 and 2023 are not.
bool isLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month is 0-based, so 1 is February.
  return month == 1 && isLeapYear(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to the date (month 0 to 11), in the proleptic
// Gregorian calendar (Howard Hinnant's days_from_civil).
int64_t daysSinceEpoch(int64_t year, int month, int day) {
  // Years are counted from March so that the leap day falls last; January and February belong to
  // the year before. Worked example for 1970-01-01: y=1969, era=4, yearOfEra=369, dayOfYear=306,
  // dayOfEra=135080, and 4*146097+135080-719468 = 0.
  const int64_t y = month < 2 ? year - 1 : year;
  // An era is 400 years. Subtracting 399 first makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  const int64_t m = month + 1;
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the epoch maps to 0.
  return era * 146097 + dayOfEra - 719468;
}

std::optional<int64_t> secondsOf(int64_t year, int month, int day,
                                 int secondOfDay) {
  // Dates such as 31 Apr or 29 Feb 2023 are rejected here, not turned into a later date.
  if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return daysSinceEpoch(year, month, day) * 86400 + secondOfDay;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> fixDate(std::string_view text) {
  DateReader in(text);
  // "Sunday, 06-Nov-94 …" matches "Sun" and then fails on ", ". That gives nullopt here, and
  // parseHTTPDate goes on to the RFC 850 reader.
  if (!in.oneOf(kDayNames, 7) || !in.literal(", ")) return std::nullopt;
  const std::optional<int> day = in.digits(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  const std::optional<int> month = in.oneOf(kMonthNames, 12);
  if (!month || !in.literal(" ")) return std::nullopt;
  const std::optional<int> year = in.digits(4);
  if (!year || !in.literal(" ")) return std::nullopt;
  const std::optional<int> time = in.timeOfDay();
  if (!time || !in.literal(" GMT") || !in.atEnd()) return std::nullopt;
  return secondsOf(*year, *month, *day, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> rfc850Date(std::string_view text, int thisYear) {
  DateReader in(text);
  if (!in.oneOf(kLongDayNames, 7) || !in.literal(", ")) return std::nullopt;
  const std::optional<int> day = in.digits(2);
  if (!day || !in.literal("-")) return std::nullopt;
  const std::optional<int> month = in.oneOf(kMonthNames, 12);
  if (!month || !in.literal("-")) return std::nullopt;
  const std::optional<int> shortYear = in.digits(2);
  if (!shortYear || !in.literal(" ")) return std::nullopt;
  const std::optional<int> time = in.timeOfDay();
  if (!time || !in.literal(" GMT") || !in.atEnd()) return std::nullopt;
  // Example with thisYear 2024: "94" first gives 2094, which is more than 2074, so it becomes
  // 1994. "30" gives 2030 and stays.
  int64_t year = thisYear - thisYear % 100 + *shortYear;
  if (year > thisYear + 50) year -= 100;
  return secondsOf(year, *month, *day, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> asctimeDate(std::string_view text) {
  DateReader in(text);
  if (!in.oneOf(kDayNames, 7) || !in.literal(" ")) return std::nullopt;
  const std::optional<int> month = in.oneOf(kMonthNames, 12);
  if (!month || !in.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // asctime pads a one-digit day with a space. A second space after the month therefore means
  // exactly one digit follows, as in "Nov  6".
  if (in.literal(" ")) {
    day = in.digits(1);
  } else {
    day = in.digits(2);
  }
  if (!day || !in.literal(" ")) return std::nullopt;
  const std::optional<int> time = in.timeOfDay();
  if (!time || !in.literal(" ")) return std::nullopt;
  const std::optional<int> year = in.digits(4);
  if (!year || !in.atEnd()) return std::nullopt;
  return secondsOf(*year, *month, *day, *time);
}

}  // namespace

std::string_view httpDateText(int64_t seconds, char* buffer) {
  // The civil date of a day count (Howard Hinnant's civil_from_days).
  int64_t days = seconds / 86400;
  // C++ division truncates toward zero, so a negative count is moved down one day. Example: -1
  // gives days 0 and remainder -1, which becomes days -1 and second 86399 (23:59:59 the day
  // before).
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Adding 11 keeps the sum positive for negative days. Day 0 gives 11%7 = 4, Thursday; day -1
  // gives 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970: Thu.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // shifted runs from 0 for March to 11 for February.
  const int64_t shifted = (5 * dayOfYear + 2) / 153;  // March is 0.
  const int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const int month = static_cast<int>(shifted < 10 ? shifted + 2 : shifted - 10);
  const int64_t year = yearOfEra + era * 400 + (month < 2 ? 1 : 0);

  char* out = buffer;
  const auto put = [&](const char* text) {
    while (*text != '\0') *out++ = *text++;
  };
  const auto twoDigits = [&](int64_t value) {
    *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
  };
  put(kDayNames[weekday]);
  put(", ");
  // The day of the month is always 1 to 31, and the hour and minute are below 100, so two digits
  // suffice.
  twoDigits(day);
  *out++ = ' ';
  put(kMonthNames[month]);
  *out++ = ' ';
  if (year < 0) *out++ = '-';
  char digits[24];
  int count = 0;
  // Negating as unsigned avoids overflow even for the most negative year.
  uint64_t magnitude =
      year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  // The do-while writes at least one digit, so year 0 prints "0". Digits are collected in reverse
  // order and then copied out backwards.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *out++ = digits[--count];
  *out++ = ' ';
  twoDigits(secondOfDay / 3600);
  *out++ = ':';
  twoDigits(secondOfDay / 60 % 60);
  *out++ = ':';
  twoDigits(secondOfDay % 60);
  put(" GMT");
  return std::string_view(buffer, static_cast<size_t>(out - buffer));
}

std::optional<int64_t> parseHTTPDate(std::string_view text, int thisYear) {
  // Each reader demands the whole text, and the first form that accepts it wins.
  if (std::optional<int64_t> seconds = fixDate(text)) return seconds;
  if (std::optional<int64_t> seconds = rfc850Date(text, thisYear)) {
    return seconds;
  }
  return asctimeDate(text);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // If the clock cannot be broken down, 1970 is used as the reference year for two-digit years.
  const int thisYear =
      gmtime_r(&now, &tm) != nullptr ? tm.tm_year + 1900 : 1970;
  return parseHTTPDate(text, thisYear);
}
