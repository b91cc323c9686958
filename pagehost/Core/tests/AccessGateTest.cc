// The private preview's key and gate, without a server: drawing and taking
// keys, comparing them, telling loopback peers, and deciding on requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>
#include <string>

#include "pagebook/HostProtocol.h"
#include "pagehost/Core/AccessGate.h"

namespace {

// Twenty-two characters is the length draw() produces and the shortest length fromText() accepts.
constexpr char kKey[] = "Key_of-twenty-two-char";  // 22 characters.

TEST(AccessKeyTest, DrawnKeysAre128BitsInTheURLAlphabet) {
  std::set<std::string> seen;
  // A repeated key among the 100 draws would shrink the set below 100.
  for (int i = 0; i < 100; ++i) {
    const std::optional<AccessKey> key = AccessKey::draw();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text().size(), 22u);
    EXPECT_TRUE(pagebook::protocol::isUsableAccessKey(key->text()))
        << key->text();
    seen.insert(key->text());
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Keys are accepted only when they are 22 to 128 characters of letters, digits, '-' and '_'. '=',
// '%', a space, a lone UTF-8 lead byte and an embedded NUL each reject a key. The NUL case is
// built with an explicit length, so its string really holds 22 bytes.
TEST(AccessKeyTest, AHostsKeyIsTakenOnlyWhenUsable) {
  const struct {
    std::string text;
    bool usable;
  } kCases[] = {
      {kKey, true},
      {std::string(22, 'a'), true},
      {std::string(128, '-'), true},
      {std::string(21, 'a'), false},
      {std::string(129, 'a'), false},
      {"", false},
      {"Key_of-twenty-two-cha=", false},
      {"Key_of-twenty-two-cha%", false},
      {"Key of-twenty-two-char", false},
      {"Key_of-twenty-two-cha\xc3", false},
      {std::string("Key_of-twenty-two-cha\0", 22), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<AccessKey> key = AccessKey::fromText(c.text);
    EXPECT_EQ(key.has_value(), c.usable);
    if (key) {
      // An accepted key keeps its text byte for byte.
      EXPECT_EQ(key->text(), c.text);
    }
  }
}

TEST(AccessKeyTest, OnlyTheKeyItselfMatches) {
  const AccessKey key = *AccessKey::fromText(kKey);
  EXPECT_TRUE(key.matches(kKey));
  // matches() compares whole byte strings. A shorter or longer string, a change in case, or a
  // trailing NUL each fail, and so does a NUL put in place of the last character at the same
  // length.
  for (const std::string& other :
       {std::string(), std::string("Key_of-twenty-two-cha"),
        std::string("Key_of-twenty-two-charX"),
        std::string("key_of-twenty-two-char"),
        std::string("Key_of-twenty-two-chaR"),
        std::string(kKey, 21) + std::string(1, '\0'),
        std::string(kKey) + std::string(1, '\0')}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(key.matches(other));
  }
}

// The text is tried as IPv4, then IPv6. The family is set only when one of them parses, so ""
// leaves zeroed storage with no family.
sockaddr_storage addressOf(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // sin_addr and sin6_addr overlay the same zeroed storage; only the family set afterwards says
  // which view holds the address.
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return storage;
}

TEST(AccessGateTest, LoopbackPeersAreThisMachinesOwn) {
  const struct {
    const char* address;
    bool loopback;
  } kCases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.5", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped.
      {"fe80::1", false},
      {"fd00::1", false},
      {"", false},  // No family at all.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AccessGate::isLoopback(addressOf(c.address)), c.loopback);
  }
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
HTTPMessage requestOf(const std::string& head) {
  HTTPMessage request = HTTPMessage::initEmptyRequest();
  EXPECT_TRUE(request.appendData(head));
  EXPECT_TRUE(request.isHeaderComplete());
  return request;
}

// A key in the query is judged first. A matching one redirects to the same target with every key
// parameter removed, so "/a?b=1&pagehost-key=…" goes to "/a?b=1". A wrong or valueless one refuses
// even beside the right cookie. With no key in the query, any matching cookie admits. Only a
// redirect carries a location.
TEST(AccessGateTest, TheQueryDecidesBeforeTheCookie) {
  using Verdict = AccessGate::Verdict;
  const std::string right = std::string("pagehost-key=") + kKey;
  const std::string wrong = "pagehost-key=Key_of-twenty-two-chaX";
  const struct {
    std::string target;
    std::string cookie;
    Verdict verdict;
    std::string location;
  } kCases[] = {
      {"/", "", Verdict::kRefuse, ""},
      {"/", right, Verdict::kAdmit, ""},
      {"/", wrong, Verdict::kRefuse, ""},
      {"/", "a=1; " + right, Verdict::kAdmit, ""},
      {"/", wrong + "; " + right, Verdict::kAdmit, ""},
      {"/?" + right, "", Verdict::kRedirect, "/"},
      {"/a?b=1&" + right, right, Verdict::kRedirect, "/a?b=1"},
      {"/a?" + right + "&" + wrong, "", Verdict::kRedirect, "/a"},
      // A wrong key in the query is refused, whatever the cookie holds.
      {"/?" + wrong, right, Verdict::kRefuse, ""},
      {"/?pagehost-key", right, Verdict::kRefuse, ""},
      // The key under another name is no key.
      {std::string("/?key=") + kKey, "", Verdict::kRefuse, ""},
      {std::string("/?key=") + kKey, right, Verdict::kAdmit, ""},
      {"/", std::string("key=") + kKey, Verdict::kRefuse, ""},
  };
  const auto gate = AccessGate::create(*AccessKey::fromText(kKey));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " / " + c.cookie);
    // The head ends with a blank line only once the optional Cookie line is added, at the call
    // below.
    std::string head = "GET " + c.target + " HTTP/1.1\r\nHost: desk\r\n";
    if (!c.cookie.empty()) head += "Cookie: " + c.cookie + "\r\n";
    const AccessGate::Decision decision =
        gate->decide(requestOf(head + "\r\n"));
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.location, c.location);
  }
  // The cookie is sent on every path, hidden from scripts and withheld on cross-site requests.
  EXPECT_EQ(gate->setCookieValue(), std::string("pagehost-key=") + kKey +
                                        "; Path=/; HttpOnly; SameSite=Strict");
}

// Everything from the first '?' or '#' becomes "?...", so a key in a query or fragment never
// reaches a log line. A target without either is logged as written.
TEST(AccessGateTest, LoggedTargetsLoseQueryAndFragment) {
  const struct {
    const char* target;
    const char* logged;
  } kCases[] = {
      {"/a.html", "/a.html"},
      {"/a.html?pagehost-key=secret", "/a.html?..."},
      {"/a.html#pagehost-key=secret", "/a.html?..."},
      {"http://desk/?x", "http://desk/?..."},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(AccessGate::loggableTarget(c.target), c.logged);
  }
}

}  // namespace
