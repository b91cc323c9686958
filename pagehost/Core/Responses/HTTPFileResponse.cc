#include "pagehost/Core/Responses/HTTPFileResponse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "base/FileIO.h"
#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Core/HTTPLog.h"

namespace {

// The path with every symbolic link resolved, or the path unchanged where
// that cannot be done.
std::string resolvingSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

HTTPFileResponse::HTTPFileResponse(std::string givenPath, uint64_t fileLength,
                                   std::weak_ptr<HTTPConnection> connection,
                                   std::shared_ptr<Bytes> readBuffer)
    : HTTPResponse(0),
      connection_(std::move(connection)),
      givenPath_(std::move(givenPath)),
      fileLength_(fileLength),
      buffer_(std::move(readBuffer)) {}

// The object and its count in one allocation.
struct HTTPFileResponse::Made : HTTPFileResponse {
  template <typename... Arguments>
  explicit Made(Arguments&&... arguments)
      : HTTPFileResponse(std::forward<Arguments>(arguments)...) {}
};

std::shared_ptr<Bytes> HTTPFileResponse::releaseReadBuffer() {
  if (!buffer_ || buffer_.use_count() > 1) return nullptr;
  return std::move(buffer_);
}

HTTPFileResponse::~HTTPFileResponse() = default;

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::initWithFilePath(
    const std::string& filePath, std::weak_ptr<HTTPConnection> connection) {
  struct stat attributes;
  if (stat(filePath.c_str(), &attributes) != 0) {
    HTTPLogWarn(
        "HTTPFileResponse: Init failed - Unable to get file attributes. "
        "filePath: %s",
        resolvingSymlinks(filePath).c_str());
    return nullptr;
  }
  return initWithFilePath(filePath, std::move(connection), attributes);
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::initWithFilePath(
    std::string filePath, std::weak_ptr<HTTPConnection> connection,
    const struct stat& attributes, std::shared_ptr<Bytes> readBuffer) {
  auto response = std::make_shared<Made>(
      std::move(filePath), static_cast<uint64_t>(attributes.st_size),
      std::move(connection), std::move(readBuffer));
  response->validator_ = FileValidator::of(attributes);
  return response;
}

void HTTPFileResponse::reuseForFile(std::string filePath,
                                    const struct stat& attributes,
                                    std::shared_ptr<Bytes> readBuffer) {
  givenPath_ = std::move(filePath);
  filePath_.reset();
  fileLength_ = static_cast<uint64_t>(attributes.st_size);
  validator_ = FileValidator::of(attributes);
  fileOffset_ = 0;
  aborted_ = false;
  fileFD_.reset();
  buffer_ = std::move(readBuffer);
}

const std::string& HTTPFileResponse::filePath() {
  if (!filePath_) filePath_ = resolvingSymlinks(givenPath_);
  return *filePath_;
}

bool HTTPFileResponse::openFileIfNeeded() {
  if (aborted_) return false;
  if (fileFD_) return true;
  // O_NONBLOCK: a FIFO put in place of the file must not stall the queue
  // that every connection of the server shares.
  fileFD_ = base::openFile(givenPath_, O_RDONLY | O_NONBLOCK);
  if (!fileFD_) {
    HTTPLogError("HTTPFileResponse[%p]: Unable to open file. filePath: %s",
                 static_cast<void*>(this), filePath().c_str());
    abort();
    return false;
  }
  return true;
}

void HTTPFileResponse::setOffset(uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;
  // Reads name their position (pread), so moving costs no system call.
  // A position beyond what a file offset can hold names no byte of any
  // file.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    HTTPLogError(
        "HTTPFileResponse[%p]: Offset %llu is beyond any file - filePath(%s)",
        static_cast<void*>(this), static_cast<unsigned long long>(offset),
        filePath().c_str());
    abort();
  }
}

SharedBytes HTTPFileResponse::readDataOfLength(uint64_t length) {
  if (!openFileIfNeeded()) return nullptr;
  const uint64_t want =
      std::min(length, fileLength_ - std::min(fileOffset_, fileLength_));
  // Nothing is left to read: not a failure of the file.
  if (want == 0) return std::make_shared<const Bytes>();

  if (!takeBufferForRead(want)) {
    HTTPLogError("HTTPFileResponse[%p]: Unable to allocate buffer",
                 static_cast<void*>(this));
    abort();
    return nullptr;
  }

  // One system read for a regular file, which gives all that was asked
  // unless the file has become shorter.
  const std::optional<size_t> got = base::readFull(
      fileFD_.get(),
      std::span<uint8_t>(buffer_->data(), static_cast<size_t>(want)),
      fileOffset_);
  if (!got) {
    HTTPLogError("HTTPFileResponse: Error(%i) reading file(%s)", errno,
                 filePath().c_str());
    abort();
    return nullptr;
  }
  if (*got == 0) {
    HTTPLogError("HTTPFileResponse: Read EOF on file(%s)", filePath().c_str());
    abort();
    return nullptr;
  }
  fileOffset_ += *got;
  buffer_->resize(*got);
  return buffer_;
}

bool HTTPFileResponse::takeBufferForRead(uint64_t want) {
  // Only this response holds the buffer once the socket has let go of the
  // piece it was handed. The socket lets go of a written piece before its
  // write notice, and reads follow those notices, so a buffer found free
  // here is no longer touched by the socket.
  if (buffer_ && buffer_.use_count() > 1) buffer_.reset();
  try {
    if (!buffer_) buffer_ = std::make_shared<Bytes>();
    buffer_->resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    buffer_.reset();
    return false;
  }
  return true;
}

void HTTPFileResponse::abort() {
  if (std::shared_ptr<HTTPConnection> connection = connection_.lock()) {
    connection->responseDidAbort(shared_from_this());
  }
  aborted_ = true;
}
