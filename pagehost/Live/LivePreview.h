// LivePreview: the live preview pagehost serves beside the folder when the
// host asks for it (pagebook/HostProtocol.h, kLivePreviewVariable). Below
// kLivePreviewPath, which is never looked up in the folder, it answers:
//   kLivePreviewPath      a page that shows the book in a full-window frame
//                         and reloads the frame, at the page it shows,
//                         when the book changes; after a folder switch it
//                         opens the new folder's index;
//   kLiveEventsPath       the event stream (text/event-stream) the page
//                         listens to: one event when it opens and one per
//                         change, "data: FOLDER CHANGE", where FOLDER is a
//                         token of the folder served and CHANGE counts the
//                         changes seen in it; a comment line every 15 s
//                         keeps it open;
//   anything else below   404.
// Changes are learnt from a FolderWatch on the folder served: one event
// per burst of writes, about 100 ms after its last one.
//
// Event streams are connections of the server like any other, on its one
// connection queue: an event is handed to each stream's connection, which
// writes it on its own socket without waiting, so a slow or sleeping
// client delays nobody. A client that has gone is dropped by the write
// timeout (HTTPConnection::kStreamWriteTimeout), counted from the moment a
// piece (an event or the comment) is written and waits for it. Memory per
// stream is bounded whatever its client does: the connection under it costs
// what an idle keep-alive connection costs, and the stream itself keeps a
// few dozen bytes waiting at most (LiveEventStream). bench/live/run
// measures 200 open streams beside 200 idle keep-alive connections.
//
// Threads: the state lives on the server's connection queue. serveFolder,
// stop and numberOfStreams wait for it and are called off it (the main
// thread); responseForPath and streamDidClose are called on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Core/HTTPResponse.h"
#include "pagehost/Core/HTTPServer.h"
#include "pagehost/Live/FolderWatch.h"

class LiveEventStream;

class LivePreview : public std::enable_shared_from_this<LivePreview> {
 public:
  struct Timing {
    std::chrono::steady_clock::duration keepAlive = std::chrono::seconds(15);
    std::chrono::steady_clock::duration settle = FolderWatch::kSettleTime;
  };

  // A preview whose state lives on connectionQueue (the server's). It
  // watches nothing before serveFolder.
  static std::shared_ptr<LivePreview> create(
      std::shared_ptr<dispatch::SerialQueue> connectionQueue);
  static std::shared_ptr<LivePreview> create(
      std::shared_ptr<dispatch::SerialQueue> connectionQueue, Timing timing);
  ~LivePreview();
  LivePreview(const LivePreview&) = delete;
  LivePreview& operator=(const LivePreview&) = delete;

  // What the server turns accepted sockets into: connections that answer
  // below kLivePreviewPath from this preview and everything else from the
  // folder, as HTTPConnection does.
  HTTPServer::ConnectionClass connectionClass();

  // Follows the folder the server is about to serve: watches it, and when
  // it is not the folder served before, open streams are told the new
  // folder. Call before the server starts on it, so that no change after
  // the start is missed. Waits for the connection queue.
  void serveFolder(const std::string& folder);
  // Stops watching and keeping streams alive (the streams close with
  // their connections). Waits for the connection queue.
  void stop();
  // Event streams open now. Waits for the connection queue.
  size_t numberOfStreams();

  // --- On the connection queue.
  // The answer for path (decoded and standardized) below kLivePreviewPath,
  // or kLivePreviewPath without its final "/"; nullptr for a path that
  // names nothing there.
  std::shared_ptr<HTTPResponse> responseForPath(
      const std::string& path, const std::weak_ptr<HTTPConnection>& connection);
  // Whether path (decoded and standardized) is the live preview's.
  static bool isLivePath(const std::string& path);
  void streamDidClose(const LiveEventStream* stream);

 private:
  LivePreview(std::shared_ptr<dispatch::SerialQueue> connectionQueue,
              Timing timing);
  template <typename Result>
  Result onQueue(const std::function<Result()>& body);
  std::string state() const;
  std::string page() const;
  void folderChanged();
  void keepStreamsAlive();

  const std::shared_ptr<dispatch::SerialQueue> connectionQueue_;
  const Timing timing_;
  // Everything below on connectionQueue_.
  std::shared_ptr<FolderWatch> watch_;
  std::string folder_;
  std::string folderToken_;
  uint64_t changes_ = 0;
  std::unordered_map<const LiveEventStream*, std::weak_ptr<LiveEventStream>>
      streams_;
  // Runs while a stream is open.
  std::shared_ptr<dispatch::Timer> keepAliveTimer_;
};
