// ByteRange: a run of bytes of a response body, and the parser of the
// "Range" request field that produces them. Used by HTTPConnection to
// answer range requests with 206 responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The bytes [location, location + length).
struct ByteRange {
  uint64_t location = 0;
  uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// The bytes common to a and b: from the larger location to the smaller end
// when a's end is at least b's location and b's end at least a's location,
// else {0, 0}. Ranges that only touch intersect in zero bytes.
// Requires: location + length fits in 64 bits for both.
ByteRange ByteRangeIntersection(const ByteRange& a, const ByteRange& b);

// Orders ranges by location, then by length (a strict weak order, for
// std::sort).
bool byteRangeCompare(const ByteRange& a, const ByteRange& b);

// Parses the value of a "Range" field for a body of contentLength bytes.
// Accepts "UNIT=SET" where UNIT is "bytes" in any letter case with white
// space around it, and SET is a comma-separated list of "N", "FIRST-LAST",
// "FIRST-" and "-SUFFIX" pieces (numbers read by NumberParsing::parseString).
// Returns the ranges sorted by byteRangeCompare, or nullopt when the field
// is to be ignored as a whole: another unit, a malformed piece, a range that
// starts at or beyond the end, a last byte beyond the end or before the
// first, an empty suffix or one longer than the body, or two ranges that
// overlap. Ranges are never merged.
std::optional<std::vector<ByteRange>> parseByteRanges(std::string_view value,
                                                      uint64_t contentLength);
