// HTTPDataResponse: a response whose body is bytes held in memory, with
// header fields of its own (its media type among them). Used for the live
// preview's page, which no file holds.
// Every operation runs on the connection's queue.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pagehost/Core/HTTPResponse.h"

class HTTPDataResponse : public HTTPResponse {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  HTTPDataResponse(std::string body, Fields fields);

  uint64_t contentLength() override { return body_.size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override;
  SharedBytes readDataOfLength(uint64_t length) override;
  bool isDone() override { return offset_ == body_.size(); }
  Fields httpHeaders() override { return fields_; }

 private:
  const std::string body_;
  const Fields fields_;
  uint64_t offset_ = 0;
};
