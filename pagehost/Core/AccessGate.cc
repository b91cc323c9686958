/*
 * Decides for each request whether a private preview admits, redirects or refuses it. It compares
 * the key found in the query's key parameters, or else in the key cookie, against the one key the
 * gate holds. The Set-Cookie value is built once when the gate is made. Static helpers test for
 * loopback peers and cut keys out of logged targets.
 */
#include "pagehost/Core/AccessGate.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>
#include <vector>

#include "pagebook/HostProtocol.h"
#include "pagehost/Core/AccessKeyParsing.h"

namespace {

namespace protocol = pagebook::protocol;

constexpr char kRefusalPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Private preview</title></head>
<body><h1>Private preview</h1>
<p>This preview is private. To open it on this device, scan the code shown
on the desk, or open the address printed there.</p>
</body></html>
)";

bool isLoopbackIPv4(const uint8_t* address) { return address[0] == 127; }

}  // namespace

AccessGate::AccessGate(AccessKey key)
    : key_(std::move(key)),
      setCookie_(std::string(protocol::kAccessKeyCookie) + "=" + key_.text() +
                 "; Path=/; HttpOnly; SameSite=Strict") {}

std::shared_ptr<const AccessGate> AccessGate::create(AccessKey key) {
  return std::shared_ptr<const AccessGate>(new AccessGate(std::move(key)));
}

bool AccessGate::isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return isLoopbackIPv4(reinterpret_cast<const uint8_t*>(&v4.sin_addr));
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& v6 =
        reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address keeps the IPv4 bytes in its last four, starting at offset 12.
    return IN6_IS_ADDR_V4MAPPED(&v6) && isLoopbackIPv4(v6.s6_addr + 12);
  }
  return false;
}

AccessGate::Decision AccessGate::decide(const HTTPMessage& request) const {
  const URL* url = request.url();
  if (url != nullptr && url->query) {
    const std::vector<std::string> presented = AccessKeyParsing::queryValues(
        *url->query, protocol::kAccessKeyParameter);
    if (!presented.empty()) {
      bool right = false;
      // Each is compared, so that the time taken tells nothing either.
      for (const std::string& value : presented) {
        // matches sits before the ||, so it runs for every value even after a hit.
        right = key_.matches(value) || right;
      }
      // A wrong key in the query refuses the request even when its cookie would have admitted it.
      if (!right) return {};
      return {Verdict::kRedirect, AccessKeyParsing::redirectTargetWithout(
                                      *url, protocol::kAccessKeyParameter)};
    }
  }
  const std::optional<std::string_view> cookies =
      request.headerFieldView("Cookie");
  if (cookies &&
      AccessKeyParsing::anyCookieValue(
          *cookies, protocol::kAccessKeyCookie,
          [this](std::string_view value) { return key_.matches(value); })) {
    return {Verdict::kAdmit, {}};
  }
  return {};
}

std::string_view AccessGate::refusalPage() { return kRefusalPage; }

std::string AccessGate::loggableTarget(std::string_view target) {
  // "/p.html?key=abc#top" becomes "/p.html?...", and "/p#x" becomes "/p?...".
  const size_t cut = target.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, cut)) + "?...";
}
