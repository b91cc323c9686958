// HTTPConnection: the gate of a private preview. A peer that is not this
// machine is admitted with the access key in its cookie, sent on to its own
// URL (the cookie set) when the key is in its query, and refused otherwise;
// all before anything of the folder or the live preview is looked at, so
// that every refusal is the same whatever the request names.
#include <string>
#include <utility>

#include "pagehost/Core/AccessGate.h"
#include "pagehost/Core/HTTPConnection.h"

bool HTTPConnection::admitWithAccessKey() {
  const AccessGate::Decision decision =
      config_->accessGate()->decide(*request_);
  switch (decision.verdict) {
    case AccessGate::Verdict::kAdmit:
      return true;
    case AccessGate::Verdict::kRedirect:
      writeAccessRedirect(decision.location);
      return false;
    case AccessGate::Verdict::kRefuse:
      writeAccessRefusal();
      return false;
  }
  return false;
}

// 307 keeps the method: a HEAD stays a HEAD on its way to the same URL.
void HTTPConnection::writeAccessRedirect(const std::string& location) {
  HTTPMessage& response = responseHead_;
  response.resetToResponse(307, "HTTP/1.1");
  response.setHeaderField("Location", location);
  response.setHeaderField("Set-Cookie",
                          config_->accessGate()->setCookieValue());
  response.setHeaderField("Cache-Control", "no-store");
  response.setHeaderField("Content-Length", "0");
  announceKeepAlive(response);
  SharedBytes head = preprocessErrorResponse(response);
  if (!asyncSocket_) return;
  asyncSocket_->writeData(std::move(head), kWriteHeadTimeout, TagResponseDone);
}

// The same answer for every request the gate refuses: a HEAD gets its head,
// and a "Range" field is not looked at.
void HTTPConnection::writeAccessRefusal() {
  const std::string_view page = AccessGate::refusalPage();
  HTTPMessage& response = responseHead_;
  response.resetToResponse(403, "HTTP/1.1");
  response.setHeaderField("Content-Type", "text/html; charset=utf-8");
  response.setHeaderField("Cache-Control", "no-store");
  response.setHeaderField("Content-Length", std::to_string(page.size()));
  announceKeepAlive(response);
  SharedBytes head = preprocessErrorResponse(response);
  if (!asyncSocket_) return;
  auto whole = std::make_shared<Bytes>(head->begin(), head->end());
  if (request_->method() != "HEAD")
    whole->insert(whole->end(), page.begin(), page.end());
  asyncSocket_->writeData(SharedBytes(std::move(whole)), kWriteHeadTimeout,
                          TagResponseDone);
}

std::string HTTPConnection::loggableRequestURI() const {
  const std::optional<std::string> uri = requestURI();
  if (!uri) return "(null)";
  if (!config_->accessGate()) return *uri;
  return AccessGate::loggableTarget(*uri);
}
