// The live preview over real sockets: the page and the event stream below
// their prefix and nothing of the folder there, curl reading the stream as
// the book changes, a folder switch, keep-alive comments, and 200 open
// streams beside a client that never reads, none of which delays a plain
// request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dispatch/tests/TestSupport.h"
#include "pagebook/HostProtocol.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"
#include "pagehost/Live/LivePreview.h"

extern char** environ;

namespace httptest {
namespace {

using namespace std::chrono_literals;
namespace protocol = pagebook::protocol;

// Reads up to and including terminator; what came when the stream ended
// or stalled first.
std::string readUntil(RawClient& client, const std::string& terminator) {
  std::string text;
  while (text.size() < terminator.size() ||
         text.compare(text.size() - terminator.size(), terminator.size(),
                      terminator) != 0) {
    const std::string next = client.readBytes(1);
    if (next.empty()) break;
    text += next;
  }
  return text;
}

// The text after "data: " in the next event ("TOKEN CHANGES"), past the
// keep-alive comments that may come first (a slow run reads 200 streams
// for longer than the tests' keep-alive interval), or what came instead.
std::string readEvent(RawClient& client) {
  for (;;) {
    const std::string event = readUntil(client, "\n\n");
    const size_t data = event.rfind("data: ");
    if (data != std::string::npos) {
      return event.substr(data + 6, event.size() - data - 8);
    }
    if (event != ":\n\n") return "(no event) " + event;
  }
}

// curl -N reading one URL, line by line, as a child process.
class CurlStream {
 public:
  explicit CurlStream(const std::string& url) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const char* argv[] = {"curl",      "--silent",  "--no-buffer",
                          "--include", url.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "curl", &actions, nullptr,
                           const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    out_ = ends[0];
  }
  ~CurlStream() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  // The next line without its line end; nullopt at the end or a stall.
  std::optional<std::string> line() {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, kHangSeconds * 1000) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // The lines of the next event, without comment lines.
  std::vector<std::string> event() {
    for (;;) {
      std::vector<std::string> lines = block();
      std::erase_if(lines, [](const std::string& line) {
        return !line.empty() && line.front() == ':';
      });
      if (!lines.empty()) return lines;
    }
  }
  // The lines up to the next empty one.
  std::vector<std::string> block() {
    std::vector<std::string> lines;
    while (std::optional<std::string> next = line()) {
      if (next->empty()) return lines;
      lines.push_back(*next);
    }
    lines.push_back("(ended)");
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

class LivePreviewTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    root_.write("index.html", "the book");
    root_.write(".pagehost/events", "a file of the book");
    live_ = LivePreview::create(
        server_->connectionQueue(),
        LivePreview::Timing{.keepAlive = 1s, .settle = 400ms});
    server_->setConnectionClass(live_->connectionClass());
    live_->serveFolder(root_.path());
  }
  void TearDown() override {
    live_->stop();
    HTTPServerTest::TearDown();
    live_.reset();
  }
  std::string events() const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           protocol::kLiveEventsPath;
  }
  RawClient openStream() {
    RawClient client = RawClient::connectTo(port_);
    EXPECT_TRUE(client.send(std::string("GET ") + protocol::kLiveEventsPath +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string head = readUntil(client, "\r\n\r\n");
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    return client;
  }

  std::shared_ptr<LivePreview> live_;
};

TEST_F(LivePreviewTest, BelowThePrefixOnlyThePageAndTheStreamAnswer) {
  startServer();
  const struct {
    const char* target;
    int status;
    const char* type;  // nullptr: none
    const char* bodyPart;
  } kCases[] = {
      {"/.pagehost/", 200, "text/html; charset=utf-8", "new EventSource("},
      {"/.pagehost", 200, "text/html; charset=utf-8", "/.pagehost/events"},
      {"/.pagehost/?from=qr", 200, "text/html; charset=utf-8", "<iframe"},
      {"/.pagehost/nothing", 404, nullptr, ""},
      {"/pages/../.pagehost/x", 404, nullptr, ""},
      {"/.pagehost%2Fx", 404, nullptr, ""},
      {"/index.html", 200, "text/html", "the book"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    std::optional<Response> got = fetch(
        port_, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->field("Content-Type"),
              c.type ? std::optional<std::string>(c.type) : std::nullopt);
    EXPECT_NE(got->body.find(c.bodyPart), std::string::npos) << got->body;
  }
  // HEAD of the stream: its head, and the connection closes.
  RawClient client = RawClient::connectTo(port_);
  ASSERT_TRUE(
      client.send("HEAD /.pagehost/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<std::string> all = client.readUntilClosed();
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(all->find("data:"), std::string::npos);
}

TEST_F(LivePreviewTest, WithoutItThePrefixIsPartOfTheFolder) {
  server_->setConnectionClass(&HTTPConnection::initWithAsyncSocket);
  startServer();
  std::optional<Response> got =
      fetch(port_, "GET /.pagehost/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "a file of the book");
  EXPECT_EQ(live_->numberOfStreams(), 0u);
}

TEST_F(LivePreviewTest, CurlHearsOneEventPerChangeAndKeepAliveComments) {
  ASSERT_TRUE(requireTool("curl"));
  startServer();
  CurlStream curl(events());
  const std::vector<std::string> head = curl.block();
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head[0], "HTTP/1.1 200 OK");
  const auto has = [&](const std::string& line) {
    return std::find(head.begin(), head.end(), line) != head.end();
  };
  EXPECT_TRUE(has("Content-Type: text/event-stream; charset=utf-8"));
  EXPECT_TRUE(has("Cache-Control: no-store"));
  EXPECT_TRUE(has("Connection: close"));
  for (const std::string& line : head) {
    EXPECT_NE(line.rfind("Content-Length", 0), 0u) << line;
  }
  const std::vector<std::string> first = curl.block();
  ASSERT_EQ(first.size(), 2u) << testing::PrintToString(first);
  EXPECT_EQ(first[0], "retry: 500");
  ASSERT_EQ(first[1].rfind("data: ", 0), 0u);
  const std::string token = first[1].substr(6, first[1].find(' ', 6) - 6);
  EXPECT_EQ(first[1], "data: " + token + " 0");

  // A save in three steps, and a page made in a new folder: two events.
  // The watch's queue is held while each is made, so that a loaded
  // machine cannot space its steps by more than the settle time.
  dispatch::testing::whileHeld(server_->connectionQueue(), [&] {
    root_.write("index.html.tmp", "changed");
    std::filesystem::rename(root_.at("index.html.tmp"), root_.at("index.html"));
    ::chmod(root_.at("index.html").c_str(), 0644);
  });
  EXPECT_EQ(curl.event(), std::vector<std::string>{"data: " + token + " 1"});
  dispatch::testing::whileHeld(server_->connectionQueue(), [&] {
    root_.write("new/folder/page.html", "new");
  });
  EXPECT_EQ(curl.event(), std::vector<std::string>{"data: " + token + " 2"});
  // Nothing changes: comments keep the stream open.
  EXPECT_EQ(curl.block(), std::vector<std::string>{":"});
  EXPECT_EQ(live_->numberOfStreams(), 1u);
}

TEST_F(LivePreviewTest, AFolderSwitchIsToldWithTheNewFoldersToken) {
  startServer();
  RawClient client = openStream();
  const std::string first = readEvent(client);
  const std::string oldToken = first.substr(0, first.find(' '));
  TempDir other;
  other.write("index.html", "the other book");
  live_->serveFolder(other.path());
  const std::string switched = readEvent(client);
  const std::string newToken = switched.substr(0, switched.find(' '));
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(switched, newToken + " 0");
  // The old folder is no longer watched: the next event is the new one's.
  root_.write("index.html", "changed in the old book");
  other.write("index.html", "changed in the new book");
  std::string next = readEvent(client);
  EXPECT_EQ(next, newToken + " 1");
  // The same folder again is no switch.
  live_->serveFolder(other.path());
  other.write("index.html", "changed again");
  next = readEvent(client);
  EXPECT_EQ(next, newToken + " 2");
}

TEST_F(LivePreviewTest, TwoHundredStreamsHearAChangeAndDelayNobody) {
  startServer();
  std::vector<RawClient> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(openStream());
  std::vector<std::string> tokens;
  for (RawClient& stream : streams) tokens.push_back(readEvent(stream));
  EXPECT_TRUE(dispatch::testing::eventually(
      [&] { return live_->numberOfStreams() == 200; }));
  // The first stream's client reads nothing from now on.
  root_.write("index.html", "changed");
  for (size_t i = 1; i < streams.size(); ++i) {
    const std::string token = tokens[i].substr(0, tokens[i].find(' '));
    ASSERT_EQ(readEvent(streams[i]), token + " 1") << "stream " << i;
  }
  std::optional<Response> plain =
      fetch(port_, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "changed");
  // A client that talks on its stream is closed; the others by their
  // clients.
  ASSERT_TRUE(streams[0].send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(streams[0].readUntilClosed());
  streams.clear();
  EXPECT_TRUE(dispatch::testing::eventually(
      [&] { return live_->numberOfStreams() == 0; }));
  EXPECT_TRUE(waitForNoConnections());
}

}  // namespace
}  // namespace httptest
