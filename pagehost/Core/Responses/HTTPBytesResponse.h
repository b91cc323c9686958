// HTTPBytesResponse: a body of bytes that others hold too (a compressed
// variant kept by CompressedVariantCache), sent without a copy when the
// connection asks for it whole. Offers no optional operation: the
// connection adds the fields of the representation itself.
// Every operation runs on the connection's queue.
#pragma once

#include "pagehost/Core/HTTPResponse.h"

class HTTPBytesResponse : public HTTPResponse {
 public:
  // Requires: body is not null.
  explicit HTTPBytesResponse(SharedBytes body)
      : HTTPResponse(0), body_(std::move(body)) {}

  uint64_t contentLength() override { return body_->size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override;
  SharedBytes readDataOfLength(uint64_t length) override;
  bool isDone() override { return offset_ == body_->size(); }

 private:
  const SharedBytes body_;
  uint64_t offset_ = 0;
};
