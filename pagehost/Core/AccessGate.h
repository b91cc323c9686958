// AccessGate: what a private preview does with a request from a peer that
// is not this machine (pagebook/HostProtocol.h, kPrivatePreviewVariable):
// admit it when it carries the access key in its cookie, send it on to its
// own URL without the key (setting the cookie) when the key is in its
// query, and refuse it otherwise. HTTPConnection asks it before it looks
// anything up, through isPasswordProtected. Made once by the host link and
// shared by every connection; immutable, so safe on any thread.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "pagehost/Core/AccessKey.h"
#include "pagehost/Core/HTTPMessage.h"

class AccessGate {
 public:
  enum class Verdict {
    kAdmit,     // The cookie holds the key: serve as usual.
    kRedirect,  // The query holds the key: send the browser on, cookie set.
    kRefuse,    // Nothing valid (a wrong key in the query included): 403.
  };
  struct Decision {
    Verdict verdict = Verdict::kRefuse;
    // For kRedirect: the request's own target without the key
    // (AccessKeyParsing::redirectTargetWithout).
    std::string location;
  };

  static std::shared_ptr<const AccessGate> create(AccessKey key);

  // Whether address is one of this machine's loopback addresses:
  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8. Any other family or
  // address (AF_UNSPEC included) is not.
  static bool isLoopback(const sockaddr_storage& address);

  // The decision for request, whose head is complete. A key parameter in
  // the query decides alone: a right one redirects, a wrong one refuses,
  // whatever the cookie holds.
  Decision decide(const HTTPMessage& request) const;

  // The "Set-Cookie" value that hands a browser the key for its session.
  const std::string& setCookieValue() const { return setCookie_; }

  // The body of the refusal (text/html, UTF-8): it names nothing of the
  // book, only what to do.
  static std::string_view refusalPage();

  // target as a log may show it: without its query and fragment, which may
  // hold the key ("?..." stands for what was cut).
  static std::string loggableTarget(std::string_view target);

  const AccessKey& key() const { return key_; }

 private:
  explicit AccessGate(AccessKey key);
  const AccessKey key_;
  const std::string setCookie_;
};
