// The date text of the "Date" field: "Tue, 05 Mar 2024 14:07:09 GMT".
// English day and month names and GMT whatever the process's locale and
// time zone; the year is written with all its digits. Shared by every
// connection; safe to call from any thread.
//
// parseHTTPDate reads the dates of request fields ("If-Modified-Since",
// "If-Range") in the three forms a recipient must accept:
//   Sun, 06 Nov 1994 08:49:37 GMT    the preferred form
//   Sunday, 06-Nov-94 08:49:37 GMT   the obsolete form of RFC 850
//   Sun Nov  6 08:49:37 1994         C's asctime()
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text stays valid until the next call on the same thread.
const std::string& httpDateString(std::chrono::system_clock::time_point when);

// The same text for seconds since 1970, written into buffer without an
// allocation ("Last-Modified" of each file differs from request to request).
// Requires: buffer holds kHTTPDateTextSize bytes; the text lives there.
inline constexpr size_t kHTTPDateTextSize = 40;
std::string_view httpDateText(int64_t seconds, char* buffer);

// Seconds since 1970 (UTC) of text, one of the three forms above exactly
// (letter case as shown, no white space around it); nullopt for anything
// else, a day that its month lacks included. A second of 60 (a leap
// second) is read as the last second of its minute. A two-digit year is
// the one of its century, or of the century before when that would lie
// more than 50 years after thisYear.
std::optional<int64_t> parseHTTPDate(std::string_view text, int thisYear);
// The same with this year from the system clock.
std::optional<int64_t> parseHTTPDate(std::string_view text);
