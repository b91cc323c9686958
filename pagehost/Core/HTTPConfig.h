// HTTPConfig: what HTTPServer hands to each connection it accepts: the
// server, its document root as it was at the accept (standardised), the
// queue the connection runs on, and the cache of compressed variants when
// the server gives files validators and compression. Read-only once made;
// safe to share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatch/SerialQueue.h"

class AccessGate;
class CompressedVariantCache;
class HTTPServer;

class HTTPConfig {
 public:
  // Stores documentRoot standardised (base::standardizedPath: "~"
  // expanded, "." and ".." resolved, no trailing "/" but for "/" itself).
  // The server is referred to, not owned.
  static std::shared_ptr<const HTTPConfig> initWithServer(
      std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
      std::shared_ptr<dispatch::SerialQueue> queue,
      std::shared_ptr<CompressedVariantCache> variantCache = nullptr,
      std::shared_ptr<const AccessGate> accessGate = nullptr);

  const std::weak_ptr<HTTPServer>& server() const { return server_; }
  // Absent when the server had none.
  const std::optional<std::string>& documentRoot() const {
    return documentRoot_;
  }
  const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }
  // Null unless file responses carry validators and text may go out
  // compressed (HTTPServer::setCaching).
  const std::shared_ptr<CompressedVariantCache>& variantCache() const {
    return variantCache_;
  }
  // Null unless the preview is private: then every peer but this machine
  // must pass the gate (HTTPServer::setAccessGate).
  const std::shared_ptr<const AccessGate>& accessGate() const {
    return accessGate_;
  }

 private:
  HTTPConfig(std::weak_ptr<HTTPServer> server,
             std::optional<std::string> documentRoot,
             std::shared_ptr<dispatch::SerialQueue> queue,
             std::shared_ptr<CompressedVariantCache> variantCache,
             std::shared_ptr<const AccessGate> accessGate);

  const std::weak_ptr<HTTPServer> server_;
  const std::optional<std::string> documentRoot_;
  const std::shared_ptr<dispatch::SerialQueue> queue_;
  const std::shared_ptr<CompressedVariantCache> variantCache_;
  const std::shared_ptr<const AccessGate> accessGate_;
};
