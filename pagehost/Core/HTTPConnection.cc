// HTTPConnection: construction, reading request heads, answering them and
// ending. Byte ranges are in HTTPConnection_ranges.cc.
#include "pagehost/Core/HTTPConnection.h"

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/StandardizedPath.h"
#include "base/Text.h"
#include "pagehost/Core/AccessGate.h"
#include "pagehost/Core/HTTPDate.h"
#include "pagehost/Core/HTTPLog.h"
#include "pagehost/Core/MediaTypes.h"
#include "pagehost/Core/NumberParsing.h"
#include "pagehost/Core/Responses/HTTPFileResponse.h"
#include "pagehost/Core/URL.h"
#include "pagehost/Support/NotificationCenter.h"

namespace {

constexpr uint32_t kOffered = QueueSocketDelegate::kSocketDidReadData |
                              QueueSocketDelegate::kSocketDidWriteDataWithTag |
                              QueueSocketDelegate::kSocketDidDisconnect;

using base::equalsIgnoringCase;

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) {
                       return base::asciiLower(x) == base::asciiLower(y);
                     }) != text.end();
}

// The attributes of what is at path (links followed); st_mode is 0 when
// nothing is there (every entry that exists has a file type bit).
struct stat attributesAt(const std::string& path) {
  struct stat attributes {};
  if (stat(path.c_str(), &attributes) != 0) attributes = {};
  return attributes;
}

bool exists(const struct stat& attributes) { return attributes.st_mode != 0; }

// The largest file read buffer a connection keeps between responses.
constexpr size_t kKeptBodyBufferBytes = 64 * 1024;

// A path that standardizing would leave as it is when appended to a
// standard root: it starts with "/", does not end in one, and has no empty,
// "." or ".." component.
bool isPlainPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  size_t start = 1;  // The first byte of the component being looked at.
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isDirectory(const struct stat& attributes) {
  return exists(attributes) && S_ISDIR(attributes.st_mode);
}

}  // namespace

// --- Construction and ending.

HTTPConnection::HTTPConnection(std::shared_ptr<QueueSocket> asyncSocket,
                               std::shared_ptr<const HTTPConfig> configuration)
    : QueueSocketDelegate(kOffered),
      connectionQueue_(configuration->queue()
                           ? configuration->queue()
                           : dispatch::SerialQueue::create("HTTPConnection")),
      asyncSocket_(std::move(asyncSocket)),
      config_(std::move(configuration)),
      request_(std::make_unique<HTTPMessage>(HTTPMessage::initEmptyRequest())) {
  const std::optional<std::string>& root = config_->documentRoot();
  rootIsStandardized_ =
      root && !root->empty() && base::standardizedPath(*root) == *root;
}

std::shared_ptr<HTTPConnection> HTTPConnection::initWithAsyncSocket(
    std::shared_ptr<QueueSocket> asyncSocket,
    std::shared_ptr<const HTTPConfig> configuration) {
  std::shared_ptr<HTTPConnection> connection(
      new HTTPConnection(std::move(asyncSocket), std::move(configuration)));
  connection->attachToSocket();
  return connection;
}

void HTTPConnection::attachToSocket() {
  // Nobody else knows this connection yet, so its socket may be touched
  // off the connection queue.
  asyncSocket_->setDelegate(weak_from_this(), connectionQueue_);
}

HTTPConnection::~HTTPConnection() {
  if (asyncSocket_) {
    asyncSocket_->setDelegate(std::weak_ptr<QueueSocketDelegate>(), nullptr);
    asyncSocket_->disconnect();
  }
  if (httpResponse_ &&
      httpResponse_->offers(HTTPResponse::kConnectionDidClose)) {
    httpResponse_->connectionDidClose();
  }
}

void HTTPConnection::start() {
  connectionQueue_->async([self = shared_from_this()] {
    if (self->started_) return;
    self->started_ = true;
    self->startConnection();
  });
}

void HTTPConnection::stop() {
  connectionQueue_->async([self = shared_from_this()] {
    if (self->asyncSocket_) self->asyncSocket_->disconnect();
  });
}

void HTTPConnection::socketDidDisconnect(
    const std::shared_ptr<QueueSocket>&,
    const std::optional<base::ErrorValue>&) {
  asyncSocket_.reset();
  die();
}

void HTTPConnection::die() {
  if (httpResponse_ &&
      httpResponse_->offers(HTTPResponse::kConnectionDidClose)) {
    httpResponse_->connectionDidClose();
  }
  httpResponse_.reset();
  fileResponse_ = nullptr;
  NotificationCenter::defaultCenter().post(kHTTPConnectionDidDieNotification,
                                           std::any(this));
}

// --- Overridable decisions.

bool HTTPConnection::supportsMethod(const std::string& method,
                                    const std::optional<std::string>&) {
  return method == "GET" || method == "HEAD";
}

bool HTTPConnection::expectsRequestBodyFromMethod(
    const std::string& method, const std::optional<std::string>&) {
  return method == "POST" || method == "PUT";
}

bool HTTPConnection::isSecureServer() { return false; }
void HTTPConnection::prepareForBodyWithSize(uint64_t) {}
void HTTPConnection::processBodyData(const Bytes&) {}
void HTTPConnection::finishBody() {}
bool HTTPConnection::isPasswordProtected(const std::optional<std::string>&) {
  // A socket already closed has no peer to trust.
  return config_->accessGate() &&
         !(asyncSocket_ &&
           AccessGate::isLoopback(asyncSocket_->connectedAddress()));
}
std::shared_ptr<void> HTTPConnection::webSocketForURI(
    const std::optional<std::string>&) {
  return nullptr;
}

std::vector<std::string> HTTPConnection::directoryIndexFileNames() {
  return {"index.html", "index.htm"};
}

// --- Reading a request head.

void HTTPConnection::startConnection() {
  // No TLS: isSecureServer() is false for every connection of this server.
  startReadingRequest();
}

void HTTPConnection::startReadingRequest() {
  if (!asyncSocket_) return;
  // The line's memory is handed to the socket for the next line.
  asyncSocket_->readDataToData(QueueSocket::CRLFData(), kReadTimeout,
                               std::move(lineBuffer_), kMaxHeaderLineLength,
                               TagHeaderLine);
}

std::optional<std::string> HTTPConnection::requestURI() const {
  if (!request_ || !request_->url()) return std::nullopt;
  return request_->requestTarget();
}

void HTTPConnection::socketDidReadData(const std::shared_ptr<QueueSocket>&,
                                       Bytes data, int64_t tag) {
  if (tag == TagStreamInput) {
    // The client of an open-ended body only listens; one that talks is
    // not the client it was made for.
    if (asyncSocket_) asyncSocket_->disconnect();
    return;
  }
  if (tag != TagHeaderLine || !request_) return;
  // Kept as the memory of the next line's read; processHeaderLine reads
  // the line before it asks for the next one.
  lineBuffer_ = std::move(data);
  processHeaderLine(lineBuffer_);
}

void HTTPConnection::processHeaderLine(const Bytes& line) {
  if (!request_->appendData(line)) {
    HTTPLogWarn("HTTPConnection[%p]: Malformed request", identity());
    handleInvalidRequest(line);
    return;
  }
  if (!request_->isHeaderComplete()) {
    // A request line, at most 99 field lines and the empty line.
    if (++numHeaderLines_ < kMaxHeaderLines + 1) {
      startReadingRequest();
    } else if (asyncSocket_) {
      asyncSocket_->disconnect();
    }
    return;
  }
  processCompleteHead();
}

namespace {

constexpr char kNoContentLength[] =
    "Method expects request body, but had no specified Content-Length";
constexpr char kBadContentLength[] =
    "Unable to parse Content-Length header into a valid number";
constexpr char kUnexpectedBody[] =
    "Method not expecting request body had non-zero Content-Length";

}  // namespace

const char* HTTPConnection::checkRequestBodyFields(bool expectsBody) {
  const std::optional<std::string_view> transferEncoding =
      request_->headerFieldView("Transfer-Encoding");
  const std::optional<std::string_view> contentLength =
      request_->headerFieldView("Content-Length");
  if (expectsBody) {
    if (transferEncoding && equalsIgnoringCase(*transferEncoding, "Chunked")) {
      requestContentLength_ = std::numeric_limits<uint64_t>::max();
      return nullptr;
    }
    if (!contentLength) return kNoContentLength;
    if (!NumberParsing::parseString(*contentLength, &requestContentLength_)) {
      return kBadContentLength;
    }
    return nullptr;
  }
  uint64_t length = 0;
  if (contentLength && !NumberParsing::parseString(*contentLength, &length)) {
    return kBadContentLength;
  }
  if (length != 0) return kUnexpectedBody;
  requestContentLength_ = 0;
  requestContentLengthReceived_ = 0;
  return nullptr;
}

// The body checks come before the method check, so a POST without
// "Content-Length" gets 400 and one with a valid length gets 405.
void HTTPConnection::processCompleteHead() {
  const std::string method = request_->method();
  const std::optional<std::string> uri = requestURI();
  const bool expectsBody = expectsRequestBodyFromMethod(method, uri);
  if (const char* warning = checkRequestBodyFields(expectsBody)) {
    HTTPLogWarn("HTTPConnection[%p]: %s", identity(), warning);
    handleInvalidRequest({});
    return;
  }
  // This server reads no request bodies: a method that is supported and
  // expects one is answered as unsupported rather than misread.
  if (!supportsMethod(method, uri) || expectsBody) {
    handleUnknownMethod(method);
    return;
  }
  replyToHTTPRequest();
}

// --- Answering.

bool HTTPConnection::isWebSocketRequest(const HTTPMessage& request) {
  const std::optional<std::string_view> upgrade =
      request.headerFieldView("Upgrade");
  const std::optional<std::string_view> connection =
      request.headerFieldView("Connection");
  return upgrade && connection && equalsIgnoringCase(*upgrade, "WebSocket") &&
         containsIgnoringCase(*connection, "Upgrade");
}

void HTTPConnection::replyToHTTPRequest() {
  const std::string& version = request_->version();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    handleVersionNotSupported(version);
    return;
  }
  const std::optional<std::string> uri = requestURI();
  if (isWebSocketRequest(*request_)) {
    // No URI is ever upgraded (webSocketForURI gives null for each).
    handleResourceNotFound();
    return;
  }
  // Only a private preview protects anything, and there only from peers
  // that are not this machine; nothing is looked up before they pass.
  if (isPasswordProtected(uri) && !admitWithAccessKey()) return;
  httpResponse_ = httpResponseForMethod(request_->method(), uri);
  if (!httpResponse_) {
    handleResourceNotFound();
    return;
  }
  sendResponseHeadersAndBody();
}

void HTTPConnection::sendResponseHeadersAndBody() {
  if (httpResponse_->offers(HTTPResponse::kIsOpenEnded) &&
      httpResponse_->isOpenEnded()) {
    sendOpenEndedResponse();
    return;
  }
  if (config_->variantCache() && httpResponse_.get() == fileResponse_ &&
      answerWithValidators()) {
    return;
  }
  const uint64_t contentLength = httpResponse_->contentLength();
  const std::optional<std::string> rangeHeader =
      rangeRuledOut_ ? std::nullopt : request_->headerField("Range");
  isRangeResponse_ =
      rangeHeader && parseRangeRequest(*rangeHeader, contentLength);

  if (isRangeResponse_) {
    responseHead_ = ranges_.size() == 1 ? newUniRangeResponse(contentLength)
                                        : newMultiRangeResponse(contentLength);
  } else {
    responseHead_.resetToResponse(httpResponse_->offers(HTTPResponse::kStatus)
                                      ? httpResponse_->status()
                                      : 200,
                                  "HTTP/1.1");
    char length[24];
    const char* end =
        std::to_chars(length, length + sizeof length, contentLength).ptr;
    responseHead_.setHeaderField(
        "Content-Length",
        std::string_view(length, static_cast<size_t>(end - length)));
  }
  SharedBytes head = preprocessResponse(responseHead_);

  // A HEAD answer is the head a GET would get, "Content-Length" included.
  if (contentLength == 0 || request_->method() == "HEAD") {
    asyncSocket_->writeData(std::move(head), kWriteHeadTimeout,
                            TagResponseDone);
    sentResponseHeaders_ = true;
    return;
  }
  // The head is its own write, made before the first body piece is read;
  // that piece follows in this same step (or the response aborts, which
  // closes after the writes), so the socket keeps the head to send both in
  // one go.
  asyncSocket_->writeDataBeforeNext(std::move(head), kWriteHeadTimeout,
                                    TagResponseHead);
  sentResponseHeaders_ = true;
  if (!isRangeResponse_) {
    startStandardResponseBody();
  } else if (ranges_.size() == 1) {
    startSingleRangeResponseBody();
  } else {
    startMultiRangeResponseBody();
  }
}

void HTTPConnection::sendOpenEndedResponse() {
  responseHead_.resetToResponse(httpResponse_->offers(HTTPResponse::kStatus)
                                    ? httpResponse_->status()
                                    : 200,
                                "HTTP/1.1");
  // No length: the body ends with the connection.
  responseHead_.setHeaderField("Connection", "close");
  SharedBytes head = preprocessResponse(responseHead_);
  sentResponseHeaders_ = true;
  if (request_->method() == "HEAD") {
    asyncSocket_->writeData(std::move(head), kWriteHeadTimeout,
                            TagResponseDoneClose);
    return;
  }
  asyncSocket_->writeData(std::move(head), kWriteHeadTimeout, TagResponseHead);
  asyncSocket_->setUnacknowledgedDataTimeout(kStreamWriteTimeout);
  // Reading on lets the socket see the client's close while nothing is
  // being written.
  asyncSocket_->readDataWithTimeout(kNoTimeout, TagStreamInput);
  continueSendingOpenEndedBody();
}

void HTTPConnection::continueSendingOpenEndedBody() {
  if (!httpResponse_ || !asyncSocket_ || !sentResponseHeaders_ ||
      !responseDataSizes_.empty()) {
    return;
  }
  SharedBytes data = httpResponse_->readDataOfLength(kMaxQueuedBodyBytes);
  if (!data || data->empty()) return;
  responseDataSizes_.push_back(data->size());
  asyncSocket_->writeData(std::move(data), kStreamWriteTimeout, TagStreamPiece);
}

void HTTPConnection::responseHasAvailableData(
    const std::shared_ptr<HTTPResponse>& sender) {
  const auto carryOn = [](HTTPConnection& self,
                          const std::shared_ptr<HTTPResponse>& response) {
    if (response == self.httpResponse_) self.continueSendingOpenEndedBody();
  };
  if (connectionQueue_->isCurrent()) {
    carryOn(*this, sender);
    return;
  }
  connectionQueue_->async(
      [self = shared_from_this(), sender, carryOn] { carryOn(*self, sender); });
}

void HTTPConnection::writeBodyPiece(SharedBytes piece, int64_t tag) {
  responseDataSizes_.push_back(piece->size());
  if (tag == TagRangesPiece) {
    // A part of a multipart body is always followed by the next part's
    // header or the closing boundary: the system may hold its end back to
    // send it with those.
    asyncSocket_->writeDataFollowedByMore(std::move(piece), kNoTimeout, tag);
    return;
  }
  asyncSocket_->writeData(std::move(piece), kNoTimeout, tag);
}

uint64_t HTTPConnection::writeQueueSize() const {
  uint64_t size = 0;
  for (uint64_t pieceSize : responseDataSizes_) size += pieceSize;
  return size;
}

void HTTPConnection::startStandardResponseBody() {
  SharedBytes data = httpResponse_->readDataOfLength(kMaxQueuedBodyBytes);
  // Null or empty: the response has aborted and closes the socket.
  if (!data || data->empty()) return;
  writeBodyPiece(std::move(data),
                 httpResponse_->isDone() ? TagResponseDone : TagBodyPiece);
}

void HTTPConnection::continueSendingStandardResponseBody() {
  // Once the last piece is queued there is nothing left to read; asking
  // would look like a file cut short.
  if (!httpResponse_ || !asyncSocket_ || httpResponse_->isDone()) return;
  const uint64_t queued = writeQueueSize();
  if (queued >= kMaxQueuedBodyBytes) return;
  SharedBytes data =
      httpResponse_->readDataOfLength(kMaxQueuedBodyBytes - queued);
  if (!data || data->empty()) return;
  writeBodyPiece(std::move(data),
                 httpResponse_->isDone() ? TagResponseDone : TagBodyPiece);
}

void HTTPConnection::socketDidWriteDataWithTag(
    const std::shared_ptr<QueueSocket>&, int64_t tag) {
  const auto dropOldestPiece = [this] {
    if (!responseDataSizes_.empty()) responseDataSizes_.pop_front();
  };
  switch (tag) {
    case TagResponseHead:
      return;
    case TagBodyPiece:
      dropOldestPiece();
      continueSendingStandardResponseBody();
      return;
    case TagRangePiece:
      dropOldestPiece();
      continueSendingSingleRangeResponseBody();
      return;
    case TagRangesPiece:
      dropOldestPiece();
      continueSendingMultiRangeResponseBody();
      return;
    case TagStreamPiece:
      dropOldestPiece();
      continueSendingOpenEndedBody();
      return;
    case TagResponseDone: {
      dropOldestPiece();
      if (httpResponse_ &&
          httpResponse_->offers(HTTPResponse::kConnectionDidClose)) {
        httpResponse_->connectionDidClose();
      }
      const bool close = shouldDie();
      finishResponse();
      if (close) {
        if (asyncSocket_) asyncSocket_->disconnect();
        return;
      }
      if (spareRequest_) {
        request_ = std::move(spareRequest_);
        request_->resetToEmptyRequest();
      } else {
        request_ =
            std::make_unique<HTTPMessage>(HTTPMessage::initEmptyRequest());
      }
      numHeaderLines_ = 0;
      sentResponseHeaders_ = false;
      startReadingRequest();
      return;
    }
    case TagResponseDoneClose:
      dropOldestPiece();
      if (httpResponse_ &&
          httpResponse_->offers(HTTPResponse::kConnectionDidClose)) {
        httpResponse_->connectionDidClose();
      }
      finishResponse();
      if (asyncSocket_) asyncSocket_->disconnect();
      return;
    default:
      return;
  }
}

bool HTTPConnection::shouldDie() const {
  if (!request_) return false;
  const std::string& version = request_->version();
  const std::optional<std::string_view> connection =
      request_->headerFieldView("Connection");
  if (version == "HTTP/1.1") {
    return connection && equalsIgnoringCase(*connection, "close");
  }
  if (version == "HTTP/1.0") {
    return !connection || !equalsIgnoringCase(*connection, "Keep-Alive");
  }
  return false;
}

// An HTTP/1.0 client reuses a connection only when the response says that
// it stays open; without the field it waits for the close, which comes only
// when the wait for the next head runs out. HTTP/1.1 keeps connections open
// unless told otherwise, so its responses need no field.
void HTTPConnection::announceKeepAlive(HTTPMessage& response) const {
  const bool openEnded = httpResponse_ &&
                         httpResponse_->offers(HTTPResponse::kIsOpenEnded) &&
                         httpResponse_->isOpenEnded();
  if (request_ && request_->version() == "HTTP/1.0" && !shouldDie() &&
      !openEnded) {
    response.setHeaderField("Connection", "keep-alive");
  }
}

void HTTPConnection::finishResponse() {
  if (request_) spareRequest_ = std::move(request_);
  if (httpResponse_) {
    std::shared_ptr<Bytes> buffer = httpResponse_->releaseReadBuffer();
    // A small buffer is kept for the next response; the large one of a
    // large file is not held by a connection that may sit idle.
    if (buffer && buffer->capacity() <= kKeptBodyBufferBytes) {
      spareBodyBuffer_ = std::move(buffer);
    }
    // A file response of ours that nobody else holds (an abort notice
    // would) serves the next file.
    if (httpResponse_.get() == fileResponse_ &&
        httpResponse_.use_count() == 1) {
      spareFileResponse_ =
          std::static_pointer_cast<HTTPFileResponse>(std::move(httpResponse_));
      spareFileResponse_->closeFile();
    }
  }
  fileResponse_ = nullptr;
  httpResponse_.reset();
  ranges_.clear();
  ranges_headers_.clear();
  ranges_boundry_.clear();
  isRangeResponse_ = false;
  representation_.reset();
  rangeRuledOut_ = false;
  compressionFailed_ = false;
}

void HTTPConnection::responseDidAbort(
    const std::shared_ptr<HTTPResponse>& sender) {
  connectionQueue_->async([self = shared_from_this(), sender] {
    if (sender == self->httpResponse_) {
      if (self->asyncSocket_) self->asyncSocket_->disconnectAfterWriting();
      return;
    }
    HTTPLogWarn("HTTPConnection[%p]: %s - Sender is not current httpResponse",
                self->identity(), "responseDidAbort:");
  });
}

// --- Response heads.

const std::string& HTTPConnection::dateAsString(
    std::chrono::system_clock::time_point date) {
  return httpDateString(date);
}

SharedBytes HTTPConnection::serializedHead(const HTTPMessage& head) {
  // The socket holds a head until it has been written, and lets go before
  // the write's notice; from then on the buffer serves the next head.
  if (!headBuffer_ || headBuffer_.use_count() > 1) {
    headBuffer_ = std::make_shared<Bytes>();
  }
  head.messageDataInto(*headBuffer_);
  return headBuffer_;
}

SharedBytes HTTPConnection::preprocessResponse(HTTPMessage& response) {
  response.setHeaderField("Date",
                          dateAsString(std::chrono::system_clock::now()));
  response.setHeaderField("Accept-Ranges", "bytes");
  response.setHeaderField("Access-Control-Allow-Origin", "*");
  announceKeepAlive(response);
  if (httpResponse_ && httpResponse_->offers(HTTPResponse::kHttpHeaders)) {
    for (const auto& [name, value] : httpResponse_->httpHeaders()) {
      response.setHeaderField(name, value);
    }
  }
  if (representation_) addRepresentationFields(response);
  if (!response.headerFieldView("Content-Type")) {
    std::optional<std::string_view> type = fileContextTypeView();
    if (type && !type->empty()) response.setHeaderField("Content-Type", *type);
  }
  return serializedHead(response);
}

SharedBytes HTTPConnection::preprocessErrorResponse(HTTPMessage& response) {
  response.setHeaderField("Date",
                          dateAsString(std::chrono::system_clock::now()));
  response.setHeaderField("Accept-Ranges", "bytes");
  if (httpResponse_ && httpResponse_->offers(HTTPResponse::kHttpHeaders)) {
    for (const auto& [name, value] : httpResponse_->httpHeaders()) {
      response.setHeaderField(name, value);
    }
  }
  return serializedHead(response);
}

void HTTPConnection::writeErrorResponse(int statusCode, bool closeAfter) {
  HTTPMessage& response = responseHead_;
  response.resetToResponse(statusCode, "HTTP/1.1");
  response.setHeaderField("Content-Length", "0");
  if (closeAfter) {
    response.setHeaderField("Connection", "close");
  } else {
    announceKeepAlive(response);
  }
  SharedBytes head = preprocessErrorResponse(response);
  if (!asyncSocket_) return;
  asyncSocket_->writeData(std::move(head), kWriteHeadTimeout,
                          closeAfter ? TagResponseDoneClose : TagResponseDone);
}

void HTTPConnection::handleVersionNotSupported(const std::string& version) {
  HTTPLogWarn("HTTP Server: Error 505 - Version Not Supported: %s (%s)",
              version.c_str(), loggableRequestURI().c_str());
  writeErrorResponse(505, false);
}

void HTTPConnection::handleInvalidRequest(const Bytes&) {
  HTTPLogWarn("HTTP Server: Error 400 - Bad Request (%s)",
              loggableRequestURI().c_str());
  writeErrorResponse(400, true);
}

void HTTPConnection::handleUnknownMethod(const std::string& method) {
  HTTPLogWarn("HTTP Server: Error 405 - Method Not Allowed: %s (%s)",
              method.c_str(), loggableRequestURI().c_str());
  writeErrorResponse(405, true);
}

void HTTPConnection::handleResourceNotFound() {
  writeErrorResponse(404, false);
}

// --- Document root mapping.

std::shared_ptr<HTTPResponse> HTTPConnection::httpResponseForMethod(
    const std::string&, const std::optional<std::string>& path) {
  struct stat attributes {};
  std::optional<std::string> filePath =
      filePathForURI(path, false, &attributes);
  if (!filePath) return nullptr;
  // The mapping has just read the attributes of most paths it returns.
  if (!exists(attributes)) attributes = attributesAt(*filePath);
  if (!exists(attributes) || isDirectory(attributes)) return nullptr;
  std::shared_ptr<HTTPFileResponse> response = std::move(spareFileResponse_);
  if (response) {
    response->reuseForFile(std::move(*filePath), attributes,
                           std::move(spareBodyBuffer_));
  } else {
    response = HTTPFileResponse::initWithFilePath(std::move(*filePath),
                                                  weak_from_this(), attributes,
                                                  std::move(spareBodyBuffer_));
  }
  fileResponse_ = response.get();
  return response;
}

std::optional<std::string> HTTPConnection::filePathForURI(
    const std::optional<std::string>& path) {
  return filePathForURI(path, false);
}

std::optional<std::string> HTTPConnection::filePathForURI(
    const std::optional<std::string>& path, bool allowDirectory) {
  struct stat ignored {};
  return filePathForURI(path, allowDirectory, &ignored);
}

std::optional<std::string> HTTPConnection::filePathForURI(
    const std::optional<std::string>& path, bool allowDirectory,
    struct stat* attributes) {
  *attributes = {};
  const std::optional<std::string>& root = config_->documentRoot();
  if (!root) {
    HTTPLogWarn("HTTPConnection[%p]: No configured document root", identity());
    return std::nullopt;
  }
  if (root->empty()) {
    HTTPLogWarn("HTTPConnection[%p]: Document root is invalid file path",
                identity());
    return std::nullopt;
  }
  if (!path) return std::nullopt;
  // The path as written, escapes decoded; a bad escape or a NUL names no
  // file. The current request's target was parsed with its head already.
  std::optional<URL> parsed;
  const URL* url = nullptr;
  if (request_ && request_->url() && *path == request_->requestTarget()) {
    url = request_->url();
  } else if ((parsed = URL::parse(*path))) {
    url = &*parsed;
  } else {
    return std::nullopt;
  }
  std::string decoded;
  const std::optional<std::string_view> decodedPath =
      url->decodedPathView(&decoded);
  if (!decodedPath) return std::nullopt;
  const std::string_view rel = *decodedPath;

  std::string full;
  if (rootIsStandardized_ && isPlainPath(rel)) {
    // Appended to a root that is standard already, such a path needs no
    // standardizing: the result is the two side by side.
    if (*root != "/") full = *root;
    full += rel;
  } else {
    full = base::standardizedPath(base::appendingPathComponent(*root, rel));
    if (rel == "/") full += "/";
  }
  // Inside the root: full begins with the root and a "/".
  const bool rootEndsInSlash = root->back() == '/';
  if (full.compare(0, root->size(), *root) != 0 ||
      (!rootEndsInSlash &&
       (full.size() <= root->size() || full[root->size()] != '/'))) {
    HTTPLogWarn("HTTPConnection[%p]: Request for file outside document root",
                identity());
    return std::nullopt;
  }
  if (allowDirectory) return full;
  const struct stat fullAttributes = attributesAt(full);
  if (!isDirectory(fullAttributes)) {
    *attributes = fullAttributes;
    return full;
  }
  for (const std::string& name : directoryIndexFileNames()) {
    std::string index = base::appendingPathComponent(full, name);
    const struct stat indexAttributes = attributesAt(index);
    if (exists(indexAttributes) && !isDirectory(indexAttributes)) {
      *attributes = indexAttributes;
      return index;
    }
  }
  return std::nullopt;
}

std::optional<std::string> HTTPConnection::fileContextType() {
  std::optional<std::string_view> type = fileContextTypeView();
  if (!type) return std::nullopt;
  return std::string(*type);
}

std::optional<std::string_view> HTTPConnection::fileContextTypeView() const {
  // requestURI without its copy.
  if (!request_ || !request_->url()) return std::nullopt;
  const std::string& uri = request_->requestTarget();
  if (uri.empty()) return std::nullopt;
  return mediaTypeForExtension(base::pathExtension(uri));
}
