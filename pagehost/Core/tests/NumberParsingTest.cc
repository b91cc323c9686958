/*
 * Checks NumberParsing::parseString against base-ten strtoull, case by case. For each text it
 * checks the returned flag and the value written. For texts without a NUL it also checks that the
 * C library gives the same value and the same success.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "pagehost/Core/NumberParsing.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(NumberParsingTest, ReadsAsStrtoullInBaseTen) {
  const struct {
    const char* name;
    std::optional<std::string> in;
    bool ok;
    uint64_t value;
  } kCases[] = {
      {"absent", std::nullopt, false, 0},
      {"empty", "", false, 0},
      {"letters", "abc", false, 0},
      {"zero", "0", true, 0},
      {"plain", "12", true, 12},
      {"leading space", " 12", true, 12},
      {"leading white space", "\t\n\v\f\r 7", true, 7},
      {"trailing letters", "12abc", true, 12},
      {"zero then letters", "0abc", true, 0},
      {"trailing space", "5 ", true, 5},
      {"plus", "+9", true, 9},
      {"minus one", "-1", true, kMax},
      {"minus zero", "-0", true, 0},
      {"minus two", "-2", true, kMax - 1},
      {"sign alone", "-", false, 0},
      {"two signs", "+-1", false, 0},
      {"space after sign", "- 1", false, 0},
      {"hex is not read", "0x10", true, 0},
      {"largest", "18446744073709551615", true, kMax},
      {"one too large", "18446744073709551616", false, kMax},
      {"far too large", "99999999999999999999999", false, kMax},
      {"too large negated", "-18446744073709551616", false, kMax},
      {"leading zeros", "000000000000000000000000042", true, 42},
      {"embedded NUL",
       std::string("4\0"
                   "2",
                   3),
       true, 4},
      {"comma list", "10,20", true, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 77 matches no case's expectation, and even failing cases expect 0 or kMax, so the check
    // below proves the value is written on every call.
    uint64_t value = 77;
    EXPECT_EQ(NumberParsing::parseString(c.in, &value), c.ok);
    EXPECT_EQ(value, c.value);
    // The C library agrees on every text without a NUL in it.
    if (c.in && c.in->find('\0') == std::string::npos) {
      // strtoull reports overflow only by setting errno to ERANGE, so errno is cleared before the
      // call to keep an earlier error from reading as one here.
      errno = 0;
      char* end = nullptr;
      const unsigned long long expected =
          std::strtoull(c.in->c_str(), &end, 10);
      // Success as strtoull defines it: at least one character was consumed and there was no
      // overflow. "-1" consumes two characters and wraps to kMax, so it succeeds.
      // "18446744073709551616" overflows, so errno is ERANGE and the value is kMax, so it fails
      // with kMax.
      const bool expectedOk = end != c.in->c_str() && errno != ERANGE;
      EXPECT_EQ(value, expected);
      EXPECT_EQ(c.ok, expectedOk);
    }
  }
}

}  // namespace
