// Fuzzes where a request carries the access key. The input is read as a
// query, as a "Cookie" field and as a request target at once:
// - a query without the key's parameters holds none of them;
// - every cookie read is a piece of the field, without separators or
//   blanks around it;
// - the redirect target of any target that parses is an absolute path of
//   this origin in printable ASCII, names no other host, parses again and
//   carries no key parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pagehost/Core/AccessKeyParsing.h"
#include "pagehost/Core/URL.h"

namespace {

constexpr std::string_view kName = "pagehost-key";

void check(bool holds) {
  if (!holds) std::abort();
}

void checkQuery(std::string_view query) {
  const std::string without = AccessKeyParsing::queryWithout(query, kName);
  check(AccessKeyParsing::queryValues(without, kName).empty());
  check(without.size() <= query.size());
  if (AccessKeyParsing::queryValues(query, kName).empty()) {
    // Nothing to take out: the query stays as it was, or it was made of
    // separators alone.
    check(without == query ||
          (without.empty() &&
           query.find_first_not_of('&') == std::string_view::npos));
  }
}

void checkCookies(std::string_view field) {
  std::string_view rest = field;
  std::string_view name;
  std::string_view value;
  while (AccessKeyParsing::nextCookie(&rest, &name, &value)) {
    for (const std::string_view part : {name, value}) {
      check(part.empty() ||
            (part.data() >= field.data() &&
             part.data() + part.size() <= field.data() + field.size()));
      check(part.find_first_of(";,") == std::string_view::npos);
    }
    check(name.empty() || (name.front() != ' ' && name.back() != ' '));
  }
}

void checkRedirect(std::string_view target) {
  const std::optional<URL> url = URL::parse(target);
  if (!url) return;
  const std::string location =
      AccessKeyParsing::redirectTargetWithout(*url, kName);
  check(!location.empty() && location[0] == '/');
  check(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
  for (const char c : location) {
    check(c > 0x20 && c < 0x7f && c != '\\');
  }
  const std::optional<URL> again = URL::parse(location);
  check(again && again->scheme.empty() && !again->authority);
  if (again->query) {
    check(AccessKeyParsing::queryValues(*again->query, kName).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuery(text);
  checkCookies(text);
  checkRedirect(text);
  return 0;
}
