/*
 * Builds the shared, read-only HTTPConfig. The constructor is private, so every config comes
 * through initWithServer and holds a document root that is already standardised.
 */
#include "pagehost/Core/HTTPConfig.h"

#include <utility>

#include "base/StandardizedPath.h"

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server,
                       std::optional<std::string> documentRoot,
                       std::shared_ptr<dispatch::SerialQueue> queue,
                       std::shared_ptr<CompressedVariantCache> variantCache,
                       std::shared_ptr<const AccessGate> accessGate)
    : server_(std::move(server)),
      documentRoot_(std::move(documentRoot)),
      queue_(std::move(queue)),
      variantCache_(std::move(variantCache)),
      accessGate_(std::move(accessGate)) {}

std::shared_ptr<const HTTPConfig> HTTPConfig::initWithServer(
    std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
    std::shared_ptr<dispatch::SerialQueue> queue,
    std::shared_ptr<CompressedVariantCache> variantCache,
    std::shared_ptr<const AccessGate> accessGate) {
  // An absent root stays absent and is not standardised.
  if (documentRoot) documentRoot = base::standardizedPath(*documentRoot);
  return std::shared_ptr<const HTTPConfig>(new HTTPConfig(
      std::move(server), std::move(documentRoot), std::move(queue),
      std::move(variantCache), std::move(accessGate)));
}
