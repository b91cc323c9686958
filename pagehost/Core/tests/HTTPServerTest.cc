// The listener: starting and stopping, properties, "KXLocalPort", the
// registry of connections.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// Records the ports posted with "KXLocalPort" while it lives.
class LocalPortRecorder {
 public:
  // registration_ is declared after mutex_ and ports_, so it is destroyed first, before the
  // members its callback touches.
  LocalPortRecorder()
      : registration_(NotificationCenter::defaultCenter().observe(
            kLocalPortNotification, [this](const Notification& notice) {
              std::lock_guard lock(mutex_);
              // A notice whose object is not a uint16_t is recorded as 0 rather than dropped, so a
              // malformed post still changes the count.
              const uint16_t* port = std::any_cast<uint16_t>(&notice.object);
              ports_.push_back(port ? *port : 0);
            })) {}
  // Returns a copy taken under the lock, so the caller can compare it while the callback may still
  // be appending.
  std::vector<uint16_t> ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint16_t> ports_;
  NotificationCenter::Registration registration_;
};

// Each test gets an index.html in root_, so a body of "first root" shows that a request was served
// from the fixture's own root.
class HTTPListenerTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    root_.write("index.html", "first root");
  }
};

// Nothing sets a port here, so port() stays 0 while listeningPort() reports the nonzero port in
// use; the configured and actual ports are kept apart, and the recorder must have seen exactly
// that one port.
TEST_F(HTTPListenerTest, StartPostsTheRealPort) {
  LocalPortRecorder recorder;
  EXPECT_EQ(server_->listeningPort(), 0);
  EXPECT_FALSE(server_->isRunning());
  const uint16_t port = startServer();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server_->isRunning());
  EXPECT_EQ(server_->port(), 0);
  EXPECT_EQ(recorder.ports(), std::vector<uint16_t>{port});
  EXPECT_EQ(server_->publishedName(), std::nullopt);

  // After stop the actual port goes back to 0.
  server_->stop();
  EXPECT_EQ(server_->listeningPort(), 0);
  EXPECT_FALSE(server_->isRunning());
  // Stopping a stopped server repeats harmless steps.
  server_->stop();
  EXPECT_FALSE(server_->isRunning());
}

// The system bus is pointed at a path that does not exist, so advertising cannot succeed; the port
// must still be posted, publishedName() must stay empty through republishAdvertisement() and
// stop(), and files must still be served.
TEST_F(HTTPListenerTest, AdvertisingWithoutADaemonServesAllTheSame) {
  // No system bus, so no Avahi daemon can be reached.
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because setenv may overwrite the storage that getenv's pointer refers to.
  const std::string savedBus = bus ? bus : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LocalPortRecorder recorder;
  server_->setType("_http._tcp.");
  const uint16_t port = startServer();
  EXPECT_EQ(recorder.ports(), std::vector<uint16_t>{port});
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  server_->republishAdvertisement();
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  std::optional<Response> response = fetch(port, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "first root");
  server_->stop();
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  if (bus) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// The second start must fail with this exact message, post no second port, and leave the first
// listener serving on the same port.
TEST_F(HTTPListenerTest, StartOnARunningServerFailsAndChangesNothing) {
  LocalPortRecorder recorder;
  const uint16_t port = startServer();
  base::ErrorValue error;
  EXPECT_FALSE(server_->start(&error));
  EXPECT_EQ(error.description,
            "Attempting to accept while connected or accepting connections. "
            "Disconnect first.");
  EXPECT_EQ(recorder.ports().size(), 1u);
  EXPECT_TRUE(server_->isRunning());
  EXPECT_EQ(server_->listeningPort(), port);
  std::optional<Response> response = fetch(port, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "first root");
}

// A second server on the same interface and port must fail in bind() with a POSIX-domain error and
// post nothing, so the recorder still holds only the first server's port.
TEST_F(HTTPListenerTest, PortInUseIsReportedAndNothingPosted) {
  LocalPortRecorder recorder;
  const uint16_t port = startServer();
  std::shared_ptr<HTTPServer> second = HTTPServer::create();
  second->setInterface("localhost");
  second->setPort(port);
  base::ErrorValue error;
  EXPECT_FALSE(second->start(&error));
  EXPECT_EQ(error.domain, base::kPOSIXErrorDomain);
  EXPECT_EQ(error.failureReason, "Error in bind() function");
  EXPECT_FALSE(second->isRunning());
  EXPECT_EQ(recorder.ports().size(), 1u);
}

// Stopping, changing the root, pinning the port to the one just used and starting again shows that
// settings made while stopped take effect; documentRoot() returns the "/./" spelling exactly as it
// was given.
TEST_F(HTTPListenerTest, SetterBeforeStartApplies) {
  TempDir other;
  other.write("index.html", "second root");
  startServer();
  server_->stop();
  server_->setDocumentRoot(other.path() + "/./");
  server_->setPort(port_);
  ASSERT_TRUE(server_->start(nullptr));
  EXPECT_EQ(server_->listeningPort(), port_);
  EXPECT_EQ(server_->port(), port_);
  EXPECT_EQ(server_->documentRoot(), other.path() + "/./");
  std::optional<Response> response = fetch(port_, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "second root");
}

// A root may be spelled in many ways; each serves the same files, plain
// paths and paths with "." and ".." alike, and keeps requests inside it.
TEST_F(HTTPListenerTest, RootInAnySpellingServesTheSameTree) {
  TempDir other;
  other.write("index.html", "other root");
  other.write("sub/page.html", "sub page");
  const std::string base = other.path();
  const std::string kRoots[] = {
      base,        base + "/",       base + "/./",
      base + "//", base + "/sub/..", base + "/sub/../"};
  // The last case climbs above the root with ".." and must get a 404 with an empty body;
  // readResponse treats a missing Content-Length as a body of length 0.
  const struct {
    const char* target;
    int status;
    const char* body;
  } kCases[] = {
      {"/index.html", 200, "other root"},
      {"/sub/page.html", 200, "sub page"},
      {"/sub/../index.html", 200, "other root"},
      {"/sub//page.html", 200, "sub page"},
      {"/", 200, "other root"},
      {"/../index.html", 404, ""},
  };
  // One server serves every spelling; only the root changes between rounds.
  startServer();
  for (const std::string& root : kRoots) {
    SCOPED_TRACE(root);
    // A connection keeps the root of its start: a fresh one per root.
    server_->setDocumentRoot(root);
    RawClient client = RawClient::connectTo(port_);
    // All cases share one keep-alive connection, so each response has to be read in full before
    // the next request is sent.
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.target);
      ASSERT_TRUE(
          client.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
      std::optional<Response> response = client.readResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.body);
    }
  }
}

// The early connection is opened and used before the root changes; a new connection must see the
// new root, while the early one must still serve the old root.
TEST_F(HTTPListenerTest, ExistingConnectionsKeepTheirRoot) {
  startServer();
  RawClient early = RawClient::connectTo(port_);
  ASSERT_TRUE(early.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(early.readResponse());
  TempDir other;
  other.write("index.html", "second root");
  server_->setDocumentRoot(other.path());
  std::optional<Response> fresh = fetch(port_, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "second root");
  ASSERT_TRUE(early.send("GET / HTTP/1.1\r\n\r\n"));
  std::optional<Response> again = early.readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "first root");
}

// The setters and getters round-trip without the server being started; connectionClass() is set
// even though this test never assigns it.
TEST_F(HTTPListenerTest, PropertiesRoundTrip) {
  server_->setDomain("example.");
  server_->setName("Book");
  server_->setType("_http._tcp.");
  server_->setTXTRecordDictionary(
      HTTPServer::TXTRecord{{"path", Bytes{'/', 'x'}}});
  server_->setInterface(std::nullopt);
  EXPECT_EQ(server_->domain(), "example.");
  EXPECT_EQ(server_->name(), "Book");
  EXPECT_EQ(server_->type(), "_http._tcp.");
  EXPECT_EQ(server_->TXTRecordDictionary(),
            (HTTPServer::TXTRecord{{"path", Bytes{'/', 'x'}}}));
  EXPECT_EQ(server_->interface(), std::nullopt);
  EXPECT_TRUE(server_->connectionClass());
}

// The file is 16 × 524288 = 8388608 bytes. Only the head is read, so the server is still sending
// when stop() runs. The registry must then be empty at once, the idle client must see a close with
// no bytes, and the busy one must see fewer bytes than the file.
TEST_F(HTTPListenerTest, StopClosesConnectionsEvenMidResponse) {
  root_.write("big.bin", patternBytes(16 * 524288));
  startServer();
  RawClient idle = RawClient::connectTo(port_);
  RawClient busy = RawClient::connectTo(port_);
  ASSERT_TRUE(busy.send("GET /big.bin HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(busy.readResponse(false));  // The head; the body waits.
  // The idle client sent nothing, so this waits until the server has accepted and registered both
  // connections before stopping.
  ASSERT_TRUE(dispatch::testing::eventually(
      [&] { return server_->numberOfHTTPConnections() == 2; }));
  server_->stop();
  EXPECT_EQ(server_->numberOfHTTPConnections(), 0u);
  EXPECT_EQ(idle.readUntilClosed(), "");
  std::optional<std::string> rest = busy.readUntilClosed();
  ASSERT_TRUE(rest);
  EXPECT_LT(rest->size(), 16u * 524288);
  // The listening descriptor closes once its source has stopped.
  EXPECT_TRUE(dispatch::testing::eventually(
      [&] { return !RawClient::connectTo(port_).connected(); }));
}

// stop(true) closes only the listener: the existing connection stays registered and answers one
// more request, and after "Connection: close" the server closes it and the registry empties.
TEST_F(HTTPListenerTest, StopKeepingConnectionsLetsThemServe) {
  startServer();
  RawClient client = RawClient::connectTo(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  server_->stop(true);
  // The listening descriptor closes once its source has stopped.
  EXPECT_TRUE(dispatch::testing::eventually(
      [&] { return !RawClient::connectTo(port_).connected(); }));
  EXPECT_EQ(server_->numberOfHTTPConnections(), 1u);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::optional<Response> response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "first root");
  EXPECT_EQ(client.readUntilClosed(), "");
  EXPECT_TRUE(waitForNoConnections());
}

// Twenty clients each get an answer, so all are registered. Even-numbered clients then leave with
// a reset and odd-numbered ones with an orderly close, and both ways must take the connection out
// of the registry.
TEST_F(HTTPListenerTest, ConnectionsLeaveTheRegistryWhenClientsGo) {
  startServer();
  std::vector<RawClient> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(RawClient::connectTo(port_));
    ASSERT_TRUE(clients.back().send("GET / HTTP/1.1\r\n\r\n"));
  }
  for (RawClient& client : clients) ASSERT_TRUE(client.readResponse());
  EXPECT_EQ(server_->numberOfHTTPConnections(), 20u);
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i % 2 == 0) {
      clients[i].reset();
    } else {
      clients[i].close();
    }
  }
  EXPECT_TRUE(waitForNoConnections());
}

// With "/" as the root, the absolute path of the file is used directly as the request target and
// maps onto the same file.
TEST_F(HTTPListenerTest, RootOfTheFileSystemServesItsTree) {
  TempDir elsewhere;
  const std::string file = elsewhere.write("note.txt", "anywhere");
  server_->setDocumentRoot("/");
  startServer();
  std::optional<Response> response =
      fetch(port_, "GET " + file + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "anywhere");
}

// "~" is resolved through HOME, which points at root_ here.
TEST_F(HTTPListenerTest, DocumentRootWithTildeAndNoRoot) {
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  setenv("HOME", root_.path().c_str(), 1);
  server_->setDocumentRoot("~");
  startServer();
  std::optional<Response> response = fetch(port_, "GET / HTTP/1.1\r\n\r\n");
  // HOME is restored right after the fetch, before any ASSERT that could end the test early.
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "first root");

  // A missing root and an empty root each give a 404 and exactly one warning line, compared with
  // the addresses masked as "%p".
  const struct {
    std::optional<std::string> root;
    const char* warning;
  } kCases[] = {
      {std::nullopt, "HTTPConnection[%p]: No configured document root"},
      {"", "HTTPConnection[%p]: Document root is invalid file path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.warning);
    server_->setDocumentRoot(c.root);
    // Log lines that were there before this request are counted and then erased, so only the lines
    // caused by this request are compared.
    const size_t logged = log_->texts().size();
    std::optional<Response> missing = fetch(port_, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    std::vector<std::string> log = log_->textsWithoutAddresses();
    log.erase(log.begin(), log.begin() + logged);
    EXPECT_EQ(log, std::vector<std::string>{c.warning});
  }
}

// There are 8 threads with 25 requests each on one keep-alive connection per thread, so 200 is
// reached only if every 70000-byte body arrives intact. A thread whose send fails stops early, and
// the total then falls short.
TEST_F(HTTPListenerTest, ManyClientsAtOnce) {
  root_.write("page.html", patternBytes(70000));
  startServer();
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      RawClient client = RawClient::connectTo(port_);
      for (int i = 0; i < 25; ++i) {
        if (!client.send("GET /page.html HTTP/1.1\r\n\r\n")) return;
        std::optional<Response> response = client.readResponse();
        if (response && response->body == patternBytes(70000)) ++served;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 200);
}

}  // namespace
}  // namespace httptest
