// "Accept-Encoding" (RFC 9110, section 12.5.3): which coding a response
// goes out in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pagehost/Core/AcceptEncoding.h"

namespace {

// The table pins down how preferred() chooses. Weights are compared in thousandths. When weights
// tie, brotli beats gzip whatever the listing order, and either beats identity: "gzip;q=0.001"
// picks gzip because identity, left unnamed, also weighs 1. "*" gives its weight only to codings
// not named, so "br;q=0, *" picks gzip. A coding named twice keeps its first weight. A malformed
// value, such as a q with four decimals, counts as an absent field.
TEST(AcceptEncodingTest, PicksTheCodingOfTheHighestWeight) {
  constexpr ContentCoding br = ContentCoding::kBrotli;
  constexpr ContentCoding gzip = ContentCoding::kGzip;
  constexpr ContentCoding identity = ContentCoding::kIdentity;
  const struct {
    std::optional<std::string> value;
    ContentCoding chosen;
  } kCases[] = {
      {std::nullopt, identity},
      {"", identity},
      // What browsers and curl send.
      {"gzip, deflate, br, zstd", br},
      {"deflate, gzip, br, zstd", br},
      {"gzip, deflate", gzip},
      {"gzip", gzip},
      {"x-gzip", gzip},
      {"GZIP", gzip},
      {"Br", br},
      {"br;q=0.5, gzip", gzip},
      {"br;q=0.5, gzip;q=0.5", br},
      {"gzip;q=0.5", gzip},
      {"gzip;q=0.5, identity;q=0.5", gzip},
      {"gzip;q=0.001", gzip},
      {"gzip;q=0, identity", identity},
      {"br;q=0, gzip;q=0", identity},
      {"gzip;q=0.5, identity", identity},
      {"gzip;q=1.000, identity;q=0.999", gzip},
      {"gzip ; q=0.8 , br ;Q=0.9", br},
      {"*", br},
      {"*;q=0.5", br},
      {"*;q=0", identity},
      {"*;q=0, gzip", gzip},
      {"*;q=0, identity", identity},
      {"br;q=0, *", gzip},
      {"identity;q=0", identity},  // Nothing else either: sent as it is.
      {"identity", identity},
      {"deflate, compress", identity},
      {"gzip, br;q=0", gzip},
      {"gzip;q=0, gzip", identity},  // The first member counts.
      {",, gzip ,", gzip},
      // Not of the field's form: as if it were absent.
      {"gzip;q=1.5", identity},
      {"gzip;q=2", identity},
      {"gzip;q=0.5555", identity},
      {"gzip;q=", identity},
      {"gzip;q=.5", identity},
      {"gzip;level=1", identity},
      {"gzip;q=1;q=1", identity},
      {"gzip br", identity},
      {"gz(ip", identity},
      {"gzip;", identity},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    // preferred() takes an optional view, so the owned string in the table is turned into one
    // here.
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(AcceptEncoding::preferred(value), c.chosen);
  }
}

// weightOf() reports thousandths, so q=0.25 gives 250. A named coding keeps its own weight even
// under "*". Unnamed codings take the star's weight. Without a star they take 0, except identity,
// which takes 1.
TEST(AcceptEncodingTest, WeighsEachCoding) {
  std::optional<AcceptEncoding> accepted =
      AcceptEncoding::parse("gzip;q=0.25, *;q=0.5");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->weightOf(ContentCoding::kGzip), 250);
  EXPECT_EQ(accepted->weightOf(ContentCoding::kBrotli), 500);
  EXPECT_EQ(accepted->weightOf(ContentCoding::kIdentity), 500);
  accepted = AcceptEncoding::parse("br");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->weightOf(ContentCoding::kGzip), 0);
  EXPECT_EQ(accepted->weightOf(ContentCoding::kIdentity), 1);
}

}  // namespace
