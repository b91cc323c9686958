// HTTPConnection: answering a "Range" field with one range (a plain 206
// response) or several (a multipart/byteranges body), streamed under the
// same cap on queued body data as whole bodies.
#include <algorithm>
#include <cstdio>

#include "base/UUID.h"
#include "pagehost/Core/HTTPConnection.h"

namespace {

// "bytes FIRST-LAST/LENGTH"
std::string contentRange(const ByteRange& range, uint64_t contentLength) {
  // The last byte is inclusive. location 0 and length 500 of a 1000-byte file give "bytes
  // 0-499/1000".
  return "bytes " + std::to_string(range.location) + "-" +
         std::to_string(range.location + range.length - 1) + "/" +
         std::to_string(contentLength);
}

SharedBytes sharedText(const std::string& text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// The leading CRLF ends the data of the last part before the closing delimiter.
std::string closingBoundary(const std::string& boundary) {
  return "\r\n--" + boundary + "--\r\n";
}

}  // namespace

bool HTTPConnection::parseRangeRequest(const std::string& rangeHeader,
                                       uint64_t contentLength) {
  // rangeIndex_ is reset in both outcomes. On failure ranges_ is emptied, so the sending methods'
  // empty and index checks make them return at once.
  rangeIndex_ = 0;
  std::optional<std::vector<ByteRange>> parsed =
      parseByteRanges(rangeHeader, contentLength);
  if (!parsed) {
    ranges_.clear();
    return false;
  }
  ranges_ = std::move(*parsed);
  return true;
}

HTTPMessage HTTPConnection::newUniRangeResponse(uint64_t contentLength) {
  // Requires at least one parsed range.
  const ByteRange& range = ranges_[0];
  HTTPMessage response =
      HTTPMessage::initResponseWithStatusCode(206, std::nullopt, "HTTP/1.1");
  response.setHeaderField("Content-Length", std::to_string(range.length));
  response.setHeaderField("Content-Range", contentRange(range, contentLength));
  return response;
}

HTTPMessage HTTPConnection::newMultiRangeResponse(uint64_t contentLength) {
  HTTPMessage response =
      HTTPMessage::initResponseWithStatusCode(206, std::nullopt, "HTTP/1.1");
  // A fresh boundary for each response.
  ranges_boundry_ = base::newUUIDString();
  ranges_headers_.clear();
  uint64_t bodyLength = 0;
  // Every part header is built now, so the exact Content-Length is known before any body byte is
  // sent. Two parts of 100 and 50 bytes give both header sizes plus 150 plus the closing line.
  for (const ByteRange& range : ranges_) {
    const std::string header =
        "\r\n--" + ranges_boundry_ +
        "\r\nContent-Range: " + contentRange(range, contentLength) + "\r\n\r\n";
    ranges_headers_.push_back(sharedText(header));
    bodyLength += header.size() + range.length;
  }
  bodyLength += closingBoundary(ranges_boundry_).size();
  response.setHeaderField("Content-Length", std::to_string(bodyLength));
  response.setHeaderField("Content-Type",
                          "multipart/byteranges; boundary=" + ranges_boundry_);
  return response;
}

void HTTPConnection::startSingleRangeResponseBody() {
  const ByteRange range = ranges_[0];
  httpResponse_->setOffset(range.location);
  SharedBytes data = httpResponse_->readDataOfLength(
      std::min(range.length, kMaxQueuedBodyBytes));
  // A failed or empty read writes nothing and leaves the response unfinished.
  if (!data || data->empty()) return;
  const bool last = data->size() == range.length;
  writeBodyPiece(std::move(data), last ? TagResponseDone : TagRangePiece);
}

void HTTPConnection::continueSendingSingleRangeResponseBody() {
  if (!httpResponse_ || !asyncSocket_ || ranges_.empty()) return;
  const uint64_t queued = writeQueueSize();
  // Nothing is read while the queue already holds the cap or more.
  if (queued > kMaxQueuedBodyBytes - 1) return;
  const ByteRange& range = ranges_[0];
  // This relies on the response offset having moved past every byte read so far for this range.
  const uint64_t left = range.location + range.length - httpResponse_->offset();
  if (left == 0) return;
  SharedBytes data = httpResponse_->readDataOfLength(
      std::min(left, kMaxQueuedBodyBytes - queued));
  if (!data || data->empty()) return;
  const bool last = data->size() == left;
  writeBodyPiece(std::move(data), last ? TagResponseDone : TagRangePiece);
}

void HTTPConnection::startMultiRangeResponseBody() {
  // The part header is queued ahead of its data.
  asyncSocket_->writeDataBeforeNext(ranges_headers_[0], kWriteHeadTimeout,
                                    TagResponseHead);
  const ByteRange range = ranges_[0];
  httpResponse_->setOffset(range.location);
  SharedBytes data = httpResponse_->readDataOfLength(
      std::min(range.length, kMaxQueuedBodyBytes));
  if (!data || data->empty()) return;
  writeBodyPiece(std::move(data), TagRangesPiece);
}

void HTTPConnection::continueSendingMultiRangeResponseBody() {
  // rangeIndex_ moves past the last range once the closing boundary is
  // queued, so a late confirmation cannot queue it twice.
  if (!httpResponse_ || !asyncSocket_ ||
      rangeIndex_ >= static_cast<int32_t>(ranges_.size())) {
    return;
  }
  const uint64_t queued = writeQueueSize();
  if (queued > kMaxQueuedBodyBytes - 1) return;
  const ByteRange& range = ranges_[rangeIndex_];
  const uint64_t left = range.location + range.length - httpResponse_->offset();
  const uint64_t room = kMaxQueuedBodyBytes - queued;

  // The current range is finished before the next part header is queued.
  if (left > 0) {
    SharedBytes data = httpResponse_->readDataOfLength(std::min(left, room));
    if (data && !data->empty()) writeBodyPiece(std::move(data), TagRangesPiece);
    return;
  }
  if (rangeIndex_ + 1 < static_cast<int32_t>(ranges_.size())) {
    ++rangeIndex_;
    // Moving to the next range queues its part header and moves the offset to its start.
    asyncSocket_->writeDataBeforeNext(ranges_headers_[rangeIndex_],
                                      kWriteHeadTimeout, TagResponseHead);
    const ByteRange& next = ranges_[rangeIndex_];
    httpResponse_->setOffset(next.location);
    SharedBytes data =
        httpResponse_->readDataOfLength(std::min(next.length, room));
    if (data && !data->empty()) writeBodyPiece(std::move(data), TagRangesPiece);
    return;
  }
  // Pushing rangeIndex_ past the end before queueing makes the check at the top turn away any
  // later call.
  rangeIndex_ = static_cast<int32_t>(ranges_.size());
  asyncSocket_->writeData(sharedText(closingBoundary(ranges_boundry_)),
                          kWriteHeadTimeout, TagResponseDone);
}
