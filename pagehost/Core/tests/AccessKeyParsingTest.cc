// Where a request carries the access key: query parameters, cookies, and
// the target a browser is sent on to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pagehost/Core/AccessKeyParsing.h"

namespace {

// Lowercase, as the gate names its key. Matching is case-sensitive, so "PAGEHOST-KEY" is a
// different name.
constexpr char kName[] = "pagehost-key";

// Parameters are split on '&', and '%XX' escapes are decoded in names and values before the name
// is compared. Only the first '=' splits, and a parameter with no '=' gives an empty value. '+'
// stays '+'. Repeated names give every value in order.
TEST(AccessKeyParsingTest, QueryValuesAreReadWithTheirEscapesDecoded) {
  const struct {
    const char* query;
    std::vector<std::string> values;
  } kCases[] = {
      {"pagehost-key=abc", {"abc"}},
      {"a=1&pagehost-key=abc&b=2", {"abc"}},
      {"pagehost-key=one&pagehost-key=two", {"one", "two"}},
      {"pagehost-key=%41b%63", {"Abc"}},
      {"pagehost%2Dkey=abc", {"abc"}},
      {"pagehost%2dkey=abc", {"abc"}},
      {"pagehost-key", {""}},
      {"pagehost-key=", {""}},
      {"pagehost-key=a=b", {"a=b"}},
      // A malformed escape is taken as written.
      {"pagehost-key=%4", {"%4"}},
      {"pagehost-key=%zz", {"%zz"}},
      {"pagehost-key=a+b", {"a+b"}},
      // Other names, and names that only look alike.
      {"", {}},
      {"&&", {}},
      {"key=abc", {}},
      {"PAGEHOST-KEY=abc", {}},
      {"pagehost-key2=abc", {}},
      {" pagehost-key=abc", {}},
      {"pagehost-key;x=abc", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(AccessKeyParsing::queryValues(c.query, kName), c.values);
  }
}

// A query without the key comes back unchanged, empty pieces included. In the cases that hold the
// key, the key parameters and any empty pieces are gone, while the other parameters keep their
// escapes, as "a=%20x" shows.
TEST(AccessKeyParsingTest, QueryWithoutTheKeyKeepsTheRestAsWritten) {
  const struct {
    const char* query;
    const char* without;
  } kCases[] = {
      {"pagehost-key=abc", ""},
      {"pagehost-key=abc&", ""},
      {"&pagehost-key=abc&&", ""},
      {"a=1&pagehost-key=abc&b=2", "a=1&b=2"},
      {"pagehost-key=abc&a=%20x&pagehost%2Dkey=d", "a=%20x"},
      {"a=1&&b=2", "a=1&&b=2"},
      {"a", "a"},
      {"a=pagehost-key", "a=pagehost-key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(AccessKeyParsing::queryWithout(c.query, kName), c.without);
  }
}

// Every cookie named kName whose value anyCookieValue offers.
std::vector<std::string> cookieValues(std::string_view field) {
  std::vector<std::string> values;
  AccessKeyParsing::anyCookieValue(field, kName, [&](std::string_view value) {
    values.emplace_back(value);
    // Returning false asks for the next match, so every matching cookie is collected.
    return false;
  });
  return values;
}

// Pairs are split on ';' and on ','. Space around name and value is trimmed, and one pair of
// surrounding quotes is removed, while a lone '"' is kept. Values are not percent-decoded. A name
// without '=' is never offered, and names compare case-sensitively.
TEST(AccessKeyParsingTest, CookiesAreReadAsBrowsersSendThem) {
  const struct {
    const char* field;
    std::vector<std::string> values;
  } kCases[] = {
      {"pagehost-key=abc", {"abc"}},
      {"a=1; pagehost-key=abc; b=2", {"abc"}},
      {"a=1;pagehost-key=abc", {"abc"}},
      {"  pagehost-key = abc  ", {"abc"}},
      {"pagehost-key=\"abc\"", {"abc"}},
      {"pagehost-key=\"", {"\""}},
      {"pagehost-key=", {""}},
      {"pagehost-key=one; pagehost-key=two", {"one", "two"}},
      // Two fields joined by the server's parser.
      {"a=1, pagehost-key=abc", {"abc"}},
      // Cookie values are not decoded.
      {"pagehost-key=%41", {"%41"}},
      {"", {}},
      {";;", {}},
      {"pagehost-key", {}},
      {"Pagehost-Key=abc", {}},
      {"x-pagehost-key=abc", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(cookieValues(c.field), c.values);
  }
}

// The search stops at the first accepted value. "later" is never offered, and true is returned
// only when some value was accepted.
TEST(AccessKeyParsingTest, TheFirstAcceptedCookieEndsTheSearch) {
  int offered = 0;
  EXPECT_TRUE(AccessKeyParsing::anyCookieValue(
      "pagehost-key=no; pagehost-key=yes; pagehost-key=later", kName,
      [&](std::string_view value) {
        ++offered;
        return value == "yes";
      }));
  EXPECT_EQ(offered, 2);
  EXPECT_FALSE(AccessKeyParsing::anyCookieValue(
      "pagehost-key=no", kName, [](std::string_view) { return false; }));
}

// The location is always an absolute path on this host. Scheme and authority are dropped, a
// missing path becomes "/", and a relative path gains a leading '/'. Leading slashes collapse, so
// no "//host" survives. A backslash, even in the query or fragment, becomes "%5C", and non-ASCII
// bytes become uppercase escapes. The fragment is kept.
TEST(AccessKeyParsingTest, TheRedirectTargetStaysOnThisOrigin) {
  const struct {
    const char* target;
    const char* location;
  } kCases[] = {
      {"/?pagehost-key=k", "/"},
      {"/index.html?pagehost-key=k", "/index.html"},
      {"/a.html?x=1&pagehost-key=k&y=2", "/a.html?x=1&y=2"},
      {"/a.html?pagehost-key=k#frag", "/a.html#frag"},
      {"/a.html?pagehost-key=k&x=1#/pages/p.html", "/a.html?x=1#/pages/p.html"},
      {"/a%20b.html?pagehost%2Dkey=k", "/a%20b.html"},
      {"/.pagehost/?pagehost-key=k", "/.pagehost/"},
      // Absolute form: the path alone.
      {"http://desk:8080/a.html?pagehost-key=k", "/a.html"},
      {"http://desk:8080?pagehost-key=k", "/"},
      // Nothing a browser would read as another host.
      {"//elsewhere.example/x?pagehost-key=k", "/x"},
      {"http://desk//elsewhere.example/x?pagehost-key=k",
       "/elsewhere.example/x"},
      {"/\\elsewhere.example/?pagehost-key=k", "/%5Celsewhere.example/"},
      {"/%5Celsewhere.example/?pagehost-key=k", "/%5Celsewhere.example/"},
      {"relative?pagehost-key=k", "/relative"},
      {"/caf\xc3\xa9.html?pagehost-key=k", "/caf%C3%A9.html"},
      {"/a?x=\\&pagehost-key=k#\\", "/a?x=%5C#%5C"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    // ASSERT ends the test at the first target URL::parse refuses, since the check below would
    // dereference it.
    const std::optional<URL> url = URL::parse(c.target);
    ASSERT_TRUE(url);
    EXPECT_EQ(AccessKeyParsing::redirectTargetWithout(*url, kName), c.location);
  }
}

}  // namespace
