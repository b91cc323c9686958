// HTTPFileResponse: the body of a file, read in pieces as the connection
// asks for them. The file is opened at the first setOffset or
// readDataOfLength (so a HEAD request or an empty file never opens it) and
// closed when the response goes. Its length is fixed when the response is
// made: a file that grows is sent up to that length; one that shrinks, or
// that cannot be opened, sought or read, makes the response abort: the
// error is logged, the connection is told (responseDidAbort) and every
// later read returns null.
//
// Runs on its connection's queue. Refers to its connection without owning
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/UniqueFd.h"
#include "pagehost/Core/HTTPResponse.h"

class HTTPConnection;

class HTTPFileResponse : public HTTPResponse,
                         public std::enable_shared_from_this<HTTPFileResponse> {
 public:
  // Resolves the symbolic links of filePath and reads the file's size.
  // Returns null, after a warning, when the size cannot be read.
  static std::shared_ptr<HTTPFileResponse> initWithFilePath(
      const std::string& filePath, std::weak_ptr<HTTPConnection> connection);
  ~HTTPFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return fileOffset_; }
  void setOffset(uint64_t offset) override;
  SharedBytes readDataOfLength(uint64_t length) override;
  bool isDone() override { return fileOffset_ == fileLength_; }

  // The file, its symbolic links resolved.
  const std::string& filePath() const { return filePath_; }

  // Marks the response failed and tells the connection.
  void abort();

 private:
  HTTPFileResponse(std::string filePath, uint64_t fileLength,
                   std::weak_ptr<HTTPConnection> connection);
  bool openFileIfNeeded();

  const std::weak_ptr<HTTPConnection> connection_;
  const std::string filePath_;
  const uint64_t fileLength_;
  uint64_t fileOffset_ = 0;
  bool aborted_ = false;
  base::UniqueFd fileFD_;
  // Reused between reads; grown when a larger read is asked for.
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t bufferSize_ = 0;
};
