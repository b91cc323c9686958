// LiveConnection: the HTTP connection of a server that serves the live
// preview: requests for a path below kLivePreviewPath (after decoding and
// standardizing, so that no spelling of it reaches the folder) are
// answered by the LivePreview, everything else as HTTPConnection does.
// Made by LivePreview::connectionClass; runs on the connection queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Core/HTTPServer.h"

class LivePreview;

class LiveConnection : public HTTPConnection {
 public:
  static HTTPServer::ConnectionClass factory(std::weak_ptr<LivePreview> live);

  std::shared_ptr<HTTPResponse> httpResponseForMethod(
      const std::string& method,
      const std::optional<std::string>& path) override;

 private:
  LiveConnection(std::shared_ptr<QueueSocket> socket,
                 std::shared_ptr<const HTTPConfig> config,
                 std::weak_ptr<LivePreview> live);
  const std::weak_ptr<LivePreview> live_;
};
