/*
 * Runs the listening side of the HTTP server: every property, start, stop and accept notice is
 * serialized on the server queue, with getters waiting through onServerQueue and setters enqueued
 * through onServerQueueAsync. An accepted socket becomes a connection through connectionClass_,
 * built with a fresh HTTPConfig snapshot and held in connections_ until its death notice removes
 * it. start binds the socket, then publishes the DNS-SD advertisement and posts the bound port.
 * stop withdraws the advertisement before disconnecting the listener. All advertisement work goes
 * through DNSSDService::performAdvertisementBlock.
 */
#include "pagehost/Core/HTTPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <any>
#include <cerrno>
#include <utility>

#include "pagehost/Core/CompressedVariantCache.h"

namespace {

// The listening socket's delegate takes only the accept notice; QueueSocket does not deliver any
// other notice to this server.
constexpr uint32_t kOffered = QueueSocketDelegate::kSocketDidAcceptNewSocket;

// How often a start on port 0 tries again when the port the system gave
// the IPv4 socket is taken on the IPv6 side.
constexpr int kPortClashRetries = 16;

bool isPOSIXError(const base::ErrorValue& error, int errnum) {
  return error.domain == base::kPOSIXErrorDomain && error.code == errnum;
}

// What listening on an IPv6 address fails with where the machine has no
// IPv6 (a kernel without it, or an interface without an IPv6 address).
bool meansNoIPv6(const base::ErrorValue& error) {
  // Any one of these three errors counts as "no IPv6" and leads listen to a second try on IPv4
  // alone.
  return isPOSIXError(error, EAFNOSUPPORT) ||
         isPOSIXError(error, EPROTONOSUPPORT) ||
         isPOSIXError(error, EADDRNOTAVAIL);
}

}  // namespace

// By default each accepted socket becomes a plain HTTPConnection; setConnectionClass can swap in
// another factory.
HTTPServer::HTTPServer()
    : QueueSocketDelegate(kOffered),
      serverQueue_(dispatch::SerialQueue::create("HTTPServer")),
      connectionQueue_(dispatch::SerialQueue::create("HTTPConnection")),
      connectionClass_(&HTTPConnection::initWithAsyncSocket) {}

std::shared_ptr<HTTPServer> HTTPServer::create() {
  // The constructor is private, so make_shared cannot reach it; the shared_ptr must exist before
  // observeNotifications, because weak_from_this is empty until then.
  std::shared_ptr<HTTPServer> server(new HTTPServer());
  server->asyncSocket_ = QueueSocket::create(server, server->serverQueue_);
  server->observeNotifications();
  return server;
}

void HTTPServer::observeNotifications() {
  // The observers hold only a weak pointer, so a registration never keeps the server alive, and a
  // notice that arrives after the server is gone is dropped by the failed lock.
  std::weak_ptr<HTTPServer> weak = weak_from_this();
  NotificationCenter& center = NotificationCenter::defaultCenter();
  connectionDidDieObserver_ = center.observe(
      kHTTPConnectionDidDieNotification, [weak](const Notification& notice) {
        if (std::shared_ptr<HTTPServer> self = weak.lock()) {
          self->connectionDidDie(notice);
        }
      });
  webSocketDidDieObserver_ = center.observe(
      kWebSocketDidDieNotification, [weak](const Notification& notice) {
        if (std::shared_ptr<HTTPServer> self = weak.lock()) {
          self->webSocketDidDie(notice);
        }
      });
}

HTTPServer::~HTTPServer() {
  // The registrations are dropped first so that no death notice runs while the rest of the
  // teardown goes on.
  connectionDidDieObserver_.reset();
  webSocketDidDieObserver_.reset();
  stop();
  // Clearing the delegate on the socket's own queue means that no later socket notice can reach
  // this object once it is destroyed.
  asyncSocket_->synchronouslySetDelegate(std::weak_ptr<QueueSocketDelegate>(),
                                         nullptr);
}

template <typename Result>
Result HTTPServer::onServerQueue(const std::function<Result()>& body) {
  // Running inline when already on the server queue avoids a sync onto the queue that is running
  // it, which would never return.
  if (serverQueue_->isCurrent()) return body();
  if constexpr (std::is_void_v<Result>) {
    serverQueue_->sync(body);
  } else {
    // An optional lets Result be a type without a default constructor; sync returns only after the
    // body has run, so it is engaged when read.
    std::optional<Result> result;
    serverQueue_->sync([&] { result = body(); });
    return std::move(*result);
  }
}

void HTTPServer::onServerQueueAsync(dispatch::Task body) {
  // The captured shared_ptr keeps the server alive until the queued setter runs, so the setters
  // can capture a plain this.
  serverQueue_->async([self = shared_from_this(),
                       body = std::move(body)]() mutable { body(); });
}

// --- Properties.

std::optional<std::string> HTTPServer::documentRoot() {
  return onServerQueue<std::optional<std::string>>(
      [this] { return documentRoot_; });
}
void HTTPServer::setDocumentRoot(std::optional<std::string> value) {
  onServerQueueAsync(
      [this, value = std::move(value)] { documentRoot_ = value; });
}

HTTPServer::ConnectionClass HTTPServer::connectionClass() {
  return onServerQueue<ConnectionClass>([this] { return connectionClass_; });
}
void HTTPServer::setConnectionClass(ConnectionClass value) {
  onServerQueueAsync(
      [this, value = std::move(value)] { connectionClass_ = value; });
}

std::optional<std::string> HTTPServer::interface() {
  return onServerQueue<std::optional<std::string>>(
      [this] { return interface_; });
}
void HTTPServer::setInterface(std::optional<std::string> value) {
  onServerQueueAsync([this, value = std::move(value)] { interface_ = value; });
}

uint16_t HTTPServer::port() {
  return onServerQueue<uint16_t>([this] { return port_; });
}
void HTTPServer::setPort(uint16_t value) {
  onServerQueueAsync([this, value] { port_ = value; });
}

std::string HTTPServer::domain() {
  return onServerQueue<std::string>([this] { return domain_; });
}
void HTTPServer::setDomain(std::string value) {
  onServerQueueAsync([this, value = std::move(value)] { domain_ = value; });
}

std::string HTTPServer::name() {
  return onServerQueue<std::string>([this] { return name_; });
}
void HTTPServer::setName(std::string value) {
  onServerQueueAsync([this, value = std::move(value)] { name_ = value; });
}

std::optional<std::string> HTTPServer::type() {
  return onServerQueue<std::optional<std::string>>([this] { return type_; });
}
void HTTPServer::setType(std::optional<std::string> value) {
  onServerQueueAsync([this, value = std::move(value)] { type_ = value; });
}

std::optional<HTTPServer::TXTRecord> HTTPServer::TXTRecordDictionary() {
  return onServerQueue<std::optional<TXTRecord>>(
      [this] { return txtRecordDictionary_; });
}
void HTTPServer::setTXTRecordDictionary(std::optional<TXTRecord> value) {
  onServerQueueAsync([this, value = std::move(value)] {
    txtRecordDictionary_ = value;
    // The live advertisement is updated only while one is published; otherwise the value is just
    // stored for the next publish.
    if (!netService_) return;
    std::optional<Bytes> data;
    // A nullopt dictionary passes nullopt on to setTXTRecordData.
    if (value) data = DNSSDService::dataFromTXTRecordDictionary(*value);
    DNSSDService::performAdvertisementBlock(
        [&] { netService_->setTXTRecordData(data); });
  });
}

bool HTTPServer::caching() {
  return onServerQueue<bool>([this] { return variantCache_ != nullptr; });
}
std::shared_ptr<CompressedVariantCache> HTTPServer::variantCache() {
  return onServerQueue<std::shared_ptr<CompressedVariantCache>>(
      [this] { return variantCache_; });
}
void HTTPServer::setCaching(bool value) {
  onServerQueueAsync([this, value] {
    if (!value) {
      variantCache_.reset();
    } else if (!variantCache_) {
      variantCache_ = CompressedVariantCache::create();
    }
  });
}

std::shared_ptr<const AccessGate> HTTPServer::accessGate() {
  return onServerQueue<std::shared_ptr<const AccessGate>>(
      [this] { return accessGate_; });
}
void HTTPServer::setAccessGate(std::shared_ptr<const AccessGate> value) {
  onServerQueueAsync([this, value = std::move(value)] { accessGate_ = value; });
}

// --- Starting and stopping.

bool HTTPServer::start(base::ErrorValue* errPtr) {
  return onServerQueue<bool>([this, errPtr] {
    base::ErrorValue error;
    if (!listen(&error)) {
      if (errPtr != nullptr) *errPtr = std::move(error);
      return false;
    }
    isRunning_ = true;
    // The port is read from the socket rather than port_, so with port 0 this is the port the
    // system chose, for example 54321 rather than 0.
    const uint16_t boundPort = asyncSocket_->localPort();
    publishAdvertisement();
    NotificationCenter::defaultCenter().post(kLocalPortNotification,
                                             std::any(boundPort));
    return true;
  });
}

bool HTTPServer::listen(base::ErrorValue* error) {
  // The first attempt; any failure from it leaves *error set for the checks below.
  bool listening = asyncSocket_->acceptOnInterface(interface_, port_, error);
  // Only a system-chosen port is retried, and only on EADDRINUSE. With kPortClashRetries at 16
  // that is at most 17 attempts, each letting the system pick a new port.
  for (int retry = 0;
       !listening && port_ == 0 && isPOSIXError(*error, EADDRINUSE) &&
       retry < kPortClashRetries;
       ++retry) {
    listening = asyncSocket_->acceptOnInterface(interface_, port_, error);
  }
  if (!listening && meansNoIPv6(*error)) {
    // The setters reach the socket queue before and after the wait.
    asyncSocket_->setIPv6Enabled(false);
    base::ErrorValue ipv4Error;
    // The IPv4-only attempt writes into its own error, so if it also fails, the caller still gets
    // the IPv6 error from the attempts before.
    listening = asyncSocket_->acceptOnInterface(interface_, port_, &ipv4Error);
    asyncSocket_->setIPv6Enabled(true);
  }
  return listening;
}

void HTTPServer::stop(bool keepExistingConnections) {
  onServerQueue<void>([this, keepExistingConnections] {
    unpublishAdvertisement();
    asyncSocket_->disconnect();
    isRunning_ = false;
    if (keepExistingConnections) return;

    // Released after the locks: a connection may end here.
    std::unordered_map<const HTTPConnection*, std::shared_ptr<HTTPConnection>>
        closing;
    {
      std::lock_guard lock(connectionsLock_);
      // Each connection is stopped while it is still registered; a death notice that follows finds
      // no entry in the emptied map and does nothing.
      for (auto& [key, connection] : connections_) connection->stop();
      closing.swap(connections_);
    }
    std::unordered_map<const void*, std::shared_ptr<void>> closingWebSockets;
    {
      std::lock_guard lock(webSocketsLock_);
      // Web sockets are dropped the same way, through a local map that is released once the lock
      // is gone.
      closingWebSockets.swap(webSockets_);
    }
  });
}

bool HTTPServer::isRunning() {
  return onServerQueue<bool>([this] { return isRunning_; });
}

uint16_t HTTPServer::listeningPort() {
  // A stopped server reports 0, whatever port the socket last had.
  return onServerQueue<uint16_t>(
      [this] { return isRunning_ ? asyncSocket_->localPort() : uint16_t{0}; });
}

size_t HTTPServer::numberOfHTTPConnections() {
  // Only the lock guards this read, so it does not wait for the server queue.
  std::lock_guard lock(connectionsLock_);
  return connections_.size();
}

std::shared_ptr<const HTTPConfig> HTTPServer::config() {
  // Each call builds a new configuration from the current document root, cache and gate, so later
  // property changes reach only connections accepted after them.
  return HTTPConfig::initWithServer(weak_from_this(), documentRoot_,
                                    connectionQueue_, variantCache_,
                                    accessGate_);
}

// --- Connections.

void HTTPServer::socketDidAcceptNewSocket(
    const std::shared_ptr<QueueSocket>& sock,
    std::shared_ptr<QueueSocket> newSocket) {
  // Accepted before a stop closed the listener: the new socket closes as
  // it goes out of scope.
  if (!isRunning_ || sock != asyncSocket_) return;
  std::shared_ptr<HTTPConnection> connection =
      connectionClass_(std::move(newSocket), config());
  // A factory that returns null leaves the new socket unowned, and it closes when it goes out of
  // scope.
  if (!connection) return;
  {
    std::lock_guard lock(connectionsLock_);
    connections_.emplace(connection.get(), connection);
  }
  // start is called after the lock is released.
  connection->start();
}

void HTTPServer::connectionDidDie(const Notification& notification) {
  // Only a notice whose object holds exactly an HTTPConnection* is handled; a notice with any
  // other object is ignored.
  HTTPConnection* const* sender =
      std::any_cast<HTTPConnection*>(&notification.object);
  if (sender == nullptr) return;
  std::shared_ptr<HTTPConnection> dropped;  // Released after the lock.
  std::lock_guard lock(connectionsLock_);
  auto found = connections_.find(*sender);
  if (found == connections_.end()) return;
  dropped = std::move(found->second);
  connections_.erase(found);
}

void HTTPServer::webSocketDidDie(const Notification& notification) {
  // The object must hold a const void* exactly; a notice carrying any other pointer type is
  // ignored.
  const void* const* sender = std::any_cast<const void*>(&notification.object);
  if (sender == nullptr) return;
  // Declared before the guard, so the web socket is destroyed after the lock is released.
  std::shared_ptr<void> dropped;
  std::lock_guard lock(webSocketsLock_);
  auto found = webSockets_.find(*sender);
  if (found == webSockets_.end()) return;
  dropped = std::move(found->second);
  webSockets_.erase(found);
}

// --- Advertisement.

void HTTPServer::publishAdvertisement() {
  // Without a service type nothing is advertised, and netService_ stays null.
  if (!type_) return;
  auto service = std::make_unique<DNSSDService>(domain_, *type_, name_,
                                                asyncSocket_->localPort());
  std::optional<Bytes> txt;
  if (txtRecordDictionary_) {
    txt = DNSSDService::dataFromTXTRecordDictionary(*txtRecordDictionary_);
  }
  // The advertisement thread is started before the first block that needs it.
  DNSSDService::startAdvertisementThreadIfNeeded();
  DNSSDService::performAdvertisementBlock([&] {
    service->setTXTRecordData(txt);
    service->publish();
  });
  netService_ = std::move(service);
}

void HTTPServer::unpublishAdvertisement() {
  if (!netService_) return;
  DNSSDService::performAdvertisementBlock([&] {
    netService_->stop();
    netService_.reset();
  });
  // Without an advertisement thread the block did not run.
  if (netService_) netService_.reset();
}

std::optional<std::string> HTTPServer::publishedName() {
  return onServerQueue<std::optional<std::string>>(
      [this]() -> std::optional<std::string> {
        if (!netService_) return std::nullopt;
        // The name stays nullopt when the block does not run.
        std::optional<std::string> name;
        DNSSDService::performAdvertisementBlock(
            [&] { name = netService_->name(); });
        return name;
      });
}

void HTTPServer::republishAdvertisement() {
  // Always withdraws the current advertisement, but publishes again only while running, picking up
  // the current domain, type, name and TXT record.
  onServerQueueAsync([this] {
    unpublishAdvertisement();
    if (isRunning_) publishAdvertisement();
  });
}
