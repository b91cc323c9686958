// Entity tags and their lists, as "If-Match", "If-None-Match" and
// "If-Range" carry them (RFC 9110, section 8.8.3).
#include <gtest/gtest.h>

#include "pagehost/Core/EntityTag.h"

namespace {

using Comparison = EntityTag::Comparison;

// Exactly one tag is accepted, with optional surrounding whitespace. The weak prefix must be an
// uppercase "W/" directly before the quote. The opaque part may be empty or hold bytes from 0x80
// up, but not a space or a '"'. "*" and lists are not single tags.
TEST(EntityTagTest, ParsesOneTagAndNothingElse) {
  const struct {
    const char* in;
    bool valid;
    const char* opaque;
    bool weak;
  } kCases[] = {
      {"\"xyzzy\"", true, "xyzzy", false},
      {"W/\"xyzzy\"", true, "xyzzy", true},
      {"  \"a-b.c\"\t", true, "a-b.c", false},
      {"\"\"", true, "", false},
      {"W/\"\"", true, "", true},
      {"\"\x80\xff\"", true, "\x80\xff", false},
      {"xyzzy", false, "", false},
      {"\"xyzzy", false, "", false},
      {"w/\"xyzzy\"", false, "", false},
      {"W/ \"xyzzy\"", false, "", false},
      {"\"xy zzy\"", false, "", false},
      {"\"xy\"zzy\"", false, "", false},
      {"\"a\" \"b\"", false, "", false},
      {"\"a\",\"b\"", false, "", false},
      {"*", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::optional<EntityTag> tag = EntityTag::parse(c.in);
    ASSERT_EQ(tag.has_value(), c.valid);
    if (!tag) continue;
    EXPECT_EQ(tag->opaque(), c.opaque);
    EXPECT_EQ(tag->weak(), c.weak);
    // text() is read back to check that writing a tag and parsing it again keeps the opaque part.
    EXPECT_EQ(EntityTag::parse(tag->text())->opaque(), c.opaque);
  }
}

// Strong comparison needs both tags strong and equal. Weak comparison ignores "W/" and compares
// only the opaque parts. Each pair is checked in both directions, because matching must not depend
// on order.
TEST(EntityTagTest, ComparesStronglyAndWeakly) {
  // The table of RFC 9110, section 8.8.3.2.
  const struct {
    const char* a;
    const char* b;
    bool strong;
    bool weak;
  } kCases[] = {
      {"W/\"1\"", "W/\"1\"", false, true},
      {"W/\"1\"", "W/\"2\"", false, false},
      {"W/\"1\"", "\"1\"", false, true},
      {"\"1\"", "\"1\"", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const EntityTag a = *EntityTag::parse(c.a);
    const EntityTag b = *EntityTag::parse(c.b);
    EXPECT_EQ(a.matches(b, Comparison::kStrong), c.strong);
    EXPECT_EQ(b.matches(a, Comparison::kStrong), c.strong);
    EXPECT_EQ(a.matches(b, Comparison::kWeak), c.weak);
    EXPECT_EQ(b.matches(a, Comparison::kWeak), c.weak);
  }
}

TEST(EntityTagTest, MatchesListsAndTheStar) {
  // The constructor builds a strong tag with opaque "v2" directly, without parsing.
  const EntityTag current("v2", false);
  const struct {
    const char* value;
    bool strong;  // as If-Match compares
    bool weak;    // as If-None-Match compares
  } kCases[] = {
      {"*", true, true},
      {"  *  ", true, true},
      {"\"v2\"", true, true},
      {"W/\"v2\"", false, true},
      {"\"v1\", \"v2\"", true, true},
      {"\"v1\",W/\"v2\"", false, true},
      {"\"v1\" , \"v3\"", false, false},
      {", ,\"v2\",", true, true},
      {"\"v1\",,  ,\"v2\"", true, true},
      {"\"V2\"", false, false},
      {"v2", false, false},
      {"\"v2\" \"v1\"", false, false},
      {"\"v2\", v1", false, false},
      {"*, \"v2\"", false, false},
      {"\"v2\", *", false, false},
      {"**", false, false},
      {"", false, false},
      {" , ", false, false},
  };
  // "*" matches only when it stands alone, possibly padded with whitespace. Empty members between
  // commas are skipped, but a list left with no tag matches nothing. A single malformed member, or
  // a star among tags, spoils the whole list. Opaque parts compare case-sensitively.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EntityTag::listMatches(c.value, current, Comparison::kStrong),
              c.strong);
    EXPECT_EQ(EntityTag::listMatches(c.value, current, Comparison::kWeak),
              c.weak);
  }
}

}  // namespace
