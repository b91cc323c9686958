/*
 * Checks standardizedPath, appendingPathComponent and pathExtension against tables of inputs and
 * expected outputs; HomeFolder sets $HOME for a test and its destructor puts the old value back,
 * or unsets it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/StandardizedPath.h"

namespace {

// Sets $HOME for one test and puts the old value back afterwards.
class HomeFolder {
 public:
  explicit HomeFolder(const char* home) {
    // old_ stays empty when HOME was unset, so the destructor can tell an unset HOME from one set
    // to "".
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home, 1);
  }
  ~HomeFolder() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The trailing slash of "/home/ann/" is dropped in every expansion. Only a leading "~" alone or
// "~/" expands; "~ann/x" and "/a/~" stay. ".." above the root stays at the root, but in a relative
// path it is kept: "a/../../b" gives "../b", and "./" gives "".
TEST(StandardizedPathTest, Standardizes) {
  HomeFolder home("/home/ann/");
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"/", "/"},
      {"name", "name"},
      {"dir/", "dir"},
      {"a//b", "a/b"},
      {"~", "/home/ann"},
      {"~/", "/home/ann"},
      {"~/Sites", "/home/ann/Sites"},
      {"~/../..", "/"},
      {"~ann/x", "~ann/x"},
      {"/a/~", "/a/~"},
      {"/a/./b/../c/", "/a/c"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"//x", "/x"},
      {"/srv/book/", "/srv/book"},
      {"/srv//book/./", "/srv/book"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.../c", "/a/.../c"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"./", ""},
      {"/a b/c%2e", "/a b/c%2e"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::standardizedPath(c.in), c.out);
  }
}

TEST(StandardizedPathTest, TildeWithoutHomeUsesTheUserDatabase) {
  // An empty HOME counts as none, so "~" is expanded from the user database, which still yields an
  // absolute path.
  HomeFolder home("");
  const std::string expanded = base::standardizedPath("~");
  ASSERT_FALSE(expanded.empty());
  EXPECT_EQ(expanded[0], '/');
}

// Slashes meeting at the join collapse to one, so "/" with "/etc" gives "/etc"; an empty or "/"
// component leaves the base as it is, and an empty base gives the component alone.
TEST(StandardizedPathTest, AppendsOneSlash) {
  const struct {
    const char* base;
    const char* component;
    const char* out;
  } kCases[] = {
      {"/srv/book", "/a.css", "/srv/book/a.css"},
      {"/srv/book/", "a.css", "/srv/book/a.css"},
      {"/srv/book//", "//a.css", "/srv/book/a.css"},
      {"/", "/etc", "/etc"},
      {"/", "", "/"},
      {"/srv", "", "/srv"},
      {"", "a", "a"},
      {"/srv", "/", "/srv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    EXPECT_EQ(base::appendingPathComponent(c.base, c.component), c.out);
  }
}

// The extension is what follows the last dot of the last component, case kept; a query is not
// split off, a trailing slash is skipped, a dot in a folder name does not count, a trailing dot
// gives "" and "%2E" is no dot.
TEST(StandardizedPathTest, Extension) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"/Book/Page.HTML", "HTML"},
      {"/a.css?v=2", "css?v=2"},
      {"/a.b/c", ""},
      {"/dir.d/", "d"},
      {"/", ""},
      {"", ""},
      {"archive.tar.gz", "gz"},
      {"/x.", ""},
      {"/a%2Ecss", ""},
      {"/index.html/", "html"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::pathExtension(c.in), c.out);
  }
}

}  // namespace
