// NumberParsing: decimal text to an unsigned 64-bit number, read the way C's
// strtoull reads base 10, but independent of the process locale. Used by
// HTTPConnection for "Content-Length" and by the "Range" field parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

class NumberParsing {
 public:
  NumberParsing() = delete;

  // Reads str as strtoull(str, nullptr, 10) does: leading white space
  // (space, \t, \n, \v, \f, \r) is skipped, one "+" or "-" may follow ("-"
  // negates the value modulo 2^64), then decimal digits are read up to the
  // first non-digit; whatever follows them is ignored.
  // Returns false when str is absent (*pNum = 0), when no digit was read
  // (*pNum = 0), or when the digits do not fit in 64 bits (*pNum =
  // UINT64_MAX); true otherwise.
  // Requires: pNum is not null.
  static bool parseString(std::optional<std::string_view> str, uint64_t* pNum);
};
