// HTTPConfig: what HTTPServer hands to each connection it accepts: the
// server, its document root as it was at the accept (standardised), and
// the queue the connection runs on. Read-only once made; safe to share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatch/SerialQueue.h"

class HTTPServer;

class HTTPConfig {
 public:
  // Stores documentRoot standardised (base::standardizedPath: "~"
  // expanded, "." and ".." resolved, no trailing "/" but for "/" itself).
  // The server is referred to, not owned.
  static std::shared_ptr<const HTTPConfig> initWithServer(
      std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
      std::shared_ptr<dispatch::SerialQueue> queue);

  const std::weak_ptr<HTTPServer>& server() const { return server_; }
  // Absent when the server had none.
  const std::optional<std::string>& documentRoot() const {
    return documentRoot_;
  }
  const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

 private:
  HTTPConfig(std::weak_ptr<HTTPServer> server,
             std::optional<std::string> documentRoot,
             std::shared_ptr<dispatch::SerialQueue> queue);

  const std::weak_ptr<HTTPServer> server_;
  const std::optional<std::string> documentRoot_;
  const std::shared_ptr<dispatch::SerialQueue> queue_;
};
