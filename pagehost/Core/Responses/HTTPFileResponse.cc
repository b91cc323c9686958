#include "pagehost/Core/Responses/HTTPFileResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/RetryOnEintr.h"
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
                                   std::weak_ptr<HTTPConnection> connection)
    : HTTPResponse(0),
      connection_(std::move(connection)),
      givenPath_(std::move(givenPath)),
      fileLength_(fileLength) {}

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
    const std::string& filePath, std::weak_ptr<HTTPConnection> connection,
    const struct stat& attributes) {
  return std::shared_ptr<HTTPFileResponse>(
      new HTTPFileResponse(filePath, static_cast<uint64_t>(attributes.st_size),
                           std::move(connection)));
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
  fileFD_.reset(base::retryOnEintr([&] {
    return open(givenPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }));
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
  // Reads name their position (pread), so moving costs no system call; a
  // position no file offset can hold fails as a seek there would.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    HTTPLogError("HTTPFileResponse[%p]: lseek failed - errno(%i) filePath(%s)",
                 static_cast<void*>(this), EINVAL, filePath().c_str());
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

  const ssize_t got = base::retryOnEintr(
      [&] {
        return pread(fileFD_.get(), buffer_->data(), want,
                     static_cast<off_t>(fileOffset_));
      });
  if (got < 0) {
    HTTPLogError("HTTPFileResponse: Error(%i) reading file(%s)", errno,
                 filePath().c_str());
    abort();
    return nullptr;
  }
  if (got == 0) {
    HTTPLogError("HTTPFileResponse: Read EOF on file(%s)", filePath().c_str());
    abort();
    return nullptr;
  }
  fileOffset_ += static_cast<uint64_t>(got);
  buffer_->resize(static_cast<size_t>(got));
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
