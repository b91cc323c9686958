/*
 * Checks the byte-range helpers: intersecting two ranges, ordering them, and reading a "Range"
 * field against a body length. parseByteRanges either gives the whole field as non-empty ranges
 * inside the body, sorted and non-overlapping, or gives nullopt. A single bad, overlapping or
 * out-of-body part makes the whole field nullopt, and so does an empty body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "pagehost/Core/ByteRange.h"

namespace {

// Ranges that touch give an empty range at the meeting point, {10, 0}. Ranges with a gap give {0,
// 0}.
TEST(ByteRangeTest, Intersection) {
  const struct {
    const char* name;
    ByteRange a, b, out;
  } kCases[] = {
      {"overlap", {0, 10}, {5, 10}, {5, 5}},
      {"inside", {0, 100}, {10, 5}, {10, 5}},
      {"same", {3, 4}, {3, 4}, {3, 4}},
      {"touching", {0, 10}, {10, 5}, {10, 0}},
      {"touching reversed", {10, 5}, {0, 10}, {10, 0}},
      {"apart", {0, 10}, {11, 5}, {0, 0}},
      {"apart reversed", {11, 5}, {0, 10}, {0, 0}},
      {"empty inside", {0, 10}, {4, 0}, {4, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByteRangeIntersection(c.a, c.b), c.out);
  }
}

TEST(ByteRangeTest, CompareOrdersByLocationThenLength) {
  std::vector<ByteRange> ranges = {{5, 2}, {0, 9}, {5, 1}, {0, 3}};
  std::sort(ranges.begin(), ranges.end(), byteRangeCompare);
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{0, 3}, {0, 9}, {5, 1}, {5, 2}}));
}

// A bare number is one byte: "bytes=7" gives {7, 1}. A suffix is counted from the body's end:
// "-200" gives {800, 200}. Touching ranges are allowed, but "0-500,500-999" overlap at byte 500
// and fail. Output is sorted, so "500-999,0-99" comes back reversed. Name and separators tolerate
// case and surrounding whitespace, while empty list members fail.
TEST(ByteRangeTest, ParsesRangeFieldsOfAThousandByteBody) {
  using Ranges = std::vector<ByteRange>;
  const struct {
    const char* value;
    std::optional<Ranges> out;
  } kCases[] = {
      {"bytes=0-499", Ranges{{0, 500}}},
      {"bytes=500-", Ranges{{500, 500}}},
      {"bytes=-200", Ranges{{800, 200}}},
      {"bytes=-1000", Ranges{{0, 1000}}},
      {"bytes=-1001", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=999-999", Ranges{{999, 1}}},
      {"bytes=7", Ranges{{7, 1}}},
      {"bytes=1000", std::nullopt},
      {"bytes=1000-", std::nullopt},
      {"bytes=5-1000", std::nullopt},
      {"bytes=5-4", std::nullopt},
      {"bytes=0-499,500-999", Ranges{{0, 500}, {500, 500}}},
      {"bytes=0-500,500-999", std::nullopt},
      {"bytes=500-999,0-99", Ranges{{0, 100}, {500, 500}}},
      {"bytes=0-0,0-0", std::nullopt},
      {"bytes=0-9,-10", Ranges{{0, 10}, {990, 10}}},
      {"bytes=0-9,-991", std::nullopt},
      {"bytes=900-,0-1,950-", std::nullopt},
      {" BYTES =0-9", Ranges{{0, 10}}},
      {"\tBytes\r\n= 0-9 ", Ranges{{0, 10}}},
      {"bytes=0-9, 20-29", Ranges{{0, 10}, {20, 10}}},
      {"bytes=0-9 ,20-29", Ranges{{0, 10}, {20, 10}}},
      {"bytes=0-9,,20-29", std::nullopt},
      {"bytes=0-9,", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=1-2-3", Ranges{{1, 2}}},
      {"bytes 0-9", std::nullopt},
      {"items=0-9", std::nullopt},
      {"bytes=-1-5", Ranges{{999, 1}}},
      {"bytes=0x10-0x20", Ranges{{0, 1}}},
      {"bytes=18446744073709551615-", std::nullopt},
      {"bytes=0-18446744073709551616", Ranges{{0, 1000}}},
      {"bytes=-18446744073709551615", std::nullopt},
      {"bytes==0-9", Ranges{{991, 9}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseByteRanges(c.value, 1000), c.out);
  }
}

// With no body there is no byte a range could hold, so every form is refused.
TEST(ByteRangeTest, EveryFieldIsIgnoredForAnEmptyBody) {
  for (const char* value : {"bytes=0-", "bytes=-1", "bytes=0", "bytes=0-0"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parseByteRanges(value, 0), std::nullopt);
  }
}

TEST(ByteRangeTest, ManyRangesStaySorted) {
  std::string value = "bytes=";
  // The 500 one-byte ranges cover the even offsets 998 down to 0, written in descending order, so
  // the result must be sorted before it can match.
  for (int i = 499; i >= 0; --i) {
    value += std::to_string(i * 2) + "-" + std::to_string(i * 2) +
             (i > 0 ? "," : "");
  }
  std::optional<std::vector<ByteRange>> ranges = parseByteRanges(value, 1000);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 500u);
  for (size_t i = 0; i < ranges->size(); ++i) {
    EXPECT_EQ((*ranges)[i], (ByteRange{i * 2, 1}));
  }
  // One overlapping pair among them spoils the whole field.
  EXPECT_EQ(parseByteRanges(value + ",500-501", 1000), std::nullopt);
}

}  // namespace
