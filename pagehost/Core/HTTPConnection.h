// HTTPConnection: serves one client socket for its whole life, one request
// after another: reads a request head line by line, answers it from the
// document root (whole files, single byte ranges, multipart byte ranges,
// or an error response), then reads the next head or closes.
// Made by HTTPServer for each accepted socket; owned by the server's
// registry until it dies.
//
// Limits: each head line must end within 30 seconds and 8190 bytes (CR LF
// included), a head holds at most 100 lines, and at most 512 KiB of body
// data wait on the socket at any time, so a large file is read only as fast
// as the client takes it. Responses carry "Date", "Accept-Ranges: bytes"
// and, when successful, "Access-Control-Allow-Origin: *" and the media type
// of the URI's extension. Errors: 400 and 405 close the connection; 404 and
// 505 keep it open when the request allows (HTTP/1.1 without
// "Connection: close", HTTP/1.0 with "Connection: Keep-Alive").
//
// When the configuration has a CompressedVariantCache (the server's
// caching is on), file responses also carry "ETag", "Last-Modified" and
// "Cache-Control: no-cache", conditional requests get 304 or 412, and text
// goes out compressed where the request accepts it
// (HTTPConnection_caching.cc); a variant not yet kept is made on the
// cache's worker while the connection waits, so no other connection does.
//
// Threads: every step runs on the connection queue of the configuration
// (shared by all connections of a server), socket notices included. start,
// stop and responseDidAbort may be called from any thread; they only
// enqueue. When a connection ends it posts "HTTPConnectionDidDie" with
// itself (an HTTPConnection*) as object.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/SerialQueue.h"
#include "pagehost/Core/ByteRange.h"
#include "pagehost/Core/ContentCoding.h"
#include "pagehost/Core/FileValidator.h"
#include "pagehost/Core/HTTPConfig.h"
#include "pagehost/Core/HTTPMessage.h"
#include "pagehost/Core/HTTPResponse.h"
#include "pagehost/Socket/QueueSocket.h"

class HTTPFileResponse;

// Posted when a connection has ended; object: the HTTPConnection*.
inline constexpr char kHTTPConnectionDidDieNotification[] =
    "HTTPConnectionDidDie";

class HTTPConnection : public QueueSocketDelegate,
                       public std::enable_shared_from_this<HTTPConnection> {
 public:
  // Socket read and write tags.
  static constexpr int64_t TagHeaderLine = 10;
  static constexpr int64_t TagResponseHead = 21;
  static constexpr int64_t TagBodyPiece = 22;
  static constexpr int64_t TagRangePiece = 40;
  static constexpr int64_t TagRangesPiece = 50;
  static constexpr int64_t TagResponseDone = 90;
  static constexpr int64_t TagResponseDoneClose = 91;
  // An open-ended body (HTTPResponse::kIsOpenEnded): its pieces, and the
  // read that learns that its client has closed.
  static constexpr int64_t TagStreamPiece = 60;
  static constexpr int64_t TagStreamInput = 61;

  static constexpr double kReadTimeout = 30;
  static constexpr double kWriteHeadTimeout = 30;
  static constexpr double kNoTimeout = -1;
  static constexpr uint64_t kMaxHeaderLineLength = 8190;
  static constexpr int32_t kMaxHeaderLines = 100;
  // The cap on body data queued on the socket, and the largest file read.
  static constexpr uint64_t kMaxQueuedBodyBytes = 524288;
  // How long a piece of an open-ended body may wait for the client, on the
  // socket or unacknowledged in the system: a client that has gone away
  // without a word is dropped after it.
  static constexpr double kStreamWriteTimeout = 30;

  // Takes over asyncSocket (an accepted, connected socket): this connection
  // becomes its delegate on the configuration's queue (or on a queue of its
  // own, labelled "HTTPConnection", when the configuration has none).
  // Nothing is read before start.
  static std::shared_ptr<HTTPConnection> initWithAsyncSocket(
      std::shared_ptr<QueueSocket> asyncSocket,
      std::shared_ptr<const HTTPConfig> configuration);
  ~HTTPConnection() override;

  // Begins serving; only the first call counts. Returns at once.
  void start();
  // Closes the socket (asynchronously, on the connection queue); the
  // connection then dies as for any other end.
  void stop();

  // The current request's target as received, or nullopt without a request
  // or when the target forms no URL. Call on the connection queue.
  std::optional<std::string> requestURI() const;
  // The request being read or answered, or null between requests. Call on
  // the connection queue; valid until the connection's next step.
  const HTTPMessage* request() const { return request_.get(); }

  // --- Decisions a subclass may change. The defaults serve files for GET
  // and HEAD and nothing else.
  virtual bool supportsMethod(const std::string& method,
                              const std::optional<std::string>& path);
  virtual bool expectsRequestBodyFromMethod(
      const std::string& method, const std::optional<std::string>& path);
  virtual bool isSecureServer();
  virtual void prepareForBodyWithSize(uint64_t contentLength);
  virtual void processBodyData(const Bytes& postDataChunk);
  virtual void finishBody();
  // Whether the request must pass the access gate first: true exactly when
  // the configuration has one (a private preview) and the peer is not one
  // of this machine's loopback addresses, whatever the path.
  virtual bool isPasswordProtected(const std::optional<std::string>& path);
  // No request is ever upgraded: null for every URI.
  virtual std::shared_ptr<void> webSocketForURI(
      const std::optional<std::string>& path);
  virtual std::shared_ptr<HTTPResponse> httpResponseForMethod(
      const std::string& method, const std::optional<std::string>& path);
  virtual std::vector<std::string> directoryIndexFileNames();

  // --- Document root mapping.
  // The file a URI names under the document root, or nullopt (after a
  // warning where the request leaves the root or there is no usable root).
  // A directory gives its first index file that exists, unless
  // allowDirectory, which gives the directory itself.
  std::optional<std::string> filePathForURI(
      const std::optional<std::string>& path, bool allowDirectory);
  std::optional<std::string> filePathForURI(
      const std::optional<std::string>& path);
  // The same, also filling *attributes (stat, links followed) of the
  // returned path when it was read on the way; attributes->st_mode stays
  // 0 otherwise.
  std::optional<std::string> filePathForURI(
      const std::optional<std::string>& path, bool allowDirectory,
      struct stat* attributes);
  // The media type for the current request's URI, or nullopt.
  std::optional<std::string> fileContextType();

  // Whether request asks to be upgraded to a WebSocket.
  static bool isWebSocketRequest(const HTTPMessage& request);

  // Called by a response that cannot go on; from any thread. If it is still
  // the current response, the socket closes once its queued writes are out.
  void responseDidAbort(const std::shared_ptr<HTTPResponse>& sender);
  // Called by an open-ended response that has more bytes ready; from any
  // thread (inline on the connection queue). Nothing when it is not the
  // current response.
  void responseHasAvailableData(const std::shared_ptr<HTTPResponse>& sender);

  // --- Error responses (each written in one write).
  virtual void handleVersionNotSupported(const std::string& version);
  virtual void handleInvalidRequest(const Bytes& data);
  virtual void handleUnknownMethod(const std::string& method);
  virtual void handleResourceNotFound();

  // --- Socket notices.
  void socketDidReadData(const std::shared_ptr<QueueSocket>& sock, Bytes data,
                         int64_t tag) override;
  void socketDidWriteDataWithTag(const std::shared_ptr<QueueSocket>& sock,
                                 int64_t tag) override;
  void socketDidDisconnect(
      const std::shared_ptr<QueueSocket>& sock,
      const std::optional<base::ErrorValue>& error) override;

 protected:
  HTTPConnection(std::shared_ptr<QueueSocket> asyncSocket,
                 std::shared_ptr<const HTTPConfig> configuration);
  // The second half of construction, once a shared_ptr owns this
  // connection: makes it the socket's delegate. Factories of subclasses
  // call it too.
  void attachToSocket();

 private:
  // Request reading.
  void startConnection();
  void startReadingRequest();
  void processHeaderLine(const Bytes& line);
  void processCompleteHead();
  // Checks "Transfer-Encoding" and "Content-Length" against whether a body
  // is expected and sets requestContentLength_. Returns the warning that
  // refuses the request, or null.
  const char* checkRequestBodyFields(bool expectsBody);
  // Response sending.
  void replyToHTTPRequest();
  void sendResponseHeadersAndBody();
  void startStandardResponseBody();
  void continueSendingStandardResponseBody();
  // An open-ended body: one piece on the socket at a time, so that what
  // waits for a slow client is the response's to bound.
  void sendOpenEndedResponse();
  void continueSendingOpenEndedBody();
  void finishResponse();
  bool shouldDie() const;
  // Adds "Connection: keep-alive" where an HTTP/1.0 connection stays open
  // (never after an open-ended body).
  void announceKeepAlive(HTTPMessage& response) const;
  void die();
  SharedBytes preprocessResponse(HTTPMessage& response);
  SharedBytes preprocessErrorResponse(HTTPMessage& response);
  // The serialized head, in headBuffer_ when the socket has let go of it.
  SharedBytes serializedHead(const HTTPMessage& head);
  // The media type of the request's URI, as fileContextType, without a
  // copy.
  std::optional<std::string_view> fileContextTypeView() const;
  uint64_t writeQueueSize() const;
  // Valid until the next call on the same thread.
  static const std::string& dateAsString(
      std::chrono::system_clock::time_point date);
  void writeErrorResponse(int statusCode, bool closeAfter);
  // Writes one piece of body data, counting it against the cap.
  void writeBodyPiece(SharedBytes piece, int64_t tag);
  // The private preview's gate (HTTPConnection_access.cc). True when the
  // request may be answered; otherwise the gate's redirect or refusal has
  // been written.
  bool admitWithAccessKey();
  void writeAccessRedirect(const std::string& location);
  void writeAccessRefusal();
  // requestURI for a log line: "(null)" without one, and without its query
  // and fragment in a private preview (they may hold the key).
  std::string loggableRequestURI() const;
  // Validators and compression (HTTPConnection_caching.cc). Answers a
  // file request of a server with caching on when its preconditions decide
  // it (304, 412) or its body is a compressed variant (now, or once the
  // cache has made it); false when the file goes out as it is, with the
  // fields of representation_.
  bool answerWithValidators();
  void variantReady(const std::shared_ptr<HTTPResponse>& waiting,
                    SharedBytes variant);
  void writeNotModified();
  void addRepresentationFields(HTTPMessage& response) const;
  // Byte ranges (HTTPConnection_ranges.cc).
  bool parseRangeRequest(const std::string& rangeHeader,
                         uint64_t contentLength);
  HTTPMessage newUniRangeResponse(uint64_t contentLength);
  HTTPMessage newMultiRangeResponse(uint64_t contentLength);
  void startSingleRangeResponseBody();
  void startMultiRangeResponseBody();
  void continueSendingSingleRangeResponseBody();
  void continueSendingMultiRangeResponseBody();

  // The connection as a printable identity: "HTTPConnection[0x...]".
  const void* identity() const { return this; }

  // Everything below is touched on connectionQueue_ only.
  std::shared_ptr<dispatch::SerialQueue> connectionQueue_;
  std::shared_ptr<QueueSocket> asyncSocket_;  // Null once it has closed.
  std::shared_ptr<const HTTPConfig> config_;
  // The configuration's document root is standard already (no "." or ".."
  // components, no doubled or trailing slash): most request paths are then
  // appended to it as they are.
  bool rootIsStandardized_ = false;
  bool started_ = false;
  std::unique_ptr<HTTPMessage> request_;
  int32_t numHeaderLines_ = 0;
  uint64_t requestContentLength_ = 0;
  uint64_t requestContentLengthReceived_ = 0;
  std::shared_ptr<HTTPResponse> httpResponse_;
  bool sentResponseHeaders_ = false;
  // Sizes of body pieces handed to the socket and not yet written, oldest
  // first.
  std::deque<uint64_t> responseDataSizes_;
  // Byte ranges of the current request, sorted; the part being sent; the
  // part headers and the boundary of a multipart body.
  std::vector<ByteRange> ranges_;
  int32_t rangeIndex_ = 0;
  std::vector<SharedBytes> ranges_headers_;
  std::string ranges_boundry_;
  bool isRangeResponse_ = false;
  // What the current file goes out as, when the server gives validators:
  // the file's validator and the coding (its "ETag"), whether
  // "Last-Modified" can be relied on, and whether it varies with
  // "Accept-Encoding".
  struct Representation {
    FileValidator validator;
    ContentCoding coding = ContentCoding::kIdentity;
    bool dated = false;
    bool varies = false;
  };
  std::optional<Representation> representation_;
  // "If-Range" named another version: the "Range" is not honoured.
  bool rangeRuledOut_ = false;
  // The variant could not be made: the file goes out as it is.
  bool compressionFailed_ = false;
  // Memory kept warm from one request to the next: a request finished
  // with (finishResponse drops it here and the next request reuses it), the
  // response head, the buffer the last head was serialized into, and the
  // read buffer of the last file response.
  std::unique_ptr<HTTPMessage> spareRequest_;
  Bytes lineBuffer_;  // The last head line read, memory for the next.
  HTTPMessage responseHead_;
  std::shared_ptr<Bytes> headBuffer_;
  std::shared_ptr<Bytes> spareBodyBuffer_;
  // The file response made by httpResponseForMethod for the current
  // request (compared with httpResponse_, never called through), and a
  // finished one kept to serve the next file.
  const HTTPFileResponse* fileResponse_ = nullptr;
  std::shared_ptr<HTTPFileResponse> spareFileResponse_;
};
