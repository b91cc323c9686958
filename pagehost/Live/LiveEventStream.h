// LiveEventStream: the open-ended body of one live preview event stream
// (text/event-stream). LivePreview hands it the preview's state, "FOLDER
// CHANGE" (a token of the folder served and the number of changes seen in
// it), once when it opens and once per change, and a comment line to keep
// the connection alive; the connection writes what it holds one piece at
// a time.
//
// Memory is bounded whatever the client does: what waits for a slow client
// is one state (a newer one replaces it, since a state tells all that the
// page needs) and one comment, a few dozen bytes, beside the one piece on
// the socket.
//
// Every operation runs on the connection queue.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Core/HTTPResponse.h"

class LivePreview;

class LiveEventStream : public HTTPResponse,
                        public std::enable_shared_from_this<LiveEventStream> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Starts with state as its first event. The preview is told when the
  // connection is done with the stream.
  LiveEventStream(std::weak_ptr<HTTPConnection> connection,
                  std::weak_ptr<LivePreview> preview, const std::string& state);

  // Queues state as the next event (replacing one not yet sent).
  void sendState(const std::string& state);
  // Queues a comment line, unless anything waits already.
  void sendComment();

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  // Everything waiting, empty when nothing does.
  SharedBytes readDataOfLength(uint64_t length) override;
  bool isDone() override { return false; }
  Fields httpHeaders() override;
  void connectionDidClose() override;
  bool isOpenEnded() override { return true; }

 private:
  void tellConnection();

  const std::weak_ptr<HTTPConnection> connection_;
  const std::weak_ptr<LivePreview> preview_;
  std::string waitingEvent_;
  bool waitingComment_ = false;
  bool closed_ = false;
};
