/*
 * Serves an in-memory string body in copied slices, with offset_ counting the bytes handed out so
 * far.
 */
#include "pagehost/Core/Responses/HTTPDataResponse.h"

#include <algorithm>
#include <memory>

HTTPDataResponse::HTTPDataResponse(std::string body, Fields fields)
    : HTTPResponse(kHttpHeaders),
      body_(std::move(body)),
      fields_(std::move(fields)) {}

void HTTPDataResponse::setOffset(uint64_t offset) {
  // Clamping keeps offset_ at or below the body size, so the subtraction in readDataOfLength never
  // wraps.
  offset_ = std::min<uint64_t>(offset, body_.size());
}

SharedBytes HTTPDataResponse::readDataOfLength(uint64_t length) {
  const uint64_t count = std::min<uint64_t>(length, body_.size() - offset_);
  auto bytes = std::make_shared<Bytes>(body_.begin() + offset_,
                                       body_.begin() + offset_ + count);
  offset_ += count;
  return bytes;
}
