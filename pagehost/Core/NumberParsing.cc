/*
 * Parses decimal text into a uint64_t with locale-free character tests, checking for overflow
 * before each step.
 */
#include "pagehost/Core/NumberParsing.h"

#include <limits>

namespace {

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NumberParsing::parseString(std::optional<std::string_view> str,
                                uint64_t* pNum) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  *pNum = 0;
  if (!str) return false;
  std::string_view text = *str;
  size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // A lone sign or blank with no digit after it is rejected, leaving *pNum 0.
  if (i == text.size() || !isDigit(text[i])) return false;

  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // value*10+digit fits only while value <= (kMax-digit)/10: value 1844674407370955161 takes
    // digit 5 (giving UINT64_MAX), but digit 6 overflows.
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) {
    *pNum = kMax;
    return false;
  }
  *pNum = negative ? 0 - value : value;
  return true;
}
