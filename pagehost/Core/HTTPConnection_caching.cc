// HTTPConnection: validators and compression for the file responses of a
// server with caching on. The representation is chosen first (the file as
// it is, or a compressed variant when the request accepts one and it is
// not a range), then the request's preconditions are weighed against it,
// and only then is anything read or compressed: a 304 costs a stat.
#include <ctime>
#include <memory>
#include <utility>

#include "base/StandardizedPath.h"
#include "pagehost/Core/AcceptEncoding.h"
#include "pagehost/Core/CompressedVariantCache.h"
#include "pagehost/Core/ConditionalRequest.h"
#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Core/HTTPDate.h"
#include "pagehost/Core/MediaTypes.h"
#include "pagehost/Core/Responses/HTTPBytesResponse.h"
#include "pagehost/Core/Responses/HTTPFileResponse.h"

bool HTTPConnection::answerWithValidators() {
  const auto& file = static_cast<const HTTPFileResponse&>(*httpResponse_);
  const FileValidator& validator = file.validator();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Compressed or not is decided by the file's own extension, so that the
  // index served for "/" is compressed as its name says it may be.
  const bool varies = CompressedVariantCache::compresses(
      mediaTypeForExtension(base::pathExtension(file.givenPath())),
      validator.size);
  ContentCoding coding = ContentCoding::kIdentity;
  // Ranges are of the file's own bytes.
  if (varies && !compressionFailed_ && !request_->headerFieldView("Range")) {
    coding =
        AcceptEncoding::preferred(request_->headerFieldView("Accept-Encoding"));
  }
  representation_ = Representation{
      validator, coding, validator.modifiedSecondHasPassed(now), varies};

  const ConditionalRequest::Result preconditions =
      ConditionalRequest::evaluate(*request_, validator, coding, now);
  switch (preconditions.outcome) {
    case ConditionalRequest::Outcome::kNotModified:
      writeNotModified();
      return true;
    case ConditionalRequest::Outcome::kPreconditionFailed:
      // The file is not the version the client means to have.
      writeErrorResponse(412, false);
      return true;
    case ConditionalRequest::Outcome::kProceed:
      break;
  }
  rangeRuledOut_ = !preconditions.rangeAllowed;
  if (coding == ContentCoding::kIdentity) return false;

  const std::shared_ptr<CompressedVariantCache>& cache =
      config_->variantCache();
  const CompressedVariantCache::Key key{validator, coding};
  if (SharedBytes variant = cache->find(key)) {
    variantReady(httpResponse_, std::move(variant));
    return true;
  }
  // Made on the cache's worker; this connection waits (it reads no next
  // request before this one is answered), the others go on.
  std::weak_ptr<HTTPConnection> weak = weak_from_this();
  cache->make(key, file.givenPath(),
              [weak, queue = connectionQueue_,
               waiting = httpResponse_](SharedBytes variant) {
                queue->async([weak, waiting, variant = std::move(variant)] {
                  if (std::shared_ptr<HTTPConnection> self = weak.lock()) {
                    self->variantReady(waiting, variant);
                  }
                });
              });
  return true;
}

void HTTPConnection::variantReady(const std::shared_ptr<HTTPResponse>& waiting,
                                  SharedBytes variant) {
  // The connection may have closed, or moved on, meanwhile.
  if (!asyncSocket_ || !httpResponse_ || httpResponse_ != waiting ||
      sentResponseHeaders_) {
    return;
  }
  if (!variant) {
    // Read or compressed in vain (the file changed under the worker, or
    // memory ran out): the file goes out as it is, weighed anew.
    compressionFailed_ = true;
    representation_.reset();
    sendResponseHeadersAndBody();
    return;
  }
  fileResponse_ = nullptr;
  httpResponse_ = std::make_shared<HTTPBytesResponse>(std::move(variant));
  sendResponseHeadersAndBody();
}

void HTTPConnection::writeNotModified() {
  // Only the fields that keep the client's copy up to date (RFC 9110,
  // section 15.4.5), and no body.
  HTTPMessage& response = responseHead_;
  response.resetToResponse(304, "HTTP/1.1");
  response.setHeaderField("Date",
                          dateAsString(std::chrono::system_clock::now()));
  response.setHeaderField("Access-Control-Allow-Origin", "*");
  announceKeepAlive(response);
  char tag[FileValidator::kTagTextSize];
  response.setHeaderField(
      "ETag", representation_->validator.tagText(representation_->coding, tag));
  response.setHeaderField("Cache-Control", "no-cache");
  if (representation_->varies) {
    response.setHeaderField("Vary", "Accept-Encoding");
  }
  SharedBytes head = serializedHead(response);
  sentResponseHeaders_ = true;
  asyncSocket_->writeData(std::move(head), kWriteHeadTimeout, TagResponseDone);
}

void HTTPConnection::addRepresentationFields(HTTPMessage& response) const {
  // Written on the stack: a connection sends these for every file.
  char tag[FileValidator::kTagTextSize];
  response.setHeaderField(
      "ETag", representation_->validator.tagText(representation_->coding, tag));
  if (representation_->dated) {
    char date[kHTTPDateTextSize];
    response.setHeaderField(
        "Last-Modified",
        httpDateText(representation_->validator.modifiedSeconds, date));
  }
  response.setHeaderField("Cache-Control", "no-cache");
  if (representation_->varies) {
    response.setHeaderField("Vary", "Accept-Encoding");
  }
  if (representation_->coding != ContentCoding::kIdentity) {
    response.setHeaderField("Content-Encoding",
                            contentCodingName(representation_->coding));
  }
}
