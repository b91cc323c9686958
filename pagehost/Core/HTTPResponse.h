// HTTPResponse: what HTTPConnection asks of the body it sends. The first
// five operations are required; the rest are optional: a response names
// those it overrides when it is constructed, and the connection uses the
// default below for every other one.
//
//   operation              when not offered
//   status                 200
//   httpHeaders            no extra fields
//   connectionDidClose     not told
//   isOpenEnded            false
//
// Every file body has a known length: the server has no chunked bodies and
// no responses that hold their head back. An open-ended body (the live
// preview's event stream, served only when the host asks for it) has none:
// its head carries no "Content-Length" and "Connection: close", and the
// body goes on until the connection closes. Its readDataOfLength gives
// what is ready now, empty when nothing is (which is no failure); when
// more is ready, the response calls its connection's
// responseHasAvailableData. contentLength, offset and setOffset are not
// used for it.
//
// Every operation runs on the connection's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagehost/Socket/Bytes.h"

class HTTPResponse {
 public:
  enum Operation : uint32_t {
    kStatus = 1u << 0,
    kHttpHeaders = 1u << 1,
    kConnectionDidClose = 1u << 2,
    kIsOpenEnded = 1u << 3,
  };

  explicit HTTPResponse(uint32_t offered) : offered_(offered) {}
  virtual ~HTTPResponse() = default;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  bool offers(Operation op) const { return (offered_ & op) != 0; }

  // Total body length in bytes.
  virtual uint64_t contentLength() = 0;
  // Current read position.
  virtual uint64_t offset() = 0;
  // Moves the read position to offset bytes from the start.
  virtual void setOffset(uint64_t offset) = 0;
  // The next bytes from the read position, at most length of them (fewer
  // is no failure: ask again). Null or empty on failure.
  virtual SharedBytes readDataOfLength(uint64_t length) = 0;
  // True once the read position has reached the end.
  virtual bool isDone() = 0;

  virtual int status() { return 200; }
  virtual std::vector<std::pair<std::string, std::string>> httpHeaders() {
    return {};
  }
  virtual void connectionDidClose() {}
  virtual bool isOpenEnded() { return false; }

  // The buffer the body was read into, given up for the connection's next
  // response once nobody else (a write still queued) holds it; null when
  // there is none to give. Asked for as every response ends, so it is a
  // plain call rather than a look at the response's type.
  virtual std::shared_ptr<Bytes> releaseReadBuffer() { return nullptr; }

 private:
  const uint32_t offered_;
};
