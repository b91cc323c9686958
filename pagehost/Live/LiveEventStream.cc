#include "pagehost/Live/LiveEventStream.h"

#include "pagehost/Live/LivePreview.h"

namespace {

// How long a browser waits before it opens a stream again that closed (the
// server stopped for a folder switch, say), in milliseconds.
constexpr char kRetryField[] = "retry: 500\n";
// A comment line and the empty line that ends it, as an event would end.
constexpr char kComment[] = ":\n\n";

std::string eventFor(const std::string& state) {
  return "data: " + state + "\n\n";
}

}  // namespace

LiveEventStream::LiveEventStream(std::weak_ptr<HTTPConnection> connection,
                                 std::weak_ptr<LivePreview> preview,
                                 const std::string& state)
    : HTTPResponse(kHttpHeaders | kConnectionDidClose | kIsOpenEnded),
      connection_(std::move(connection)),
      preview_(std::move(preview)),
      waitingEvent_(kRetryField + eventFor(state)) {}

void LiveEventStream::sendState(const std::string& state) {
  if (closed_) return;
  waitingEvent_ = eventFor(state);
  tellConnection();
}

void LiveEventStream::sendComment() {
  if (closed_ || !waitingEvent_.empty() || waitingComment_) return;
  waitingComment_ = true;
  tellConnection();
}

void LiveEventStream::tellConnection() {
  if (std::shared_ptr<HTTPConnection> connection = connection_.lock()) {
    connection->responseHasAvailableData(shared_from_this());
  }
}

SharedBytes LiveEventStream::readDataOfLength(uint64_t length) {
  std::string text = waitingComment_ ? kComment : "";
  text += waitingEvent_;
  if (text.size() > length) return std::make_shared<Bytes>();
  waitingComment_ = false;
  waitingEvent_.clear();
  return std::make_shared<Bytes>(text.begin(), text.end());
}

LiveEventStream::Fields LiveEventStream::httpHeaders() {
  return {{"Content-Type", "text/event-stream; charset=utf-8"},
          {"Cache-Control", "no-store"}};
}

void LiveEventStream::connectionDidClose() {
  if (closed_) return;
  closed_ = true;
  if (std::shared_ptr<LivePreview> preview = preview_.lock()) {
    preview->streamDidClose(this);
  }
}
