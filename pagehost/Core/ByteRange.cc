/*
 * Parses a "Range" field value into byte ranges of a body, and gives the intersection and ordering
 * those ranges need. parseByteRanges splits off the unit and cuts the set at commas. It turns each
 * piece into a range with parsePiece, measured against the content length. It then sorts the
 * ranges with byteRangeCompare and checks each neighbouring pair with ByteRangeIntersection for
 * overlap; any failure rejects the whole field.
 */
#include "pagehost/Core/ByteRange.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"
#include "pagehost/Core/NumberParsing.h"

namespace {

bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

// One piece of the set: "N", "FIRST-LAST", "FIRST-" or "-SUFFIX".
std::optional<ByteRange> parsePiece(std::string_view piece, uint64_t length) {
  const size_t dash = piece.find('-');
  // No dash means a single byte: with length 1000, "7" gives {7, 1}, while "1000" is past the end
  // and is refused.
  if (dash == std::string_view::npos) {
    uint64_t n;
    if (!NumberParsing::parseString(piece, &n) || n >= length) {
      return std::nullopt;
    }
    return ByteRange{n, 1};
  }
  uint64_t first;
  uint64_t last;
  const bool hasFirst =
      NumberParsing::parseString(piece.substr(0, dash), &first);
  const bool hasLast =
      NumberParsing::parseString(piece.substr(dash + 1), &last);
  // Traces for length 1000: "0-499" gives {0, 500}, "500-" runs to the end as {500, 500}, and
  // "-100" gives the last hundred bytes as {900, 100}. A piece with neither number, such as "-"
  // alone, matches no branch and is refused.
  if (hasFirst && hasLast) {
    if (last < first || last >= length) return std::nullopt;
    return ByteRange{first, last - first + 1};
  }
  if (hasFirst) {
    if (first >= length) return std::nullopt;
    return ByteRange{first, length - first};
  }
  if (hasLast) {
    if (last > length || last == 0) return std::nullopt;
    return ByteRange{length - last, last};
  }
  return std::nullopt;
}

}  // namespace

ByteRange ByteRangeIntersection(const ByteRange& a, const ByteRange& b) {
  const uint64_t aEnd = a.location + a.length;
  const uint64_t bEnd = b.location + b.length;
  // Ranges that only touch pass this test and yield length zero: {0, 10} and {10, 5} give {10, 0},
  // which the overlap check below lets through.
  if (aEnd < b.location || bEnd < a.location) return ByteRange{0, 0};
  const uint64_t start = std::max(a.location, b.location);
  const uint64_t end = std::min(aEnd, bEnd);
  return ByteRange{start, end - start};
}

bool byteRangeCompare(const ByteRange& a, const ByteRange& b) {
  if (a.location != b.location) return a.location < b.location;
  return a.length < b.length;
}

std::optional<std::vector<ByteRange>> parseByteRanges(std::string_view value,
                                                      uint64_t contentLength) {
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (!base::equalsIgnoringCase(trimmed(value.substr(0, equals)), "bytes")) {
    return std::nullopt;
  }
  const std::string_view set = trimmed(value.substr(equals + 1));

  std::vector<ByteRange> ranges;
  size_t start = 0;
  while (true) {
    const size_t comma = set.find(',', start);
    std::optional<ByteRange> range =
        parsePiece(set.substr(start, comma == std::string_view::npos
                                         ? std::string_view::npos
                                         : comma - start),
                   contentLength);
    // One bad piece rejects the whole field, and the ranges already read are dropped with it.
    if (!range) return std::nullopt;
    ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  // Once sorted, any overlap shows between neighbours, so one pass finds
  // what comparing every pair would.
  std::sort(ranges.begin(), ranges.end(), byteRangeCompare);
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ByteRangeIntersection(ranges[i - 1], ranges[i]).length > 0) {
      return std::nullopt;
    }
  }
  return ranges;
}
