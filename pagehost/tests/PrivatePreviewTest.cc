// The private preview over real sockets. The server listens on every
// address and serves the live preview beside the book; the test speaks raw
// HTTP to it as a device on the network would, its socket bound to an
// address of this machine that is no loopback address (run through
// with_outside_address.sh, which gives the test a network namespace whose
// loopback interface carries 10.11.12.1 and fd11:1112::1), and as the desk
// itself from 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "pagebook/HostProtocol.h"
#include "pagehost/Core/AccessGate.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"
#include "pagehost/Live/LivePreview.h"

namespace httptest {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "Key_of-twenty-two-char";
constexpr char kWrongKey[] = "Key_of-twenty-two-chaR";
const std::string kCookie = std::string("pagehost-key=") + kKey;

// The addresses with_outside_address.sh gives the test.
std::vector<std::string> outsideAddresses() {
  std::vector<std::string> addresses;
  const char* text = std::getenv("PAGEHOST_TEST_OUTSIDE_ADDRESSES");
  std::istringstream words(text != nullptr ? text : "");
  for (std::string word; words >> word;) addresses.push_back(word);
  return addresses;
}

std::string head(const std::string& method, const std::string& target,
                 const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: desk\r\n" + fields +
         "\r\n";
}

// The fields of a response but "Date", which changes from one to the next.
std::vector<std::pair<std::string, std::string>> fieldsButDate(
    const Response& response) {
  std::vector<std::pair<std::string, std::string>> fields = response.fields;
  std::erase_if(fields,
                [](const auto& field) { return field.first == "Date"; });
  std::sort(fields.begin(), fields.end());
  return fields;
}

class PrivatePreviewTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    outside_ = outsideAddresses();
    ASSERT_FALSE(outside_.empty())
        << "no outside address: run through with_outside_address.sh";
    root_.write("index.html", "the index");
    root_.write("chapters/one/deep.html", "a deep page");
    root_.write("a b.html", "a page with a space");
    root_.makeFolder("pictures");
    live_ = LivePreview::create(server_->connectionQueue());
    server_->setConnectionClass(live_->connectionClass());
    live_->serveFolder(root_.path());
    // Every address, as pagehost listens.
    server_->setInterface(std::nullopt);
  }
  void TearDown() override {
    live_->stop();
    HTTPServerTest::TearDown();
    live_.reset();
  }

  void startPrivately() {
    server_->setAccessGate(AccessGate::create(*AccessKey::fromText(kKey)));
    startServer();
  }

  // One request on a new connection from address, and its response
  // (without its body for a HEAD).
  Response ask(const std::string& address, const std::string& request) {
    RawClient client = RawClient::connectFrom(address, port_);
    EXPECT_TRUE(client.connected()) << address;
    EXPECT_TRUE(client.send(request));
    const bool hasBody = request.rfind("HEAD ", 0) != 0;
    return client.readResponse(hasBody).value_or(Response{});
  }

  std::vector<std::string> outside_;
  std::shared_ptr<LivePreview> live_;
};

// Whatever a stranger asks for, existing or not, the book or the live
// preview, ranged or not, with a wrong key or the key in the wrong place:
// the one refusal, which names nothing of the book.
TEST_F(PrivatePreviewTest, AStrangerGetsTheSameRefusalForEverything) {
  startPrivately();
  const std::string key = kKey;
  const std::string requests[] = {
      head("GET", "/"),
      head("GET", "/index.html"),
      head("GET", "/chapters/one/deep.html"),
      head("GET", "/missing.html"),
      head("GET", "/pictures/"),
      head("GET", "/pictures"),
      head("GET", "/../../etc/passwd"),
      head("GET", "/%2e%2e/%2e%2e/etc/passwd"),
      head("GET", "/chapters/..%2f..%2f..%2fetc/passwd"),
      head("GET", "/.pagehost/"),
      head("GET", "/.pagehost/events"),
      head("GET", "/%2Epagehost/events"),
      head("GET", "/index.html", "Range: bytes=0-3\r\n"),
      head("GET", "/index.html", "Range: bytes=0-0,2-3\r\n"),
      head("GET", std::string("/?pagehost-key=") + kWrongKey),
      head("GET", "/?pagehost-key="),
      head("GET", "/?pagehost-key"),
      head("GET", "/?key=" + key),
      head("GET", "/?PAGEHOST-KEY=" + key),
      head("GET", "/?pagehost-key=" + key.substr(0, 21)),
      head("GET", "/?pagehost-key=" + key + "x"),
      head("GET", "/#pagehost-key=" + key),
      head("GET", "/",
           std::string("Cookie: pagehost-key=") + kWrongKey + "\r\n"),
      head("GET", "/", "Cookie: key=" + key + "\r\n"),
      head("GET", "/", "Cookie: PAGEHOST-KEY=" + key + "\r\n"),
      head("GET", "/", "Authorization: Bearer " + key + "\r\n"),
      head("GET", std::string("/?pagehost-key=") + kWrongKey,
           "Cookie: " + kCookie + "\r\n"),
      head("HEAD", "/"),
      head("HEAD", "/index.html", "Range: bytes=0-3\r\n"),
      head("HEAD", "/.pagehost/events"),
      "GET /index.html HTTP/1.0\r\n\r\n",
  };
  for (const std::string& address : outside_) {
    std::optional<Response> first;
    for (const std::string& request : requests) {
      SCOPED_TRACE(address + " " + request);
      const Response response = ask(address, request);
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.field("Content-Type"), "text/html; charset=utf-8");
      EXPECT_FALSE(response.field("Content-Range"));
      EXPECT_FALSE(response.field("Set-Cookie"));
      EXPECT_FALSE(response.field("Access-Control-Allow-Origin"));
      if (request.rfind("HEAD ", 0) != 0) {
        EXPECT_EQ(response.body, AccessGate::refusalPage());
      }
      if (!first) first = response;
      EXPECT_EQ(fieldsButDate(response), fieldsButDate(*first));
    }
  }
  EXPECT_NE(AccessGate::refusalPage().find("scan the code"), std::string::npos);
  EXPECT_EQ(live_->numberOfStreams(), 0u);
}

// A connection that counts the lookups of the folder it makes.
class CountingConnection : public HTTPConnection {
 public:
  static HTTPServer::ConnectionClass factory(std::shared_ptr<int> lookups) {
    return [lookups](std::shared_ptr<QueueSocket> sock,
                     std::shared_ptr<const HTTPConfig> config) {
      std::shared_ptr<CountingConnection> connection(
          new CountingConnection(std::move(sock), std::move(config), lookups));
      connection->attachToSocket();
      return std::static_pointer_cast<HTTPConnection>(connection);
    };
  }
  // Runs on the one connection queue: no two at once.
  std::shared_ptr<HTTPResponse> httpResponseForMethod(
      const std::string& method,
      const std::optional<std::string>& path) override {
    ++*lookups_;
    return HTTPConnection::httpResponseForMethod(method, path);
  }

 private:
  CountingConnection(std::shared_ptr<QueueSocket> sock,
                     std::shared_ptr<const HTTPConfig> config,
                     std::shared_ptr<int> lookups)
      : HTTPConnection(std::move(sock), std::move(config)),
        lookups_(std::move(lookups)) {}
  const std::shared_ptr<int> lookups_;
};

TEST_F(PrivatePreviewTest, NothingIsLookedUpForAStranger) {
  auto lookups = std::make_shared<int>(0);
  server_->setConnectionClass(CountingConnection::factory(lookups));
  startPrivately();
  const std::string& address = outside_.front();
  EXPECT_EQ(ask(address, head("GET", "/index.html")).status, 403);
  EXPECT_EQ(ask(address, head("HEAD", "/missing.html")).status, 403);
  EXPECT_EQ(
      ask(address, head("GET", std::string("/?pagehost-key=") + kKey)).status,
      307);
  // Once the server has answered, its connection queue has done the rest.
  const int seen = *lookups;
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(
      ask(address, head("GET", "/index.html", "Cookie: " + kCookie + "\r\n"))
          .status,
      200);
  EXPECT_EQ(*lookups, 1);
}

// The key in the query, wherever it stands among other parameters and
// however it is spelt, sends the browser on to the same URL without it and
// hands it the cookie; with the cookie, that URL is served.
TEST_F(PrivatePreviewTest, TheKeyInTheQueryIsExchangedForACookie) {
  startPrivately();
  const std::string key = kKey;
  const std::string encodedKey = "%4B" + key.substr(1);  // "%4B" is "K".
  const struct {
    std::string method;
    std::string target;
    std::string location;
    int status;  // Of the location, with the cookie.
    std::string body;
  } kCases[] = {
      {"GET", "/?pagehost-key=" + key, "/", 200, "the index"},
      {"GET", "/index.html?pagehost-key=" + key, "/index.html", 200,
       "the index"},
      {"GET", "/chapters/one/deep.html?x=1&pagehost-key=" + key + "&y=2",
       "/chapters/one/deep.html?x=1&y=2", 200, "a deep page"},
      {"GET", "/index.html?pagehost-key=" + key + "&pagehost-key=" + key,
       "/index.html", 200, "the index"},
      {"GET", "/index.html?pagehost-key=" + key + "#/pages/p.html",
       "/index.html#/pages/p.html", 200, "the index"},
      {"GET", "/a%20b.html?pagehost%2Dkey=" + encodedKey, "/a%20b.html", 200,
       "a page with a space"},
      {"GET", "/missing.html?pagehost-key=" + key, "/missing.html", 404, ""},
      {"GET", "/.pagehost/?pagehost-key=" + key, "/.pagehost/", 200, ""},
      {"GET", "http://desk/index.html?pagehost-key=" + key, "/index.html", 200,
       "the index"},
      {"GET", "/\\elsewhere.example/?pagehost-key=" + key,
       "/%5Celsewhere.example/", 404, ""},
      {"HEAD", "/index.html?pagehost-key=" + key, "/index.html", 200, ""},
  };
  for (const std::string& address : outside_) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(address + " " + c.method + " " + c.target);
      const Response redirect = ask(address, head(c.method, c.target));
      EXPECT_EQ(redirect.status, 307);
      EXPECT_EQ(redirect.field("Location"), c.location);
      EXPECT_EQ(redirect.field("Set-Cookie"),
                kCookie + "; Path=/; HttpOnly; SameSite=Strict");
      EXPECT_EQ(redirect.field("Cache-Control"), "no-store");
      EXPECT_EQ(redirect.field("Content-Length"), "0");
      // A browser leaves the fragment out of the request.
      const std::string followed = c.location.substr(0, c.location.find('#'));
      const Response served =
          ask(address, head(c.method, followed, "Cookie: " + kCookie + "\r\n"));
      EXPECT_EQ(served.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(served.body, c.body);
      }
    }
  }
}

// With the cookie a device is served as the desk is: files, ranges, HEAD,
// the live page and its event stream, and 404 for what is not there.
TEST_F(PrivatePreviewTest, TheCookieOpensTheBookAndTheLivePreview) {
  startPrivately();
  const std::string cookie = "Cookie: a=1; " + kCookie + "; b=2\r\n";
  for (const std::string& address : outside_) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ask(address, head("GET", "/", cookie)).body, "the index");
    const Response ranged = ask(
        address, head("GET", "/index.html", cookie + "Range: bytes=4-8\r\n"));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "index");
    const Response headOnly = ask(address, head("HEAD", "/index.html", cookie));
    EXPECT_EQ(headOnly.status, 200);
    EXPECT_EQ(headOnly.field("Content-Length"), "9");
    EXPECT_EQ(ask(address, head("GET", "/missing.html", cookie)).status, 404);
    EXPECT_EQ(ask(address, head("GET", "/pictures/", cookie)).status, 404);
    const Response page = ask(address, head("GET", "/.pagehost/", cookie));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("EventSource"), std::string::npos);
    // A quoted value, as some clients send it.
    EXPECT_EQ(ask(address, head("GET", "/",
                                std::string("Cookie: pagehost-key=\"") + kKey +
                                    "\"\r\n"))
                  .status,
              200);

    RawClient stream = RawClient::connectFrom(address, port_);
    ASSERT_TRUE(stream.send(head("GET", pagebook::protocol::kLiveEventsPath,
                                 "Cookie: " + kCookie + "\r\n")));
    const std::optional<Response> events = stream.readResponse(false);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 200);
    EXPECT_EQ(events->field("Content-Type"),
              "text/event-stream; charset=utf-8");
    EXPECT_TRUE(dispatch::testing::eventually(
        [&] { return live_->numberOfStreams() == 1; }));
    stream.close();
    EXPECT_TRUE(dispatch::testing::eventually(
        [&] { return live_->numberOfStreams() == 0; }));
  }
}

// The desk's own view needs nothing, and a key in its query is only a
// query.
TEST_F(PrivatePreviewTest, TheDeskItselfNeedsNoKey) {
  startPrivately();
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ask(address, head("GET", "/")).body, "the index");
    const Response keyed =
        ask(address, head("GET", std::string("/?pagehost-key=") + kKey));
    EXPECT_EQ(keyed.status, 200);
    EXPECT_FALSE(keyed.field("Set-Cookie"));
    EXPECT_EQ(ask(address, head("GET", "/.pagehost/")).status, 200);
    EXPECT_EQ(ask(address, head("HEAD", "/missing.html")).status, 404);
  }
}

// Without the gate nothing changes for anyone: a key is only a query.
TEST_F(PrivatePreviewTest, WithoutTheGateEveryPeerIsServed) {
  startServer();
  for (const std::string& address : outside_) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ask(address, head("GET", "/")).body, "the index");
    const Response keyed =
        ask(address, head("GET", std::string("/?pagehost-key=") + kKey));
    EXPECT_EQ(keyed.status, 200);
    EXPECT_FALSE(keyed.field("Set-Cookie"));
  }
}

// Requests that are logged (400, 405, 505) with the key in their target,
// from a stranger and from the desk: the lines are written, the key is not.
TEST_F(PrivatePreviewTest, TheKeyNeverReachesTheLog) {
  startPrivately();
  const std::string target = std::string("/?pagehost-key=") + kKey;
  const std::string requests[] = {
      "POST " + target + " HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
      "GET " + target + " HTTP/2.0\r\n\r\n",
      "GET " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
      "GET " + target + "#" + kKey + " HTTP/1.1\r\nbad field\r\n\r\n",
  };
  std::vector<std::string> from = outside_;
  from.push_back("127.0.0.1");
  for (const std::string& address : from) {
    for (const std::string& request : requests) {
      SCOPED_TRACE(address + " " + request);
      RawClient client = RawClient::connectFrom(address, port_);
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.readResponse(false));
    }
  }
  // Warnings are logged before their response is written.
  const std::vector<std::string> lines = log_->texts();
  EXPECT_GE(lines.size(), 4 * from.size());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  EXPECT_TRUE(
      log_->contains("HTTP Server: Error 405 - Method Not Allowed: "
                     "POST (/?...)"));
  EXPECT_TRUE(log_->contains(
      "HTTP Server: Error 505 - Version Not Supported: HTTP/2.0 (/?...)"));
}

}  // namespace
}  // namespace httptest
