/*
 * Answers live-preview paths through the LivePreview and every other request as HTTPConnection
 * does. The factory closure holds only a weak reference to the preview, builds each connection,
 * and attaches it to its socket before handing it to the server as a plain HTTPConnection.
 */
#include "pagehost/Live/LiveConnection.h"

#include "base/StandardizedPath.h"
#include "pagehost/Core/URL.h"
#include "pagehost/Live/LivePreview.h"

LiveConnection::LiveConnection(std::shared_ptr<QueueSocket> socket,
                               std::shared_ptr<const HTTPConfig> config,
                               std::weak_ptr<LivePreview> live)
    : HTTPConnection(std::move(socket), std::move(config)),
      live_(std::move(live)) {}

HTTPServer::ConnectionClass LiveConnection::factory(
    std::weak_ptr<LivePreview> live) {
  return [live](std::shared_ptr<QueueSocket> socket,
                std::shared_ptr<const HTTPConfig> config) {
    std::shared_ptr<LiveConnection> connection(
        new LiveConnection(std::move(socket), std::move(config), live));
    connection->attachToSocket();
    return std::static_pointer_cast<HTTPConnection>(connection);
  };
}

std::shared_ptr<HTTPResponse> LiveConnection::httpResponseForMethod(
    const std::string& method, const std::optional<std::string>& path) {
  const URL* url = request() ? request()->url() : nullptr;
  std::optional<std::string> decoded;
  // The decoded URL path is used only when the given path is the request's own target; any other
  // path goes straight to HTTPConnection.
  if (url != nullptr && path && *path == request()->requestTarget()) {
    decoded = url->decodedPath();
  }
  if (decoded && !decoded->empty() && decoded->front() == '/') {
    // Standardized before the live-path check, so other spellings of a live path are caught here
    // instead of reaching the folder.
    const std::string standard = base::standardizedPath(*decoded);
    if (LivePreview::isLivePath(standard)) {
      std::shared_ptr<LivePreview> live = live_.lock();
      // Once the preview is gone, a live path gets nullptr rather than falling back to
      // HTTPConnection's answer.
      return live ? live->responseForPath(standard, weak_from_this()) : nullptr;
    }
  }
  return HTTPConnection::httpResponseForMethod(method, path);
}
