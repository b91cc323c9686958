// Listening and accepting: both families on one port, the configuration
// and interface checks, ports held by others, listening again on the same
// port (by the same socket or a new one), requests made in the accept
// notice, and accepted sockets that outlive their listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pagehost/Socket/tests/QueueSocketTestSupport.h"

namespace sockettest {
namespace {

class QueueSocketListenTest : public SocketTest {};

constexpr uint32_t kListenerOps =
    QueueSocketDelegate::kSocketDidAcceptNewSocket |
    QueueSocketDelegate::kSocketDidDisconnect;

struct Listener {
  explicit Listener(
      uint32_t offered = kListenerOps,
      std::shared_ptr<dispatch::SerialQueue> socketQueue = nullptr)
      : delegate(std::make_shared<RecordingDelegate>(offered)),
        sock(QueueSocket::create(delegate, delegate->queue(),
                                 std::move(socketQueue))) {}
  ~Listener() {
    if (sock) sock->disconnect();
    delegate->flush();
  }
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<QueueSocket> sock;
};

// A port that was free a moment ago.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Checks that a client of the family reaches the listener and gets an
// echo of one byte through the accepted socket.
void expectServes(Listener& listener, uint16_t port, int family) {
  const size_t before = listener.delegate->acceptedCount();
  TestClient client = TestClient::connectTo(port, family);
  ASSERT_GE(client.fd(), 0) << "family " << family;
  ASSERT_TRUE(listener.delegate->waitForAccepted(before + 1));
  std::shared_ptr<QueueSocket> sock = listener.delegate->takeAccepted();
  ASSERT_TRUE(sock);
  EXPECT_TRUE(sock->isConnected());
  sock->writeData(bytesOf("!"), -1, 1);
  EXPECT_EQ(client.receive(1), "!");
  sock->synchronouslySetDelegate(std::weak_ptr<QueueSocketDelegate>(), nullptr);
  sock->disconnect();
}

TEST_F(QueueSocketListenTest, AnyAddressServesBothFamiliesOnOnePort) {
  Listener listener;
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnPort(0, &error)) << error.toString();
  const uint16_t port = listener.sock->localPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(listener.sock->localPort4(), port);
  EXPECT_EQ(listener.sock->localPort6(), port);
  EXPECT_FALSE(listener.sock->isDisconnected());
  EXPECT_FALSE(listener.sock->isConnected());
  expectServes(listener, port, AF_INET);
  expectServes(listener, port, AF_INET6);
}

TEST_F(QueueSocketListenTest, InterfaceTexts) {
  const uint16_t textPort = freePort();
  const struct {
    const char* name;
    std::optional<std::string> interface;
    bool hasIPv4;
    bool hasIPv6;
    bool portFromText;
  } kCases[] = {
      {"no interface", std::nullopt, true, true, false},
      {"empty text", "", true, true, false},
      {"localhost", "localhost", true, true, false},
      {"loopback", "loopback", true, true, false},
      {"interface name", "lo", true, true, false},
      {"numeric IPv4 address", "127.0.0.1", true, false, false},
      {"port in the text", "localhost:" + std::to_string(textPort), true, true,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    base::ErrorValue error;
    ASSERT_TRUE(listener.sock->acceptOnInterface(c.interface, 0, &error))
        << error.toString();
    const uint16_t port = listener.sock->localPort();
    if (c.portFromText) {
      EXPECT_EQ(port, textPort);
    }
    EXPECT_EQ(listener.sock->localPort4(), c.hasIPv4 ? port : 0);
    EXPECT_EQ(listener.sock->localPort6(), c.hasIPv6 ? port : 0);
    if (c.hasIPv4) {
      expectServes(listener, port, AF_INET);
    }
    if (c.hasIPv6) {
      expectServes(listener, port, AF_INET6);
    }
  }
}

TEST_F(QueueSocketListenTest, RefusedSetUps) {
  enum Setup {
    kNoDelegate,
    kNoDelegateQueue,
    kBothDisabled,
    kIPv6Only,
    kPlain
  };
  const struct {
    const char* name;
    Setup setup;
    const char* interface;
    int64_t code;
    const char* text;
  } kCases[] = {
      {"no delegate", kNoDelegate, nullptr, 1,
       "Attempting to accept without a delegate. Set a delegate first."},
      {"no delegate queue", kNoDelegateQueue, nullptr, 1,
       "Attempting to accept without a delegate queue. Set a delegate queue "
       "first."},
      {"both families disabled", kBothDisabled, nullptr, 1,
       "Both IPv4 and IPv6 have been disabled. Must enable at least one "
       "protocol first."},
      {"unknown interface", kPlain, "no-such-interface0", 2,
       "Unknown interface. Specify valid interface by name (e.g. \"en1\") or "
       "IP address."},
      {"IPv4 disabled, IPv4-only interface", kIPv6Only, "127.0.0.1", 2,
       "IPv4 has been disabled and specified interface doesn't support "
       "IPv6."},
  };
  const size_t descriptors = openDescriptorCount();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    switch (c.setup) {
      case kNoDelegate:
        listener.sock->setDelegate(std::weak_ptr<QueueSocketDelegate>());
        break;
      case kNoDelegateQueue:
        listener.sock->setDelegateQueue(nullptr);
        break;
      case kBothDisabled:
        listener.sock->setIPv4Enabled(false);
        listener.sock->setIPv6Enabled(false);
        break;
      case kIPv6Only:
        listener.sock->setIPv4Enabled(false);
        break;
      case kPlain:
        break;
    }
    std::optional<std::string> interface;
    if (c.interface) interface = c.interface;
    base::ErrorValue error;
    EXPECT_FALSE(listener.sock->acceptOnInterface(interface, 0, &error));
    EXPECT_EQ(error.domain, kQueueSocketErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.description, c.text);
    EXPECT_TRUE(listener.sock->isDisconnected());
    EXPECT_EQ(listener.sock->localPort(), 0);
    // No error location: still just false.
    EXPECT_FALSE(listener.sock->acceptOnInterface(interface, 0, nullptr));
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(QueueSocketListenTest, OneFamilyDisabled) {
  Listener listener;
  listener.sock->setIPv6Enabled(false);
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnPort(0, &error)) << error.toString();
  EXPECT_NE(listener.sock->localPort4(), 0);
  EXPECT_EQ(listener.sock->localPort6(), 0);
  expectServes(listener, listener.sock->localPort(), AF_INET);
}

TEST_F(QueueSocketListenTest, AcceptingTwiceFailsAndTheFirstListenerGoesOn) {
  Listener listener;
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnPort(0, &error));
  const uint16_t port = listener.sock->localPort();
  EXPECT_FALSE(listener.sock->acceptOnPort(0, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description,
            "Attempting to accept while connected or accepting connections. "
            "Disconnect first.");
  EXPECT_EQ(listener.sock->localPort(), port);
  expectServes(listener, port, AF_INET);
}

TEST_F(QueueSocketListenTest, PortHeldElsewhereIsABindError) {
  Listener holder;
  base::ErrorValue error;
  ASSERT_TRUE(holder.sock->acceptOnPort(0, &error));
  const uint16_t port = holder.sock->localPort();

  const size_t descriptors = openDescriptorCount();
  const struct {
    const char* name;
    bool ipv6Only;
  } kCases[] = {{"first family fails", false}, {"second family fails", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    if (c.ipv6Only) listener.sock->setIPv4Enabled(false);
    EXPECT_FALSE(listener.sock->acceptOnPort(port, &error));
    EXPECT_EQ(error.domain, base::kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EADDRINUSE);
    EXPECT_EQ(error.failureReason, "Error in bind() function");
    EXPECT_TRUE(listener.sock->isDisconnected());
    EXPECT_EQ(openDescriptorCount(), descriptors);
  }

  // IPv4 free but IPv6 taken: the IPv4 descriptor is closed again.
  Listener ipv6Holder;
  ipv6Holder.sock->setIPv4Enabled(false);
  const uint16_t otherPort = freePort();
  ASSERT_TRUE(ipv6Holder.sock->acceptOnPort(otherPort, &error))
      << error.toString();
  const size_t withHolder = openDescriptorCount();
  Listener listener;
  EXPECT_FALSE(listener.sock->acceptOnPort(otherPort, &error));
  EXPECT_EQ(error.failureReason, "Error in bind() function");
  EXPECT_EQ(openDescriptorCount(), withHolder);
}

TEST_F(QueueSocketListenTest, ListensAgainOnTheSamePortAfterDisconnect) {
  Listener listener;
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnPort(0, &error));
  const uint16_t port = listener.sock->localPort();

  // A connection that lives on across the listener's restarts, and one
  // closed by the server (which leaves the port's old connection in
  // TIME_WAIT).
  TestClient survivor = TestClient::connectTo(port);
  ASSERT_TRUE(listener.delegate->waitForEvent("accept"));
  std::shared_ptr<QueueSocket> accepted = listener.delegate->takeAccepted();
  auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::kAll);
  accepted->synchronouslySetDelegate(delegate, delegate->queue());
  expectServes(listener, port, AF_INET);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    listener.sock->disconnect();
    EXPECT_TRUE(listener.sock->isDisconnected());
    ASSERT_TRUE(listener.sock->acceptOnPort(port, &error)) << error.toString();
    EXPECT_EQ(listener.sock->localPort(), port);
    expectServes(listener, port, AF_INET6);
  }
  listener.sock->disconnect();

  // Accepted sockets live on without their listener.
  accepted->readDataToData(QueueSocket::LFData(), -1, 1);
  accepted->writeData(bytesOf("still\n"), -1, 2);
  ASSERT_TRUE(survivor.sendAll("ping\n"));
  EXPECT_EQ(survivor.receive(6), "still\n");
  ASSERT_TRUE(delegate->waitForEvent("read 1"));
  accepted->disconnect();
  delegate->flush();
  EXPECT_EQ(
      delegate->events(),
      (std::vector<std::string>{"write 2", "read 1 'ping\\n'", "disconnect"}));
  // Each of the listener's closes gave one notice.
  std::vector<std::string> expected{"accept", "accept"};
  for (int round = 0; round < 3; ++round) {
    expected.insert(expected.end(), {"disconnect", "accept"});
  }
  expected.push_back("disconnect");
  listener.delegate->flush();
  EXPECT_EQ(listener.delegate->events(), expected);
}

// How a listener is let go of before a new socket takes its port.
enum class Release {
  kDisconnectOffQueue,         // disconnect() on a thread that runs no queue
  kDisconnectOnDelegateQueue,  // ... in a task of the listener's delegate queue
  kDisconnectOnSocketQueue,    // ... in a task of its own socket queue (inline)
  kLetGoOffQueue,              // no disconnect(): the last reference goes
};

struct ReleaseCase {
  const char* name;
  Release release;
  // Whether the listening descriptors are closed by the time the release
  // returns (otherwise only the port is free then).
  bool closedAtOnce;
};

// Listens on any port, releases the listener as the case says and at once
// listens on the same port with a new socket, which must then serve.
void listenAgainWithANewSocket(const ReleaseCase& c, int round,
                               size_t idleDescriptors) {
  auto socketQueue = dispatch::SerialQueue::create("test.listener");
  Listener first(kListenerOps, socketQueue);
  base::ErrorValue error;
  ASSERT_TRUE(first.sock->acceptOnPort(0, &error)) << error.toString();
  const uint16_t port = first.sock->localPort();
  ASSERT_NE(port, 0);

  Listener second;
  bool listening = false;
  size_t descriptorsAfterRelease = 0;
  auto releaseAndListen = [&] {
    if (c.release == Release::kLetGoOffQueue) {
      first.sock.reset();
    } else {
      first.sock->disconnect();
    }
    descriptorsAfterRelease = openDescriptorCount();
    listening = second.sock->acceptOnPort(port, &error);
  };
  switch (c.release) {
    case Release::kDisconnectOffQueue:
    case Release::kLetGoOffQueue:
      releaseAndListen();
      break;
    case Release::kDisconnectOnDelegateQueue:
      first.delegate->queue()->sync(releaseAndListen);
      break;
    case Release::kDisconnectOnSocketQueue:
      socketQueue->sync(releaseAndListen);
      break;
  }
  ASSERT_TRUE(listening) << error.toString();
  if (c.closedAtOnce) {
    EXPECT_EQ(descriptorsAfterRelease, idleDescriptors);
  }
  EXPECT_EQ(second.sock->localPort(), port);
  // The new listener may well have the old one's descriptor numbers; it
  // must be watched all the same.
  expectServes(second, port, round % 2 == 0 ? AF_INET : AF_INET6);
}

TEST_F(QueueSocketListenTest, NewSocketListensOnThePortOfOneJustReleased) {
  const ReleaseCase kCases[] = {
      {"disconnect off any queue", Release::kDisconnectOffQueue, true},
      {"disconnect on the delegate queue", Release::kDisconnectOnDelegateQueue,
       true},
      {"disconnect on the socket queue", Release::kDisconnectOnSocketQueue,
       true},
      {"last reference let go off any queue", Release::kLetGoOffQueue, false},
  };
  constexpr int kRounds = 20;
  for (const ReleaseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      // Each round starts once the sockets of the one before have closed.
      ASSERT_EQ(waitForDescriptorCount(descriptorsAtStart_),
                descriptorsAtStart_);
      listenAgainWithANewSocket(c, round, descriptorsAtStart_);
      // One failed round says enough about a case.
      if (HasFatalFailure()) break;
    }
  }
}

TEST_F(QueueSocketListenTest, PeerThatConnectsAndClosesAtOnce) {
  Listener listener;
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnInterface("localhost", 0, &error));
  TestClient::connectTo(listener.sock->localPort()).close();
  // The accepted socket keeps the listener's delegate; it closes as soon as
  // it sees the end of stream.
  ASSERT_TRUE(listener.delegate->waitForEvent("disconnect 7"));
  listener.delegate->flush();
  EXPECT_EQ(listener.delegate->events(),
            (std::vector<std::string>{
                "accept", "disconnect 7 Socket closed by remote peer"}));
}

TEST_F(QueueSocketListenTest, AcceptWithoutTakerClosesTheConnection) {
  Listener listener(QueueSocketDelegate::kSocketDidDisconnect);
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnInterface("localhost", 0, &error));
  const size_t descriptors = openDescriptorCount();
  TestClient client = TestClient::connectTo(listener.sock->localPort());
  EXPECT_EQ(client.receiveUntilEOF(), "");
  client.close();
  EXPECT_EQ(waitForDescriptorCount(descriptors), descriptors);
}

TEST_F(QueueSocketListenTest, AcceptedSocketRunsOnTheQueueTheDelegateGives) {
  Listener listener(
      kListenerOps |
      QueueSocketDelegate::kNewSocketQueueForConnectionFromAddress);
  base::ErrorValue error;
  ASSERT_TRUE(listener.sock->acceptOnInterface("localhost", 0, &error));
  expectServes(listener, listener.sock->localPort(), AF_INET);
}

// Where an accepted socket runs.
enum class AcceptedQueue {
  kItsOwn,                   // the listener's delegate names no queue
  kFresh,                    // a new queue the delegate makes for it
  kListenerDelegateQueue,    // the queue the accept notice itself runs on
  kConnectionDelegateQueue,  // the queue of the delegate it is handed to
};

constexpr uint32_t kConnectionOps =
    QueueSocketDelegate::kSocketDidReadData |
    QueueSocketDelegate::kSocketDidWriteDataWithTag |
    QueueSocketDelegate::kSocketDidDisconnect;

// A listener's delegate that, inside socketDidAcceptNewSocket, hands the new
// socket to `connection`, writes a greeting (tag 1) and asks for a line
// (tag 2), the way a server that speaks first does.
class Greeter : public RecordingDelegate {
 public:
  explicit Greeter(AcceptedQueue where)
      : RecordingDelegate(where == AcceptedQueue::kItsOwn
                              ? kListenerOps
                              : kListenerOps |
                                    kNewSocketQueueForConnectionFromAddress),
        connection(std::make_shared<RecordingDelegate>(kConnectionOps)),
        where_(where) {}

  std::shared_ptr<dispatch::SerialQueue> newSocketQueueForConnectionFromAddress(
      const sockaddr_storage& address,
      const std::shared_ptr<QueueSocket>& sock) override {
    std::shared_ptr<dispatch::SerialQueue> fresh =
        RecordingDelegate::newSocketQueueForConnectionFromAddress(address,
                                                                  sock);
    switch (where_) {
      case AcceptedQueue::kListenerDelegateQueue:
        return queue();
      case AcceptedQueue::kConnectionDelegateQueue:
        return connection->queue();
      default:
        return fresh;
    }
  }

  void socketDidAcceptNewSocket(
      const std::shared_ptr<QueueSocket>& sock,
      std::shared_ptr<QueueSocket> newSocket) override {
    newSocket->setDelegate(connection, connection->queue());
    newSocket->writeData(bytesOf("hi\n"), -1, 1);
    newSocket->readDataToData(QueueSocket::LFData(), -1, 2);
    RecordingDelegate::socketDidAcceptNewSocket(sock, std::move(newSocket));
  }

  const std::shared_ptr<RecordingDelegate> connection;

 private:
  const AcceptedQueue where_;
};

TEST_F(QueueSocketListenTest, RequestsMadeInTheAcceptNoticeRunOnceSetUp) {
  const struct {
    const char* name;
    AcceptedQueue where;
  } kCases[] = {
      {"its own queue", AcceptedQueue::kItsOwn},
      {"a fresh queue from the delegate", AcceptedQueue::kFresh},
      {"the listener's delegate queue", AcceptedQueue::kListenerDelegateQueue},
      {"its own delegate's queue", AcceptedQueue::kConnectionDelegateQueue},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto greeter = std::make_shared<Greeter>(c.where);
    std::shared_ptr<QueueSocket> listener =
        QueueSocket::create(greeter, greeter->queue());
    base::ErrorValue error;
    ASSERT_TRUE(listener->acceptOnInterface("localhost", 0, &error))
        << error.toString();
    {
      TestClient client = TestClient::connectTo(listener->localPort());
      ASSERT_GE(client.fd(), 0);
      EXPECT_EQ(client.receive(3), "hi\n");
      ASSERT_TRUE(client.sendAll("hello\n"));
      EXPECT_TRUE(greeter->connection->waitForEvent("read 2"));
      std::shared_ptr<QueueSocket> accepted = greeter->takeAccepted();
      ASSERT_TRUE(accepted);
      accepted->disconnect();
    }
    listener->disconnect();
    greeter->connection->flush();
    greeter->flush();
    EXPECT_EQ(greeter->connection->events(),
              (std::vector<std::string>{"write 1", "read 2 'hello\\n'",
                                        "disconnect"}));
    EXPECT_EQ(greeter->events(),
              (std::vector<std::string>{"accept", "disconnect"}));
  }
}

}  // namespace
}  // namespace sockettest
