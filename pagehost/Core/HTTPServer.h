// HTTPServer: the listening side of pagehost's HTTP server. Owns one
// listening QueueSocket, turns every accepted socket into an HTTPConnection
// (kept in a registry until it dies), advertises the service by DNS-SD
// while it runs, and posts "KXLocalPort" with the port it listens on after
// every successful start.
//
// Queues: "HTTPServer" serializes every property, start, stop and accept
// notice; "HTTPConnection" is the one queue all connections of this server
// run on. Getters, start, stop, isRunning, listeningPort and publishedName
// wait for the server queue and must not be called from a task that the
// server queue itself waits for, nor from an observer of "KXLocalPort"
// (posted on the server queue inside start). Setters and
// republishAdvertisement only enqueue, so a setter followed by start
// applies before the start. The registry is guarded by connectionsLock.
//
// Ownership: whoever creates the server owns it. The server owns its
// queues, its listening socket, its advertisement and, through the
// registry, the live connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dispatch/SerialQueue.h"
#include "pagehost/Core/DNSSDService.h"
#include "pagehost/Core/HTTPConfig.h"
#include "pagehost/Core/HTTPConnection.h"
#include "pagehost/Socket/QueueSocket.h"
#include "pagehost/Support/NotificationCenter.h"

// Posted inside every successful start; object: the port as a uint16_t.
inline constexpr char kLocalPortNotification[] = "KXLocalPort";
// Never posted in this server; observed for completeness.
inline constexpr char kWebSocketDidDieNotification[] = "WebSocketDidDie";

class HTTPServer : public QueueSocketDelegate,
                   public std::enable_shared_from_this<HTTPServer> {
 public:
  // What an accepted socket is turned into.
  using ConnectionClass = std::function<std::shared_ptr<HTTPConnection>(
      std::shared_ptr<QueueSocket>, std::shared_ptr<const HTTPConfig>)>;
  using TXTRecord = std::map<std::string, Bytes>;

  // A stopped server: no document root, every interface, port 0 (the
  // system chooses), domain "local.", no service type (nothing advertised),
  // empty name (the machine's), no TXT record.
  static std::shared_ptr<HTTPServer> create();
  ~HTTPServer() override;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // --- Properties: getters wait, setters enqueue.
  std::optional<std::string> documentRoot();
  void setDocumentRoot(std::optional<std::string> value);
  ConnectionClass connectionClass();
  void setConnectionClass(ConnectionClass value);
  // Where to listen (QueueSocket::acceptOnInterface syntax); nullopt means
  // every interface.
  std::optional<std::string> interface();
  void setInterface(std::optional<std::string> value);
  uint16_t port();
  void setPort(uint16_t value);
  std::string domain();
  void setDomain(std::string value);
  std::string name();
  void setName(std::string value);
  std::optional<std::string> type();
  void setType(std::optional<std::string> value);
  std::optional<TXTRecord> TXTRecordDictionary();
  void setTXTRecordDictionary(std::optional<TXTRecord> value);
  // Whether file responses carry validators and text goes out compressed
  // (pagebook/HostProtocol.h, kCachingVariable); off by default. Applies
  // to connections accepted afterwards. The compressed variants are kept
  // in one CompressedVariantCache for as long as it stays on.
  bool caching();
  void setCaching(bool value);
  // The cache of compressed variants while caching is on, else null.
  std::shared_ptr<CompressedVariantCache> variantCache();
  // The gate of a private preview (pagebook/HostProtocol.h,
  // kPrivatePreviewVariable), or null (the default) for a preview open to
  // every peer. Applies to connections accepted afterwards; kept across
  // stop and start.
  std::shared_ptr<const AccessGate> accessGate();
  void setAccessGate(std::shared_ptr<const AccessGate> value);

  // Starts listening, advertises, posts "KXLocalPort". Returns false with
  // *errPtr set to the socket's error (when errPtr is not null) and changes
  // nothing when the socket cannot listen, for instance on a running
  // server. With port 0 a clash on the IPv6 side of the port the system
  // gave IPv4 is retried with another port; where the machine has no IPv6,
  // the server listens on IPv4 alone.
  bool start(base::ErrorValue* errPtr);
  // Withdraws the advertisement, stops listening and, unless
  // keepExistingConnections, closes every connection (asynchronously).
  // Sockets accepted before the listener closed whose notices still wait
  // on the server queue are closed, not served.
  void stop(bool keepExistingConnections);
  void stop() { stop(false); }

  bool isRunning();
  // The bound port while running, else 0.
  uint16_t listeningPort();
  // Registered connections, read under connectionsLock on any thread.
  size_t numberOfHTTPConnections();
  // The name the advertisement is registered under, or nullopt.
  std::optional<std::string> publishedName();
  void republishAdvertisement();

  // The one queue all connections of this server run on. Never changes;
  // does not wait.
  const std::shared_ptr<dispatch::SerialQueue>& connectionQueue() const {
    return connectionQueue_;
  }

  // A new configuration from the current document root.
  // Requires: called on the server queue.
  std::shared_ptr<const HTTPConfig> config();

  // --- Notices.
  void socketDidAcceptNewSocket(
      const std::shared_ptr<QueueSocket>& sock,
      std::shared_ptr<QueueSocket> newSocket) override;
  void connectionDidDie(const Notification& notification);
  void webSocketDidDie(const Notification& notification);

 private:
  HTTPServer();
  void observeNotifications();
  template <typename Result>
  Result onServerQueue(const std::function<Result()>& body);
  void onServerQueueAsync(dispatch::Task body);

  bool listen(base::ErrorValue* error);
  void publishAdvertisement();
  void unpublishAdvertisement();

  const std::shared_ptr<dispatch::SerialQueue> serverQueue_;
  const std::shared_ptr<dispatch::SerialQueue> connectionQueue_;
  std::shared_ptr<QueueSocket> asyncSocket_;

  // Touched on serverQueue_ only.
  std::optional<std::string> documentRoot_;
  ConnectionClass connectionClass_;
  std::optional<std::string> interface_;
  uint16_t port_ = 0;
  std::string domain_ = "local.";
  std::optional<std::string> type_;
  std::string name_;
  std::optional<TXTRecord> txtRecordDictionary_;
  std::shared_ptr<CompressedVariantCache> variantCache_;  // Null: off.
  std::shared_ptr<const AccessGate> accessGate_;          // Null: open.
  // Made, used and destroyed inside DNSSDService::performAdvertisementBlock.
  std::unique_ptr<DNSSDService> netService_;
  bool isRunning_ = false;

  std::mutex connectionsLock_;
  std::unordered_map<const HTTPConnection*, std::shared_ptr<HTTPConnection>>
      connections_;
  std::mutex webSocketsLock_;
  std::unordered_map<const void*, std::shared_ptr<void>> webSockets_;

  NotificationCenter::Registration connectionDidDieObserver_;
  NotificationCenter::Registration webSocketDidDieObserver_;
};
