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

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "pagehost/Core/FileValidator.h"
#include "pagehost/Core/HTTPResponse.h"

class HTTPConnection;

class HTTPFileResponse : public HTTPResponse,
                         public std::enable_shared_from_this<HTTPFileResponse> {
 public:
  // Reads the file's size. Returns null, after a warning, when it cannot
  // be read.
  static std::shared_ptr<HTTPFileResponse> initWithFilePath(
      const std::string& filePath, std::weak_ptr<HTTPConnection> connection);
  // The same with the file's attributes already read (stat, links
  // followed) by the caller an instant before. readBuffer, when given,
  // becomes the read buffer (a connection hands on the buffer of its last
  // response, see releaseReadBuffer).
  static std::shared_ptr<HTTPFileResponse> initWithFilePath(
      std::string filePath, std::weak_ptr<HTTPConnection> connection,
      const struct stat& attributes,
      std::shared_ptr<Bytes> readBuffer = nullptr);
  ~HTTPFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return fileOffset_; }
  void setOffset(uint64_t offset) override;
  SharedBytes readDataOfLength(uint64_t length) override;
  bool isDone() override { return fileOffset_ == fileLength_; }

  // The file with every symbolic link resolved (a component that cannot be
  // resolved is kept as it is). Resolved when first asked: the file is
  // opened through the path as given, which names the same file.
  const std::string& filePath();

  // Marks the response failed and tells the connection.
  void abort();

  // The path the response was made for, as given.
  const std::string& givenPath() const { return givenPath_; }
  // What identified the file's content when the response was made.
  const FileValidator& validator() const { return validator_; }

  // Gives up the read buffer for reuse by a later response, when nobody
  // else (a write still queued) holds it; null otherwise.
  std::shared_ptr<Bytes> releaseReadBuffer() override;

  // For a connection that keeps its finished response to serve the next
  // file with: closeFile closes the file at once (an idle connection holds
  // no descriptor), and reuseForFile makes the response what
  // initWithFilePath with attributes would make for the same connection.
  // Requires: nobody else holds the response.
  void closeFile() { fileFD_.reset(); }
  void reuseForFile(std::string filePath, const struct stat& attributes,
                    std::shared_ptr<Bytes> readBuffer);

 private:
  struct Made;  // Lets make_shared reach the constructor.
  HTTPFileResponse(std::string givenPath, uint64_t fileLength,
                   std::weak_ptr<HTTPConnection> connection,
                   std::shared_ptr<Bytes> readBuffer);
  bool openFileIfNeeded();
  // Makes buffer_ a buffer of want bytes that nobody else holds. False when
  // it cannot be had.
  bool takeBufferForRead(uint64_t want);

  const std::weak_ptr<HTTPConnection> connection_;
  std::string givenPath_;
  std::optional<std::string> filePath_;  // Resolved on first use.
  uint64_t fileLength_;
  FileValidator validator_;
  uint64_t fileOffset_ = 0;
  bool aborted_ = false;
  base::UniqueFd fileFD_;
  // The read buffer. Each read hands it out as its bytes (no copy); it is
  // reused (grown when a larger read is asked for) once nobody else holds
  // it, and a piece still queued on the socket keeps its own.
  std::shared_ptr<Bytes> buffer_;
};
