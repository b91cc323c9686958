/*
 * Serves a shared byte body by offset. A whole-body read returns the shared body itself, and any
 * other read returns a copied slice.
 */
#include "pagehost/Core/Responses/HTTPBytesResponse.h"

#include <algorithm>
#include <memory>

void HTTPBytesResponse::setOffset(uint64_t offset) {
  offset_ = std::min<uint64_t>(offset, body_->size());
}

SharedBytes HTTPBytesResponse::readDataOfLength(uint64_t length) {
  // setOffset keeps offset_ at or below the size, so this subtraction cannot wrap.
  const uint64_t count = std::min<uint64_t>(length, body_->size() - offset_);
  if (offset_ == 0 && count == body_->size()) {
    offset_ = count;
    return body_;
  }
  auto piece = std::make_shared<Bytes>(body_->begin() + offset_,
                                       body_->begin() + offset_ + count);
  offset_ += count;
  return piece;
}
