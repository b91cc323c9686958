/*
 * Checks the built-in table that maps file extensions to media types, and the lookup over it. The
 * table test fixes its size and a few rows at known positions, and requires every extension to
 * start with a dot and appear only once. The lookup test passes bare extensions in mixed letter
 * case. It expects no type for anything else: empty text, a leading dot, a trailing space, a query
 * suffix, or an unknown extension.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "pagehost/Core/MediaTypes.h"

namespace {

TEST(MediaTypesTest, TableHasItsRowsInOrder) {
  ASSERT_EQ(std::size(builtin_mime_types), 47u);
  EXPECT_EQ(builtin_mime_types[0].first, ".html");
  EXPECT_EQ(builtin_mime_types[5].second, "application/x-javascript");
  EXPECT_EQ(builtin_mime_types[24].first, ".ra");
  EXPECT_EQ(builtin_mime_types[46].first, ".ttf");
  std::set<std::string_view> extensions;
  for (const auto& [extension, type] : builtin_mime_types) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(extension.substr(0, 1), ".");
    EXPECT_TRUE(extensions.insert(extension).second) << "twice";
  }
}

TEST(MediaTypesTest, LooksUpWithoutRegardToCase) {
  const struct {
    const char* extension;
    std::optional<std::string_view> type;
  } kCases[] = {
      {"html", "text/html"},
      {"HTML", "text/html"},
      {"Css", "text/css"},
      {"js", "application/x-javascript"},
      {"json", "text/json"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"wav", "audio/x-wav"},
      {"ttf", "application/x-font-ttf"},
      {"rar", "application/x-arj-compressed"},
      {"", std::nullopt},
      {"css?v=2", std::nullopt},
      {"woff", std::nullopt},
      {".html", std::nullopt},
      {"htm ", std::nullopt},
  };
  // Each expected nullopt row shows that the lookup trims and strips nothing from what it is
  // given.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(mediaTypeForExtension(c.extension), c.type);
  }
}

}  // namespace
