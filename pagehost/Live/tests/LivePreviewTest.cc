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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Text.h"
#include "base/UniqueFd.h"
#include "base/tests/ChildProcess.h"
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

// Headless Chromium driven through chromedriver: WebDriver's JSON over
// HTTP on the loopback interface. Each call waits for the browser's answer
// (a navigation returns once the page has loaded, frames included).
class Chromium {
 public:
  Chromium() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    base::UniqueFd output(ends[0]);
    base::UniqueFd input(ends[1]);
    base::test::ChildOptions options;
    options.outputFd = input.get();
    driver_ = std::make_unique<base::test::ChildProcess>(
        onPath("chromedriver"), std::vector<std::string>{"--port=0"}, options);
    input.reset();
    // "ChromeDriver was started successfully on port 40123."
    const std::string said = readUntil(output.get(), "successfully on port ");
    port_ =
        static_cast<uint16_t>(std::atoi(readUntil(output.get(), ".").c_str()));
    if (said.empty() || port_ == 0) return;
    const nlohmann::json answer =
        ask("POST", "/session",
            {{"capabilities",
              {{"alwaysMatch",
                {{"goog:chromeOptions",
                  {{"binary", onPath("chromium")},
                   {"args",
                    {"--headless=new", "--no-sandbox", "--disable-gpu",
                     "--no-first-run", "--disable-background-networking",
                     "--user-data-dir=" + profile_.path()}}}}}}}}});
    if (answer.contains("value") && answer["value"].is_object()) {
      session_ = answer["value"].value("sessionId", "");
    }
    if (!session_.empty()) {
      ask("POST", "/session/" + session_ + "/timeouts",
          {{"script", kHangSeconds * 1000}, {"pageLoad", kHangSeconds * 1000}});
    }
  }
  ~Chromium() {
    if (!session_.empty()) ask("DELETE", "/session/" + session_, nullptr);
    if (driver_) {
      driver_->kill(SIGTERM);
      driver_->wait();
    }
  }
  bool ok() const { return !session_.empty(); }

  void open(const std::string& url) {
    ask("POST", "/session/" + session_ + "/url", {{"url", url}});
  }
  // Runs script (a function body; its last argument is the callback that
  // ends it) with argument, and gives what it ended with, as text.
  std::string run(const std::string& script, const std::string& argument) {
    const nlohmann::json answer =
        ask("POST", "/session/" + session_ + "/execute/async",
            {{"script", script}, {"args", {argument}}});
    if (!answer.contains("value")) return "(no answer)";
    const nlohmann::json& value = answer["value"];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

 private:
  static std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
      const std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
  }
  // Reads fd up to and including end; what it read before end.
  static std::string readUntil(int fd, const std::string& end) {
    std::string text;
    char byte;
    while (text.size() < end.size() ||
           text.compare(text.size() - end.size(), end.size(), end) != 0) {
      if (::read(fd, &byte, 1) != 1) return "";
      text += byte;
    }
    return text.substr(0, text.size() - end.size());
  }
  nlohmann::json ask(const std::string& method, const std::string& path,
                     const nlohmann::json& body) {
    const std::string content = body.is_null() ? "" : body.dump();
    RawClient client = RawClient::connectTo(port_);
    client.send(method + " " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(content.size()) + "\r\n\r\n" + content);
    // chromedriver writes its fields without a blank after the colon and
    // keeps the connection open: the body is "Content-Length" bytes after
    // the head.
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n")) {
      const std::string byte = client.readBytes(1);
      if (byte.empty()) break;
      head += byte;
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u)
        << method << " " << path << "\n"
        << head;
    std::string lower = head;
    for (char& c : lower) c = base::asciiLower(c);
    const size_t length = lower.find("content-length:");
    if (length == std::string::npos) return nlohmann::json::object();
    const std::string bodyText = client.readBytes(static_cast<size_t>(
        std::atoll(head.c_str() + length + std::strlen("content-length:"))));
    const nlohmann::json answer =
        nlohmann::json::parse(bodyText, nullptr, false);
    return answer.is_discarded() ? nlohmann::json::object() : answer;
  }

  TempDir profile_;
  std::unique_ptr<base::test::ChildProcess> driver_;
  uint16_t port_ = 0;
  std::string session_;
};

// Ends with where the book's frame is once it has loaded a page: its path
// and its text, "blank" while it holds no page, or "another origin". With
// an argument, first sets the live page's fragment to it.
constexpr char kWhereTheFrameIs[] = R"(
const [fragment, done] = arguments;
const book = document.getElementById('book');
function where() {
  try {
    const shown = book.contentWindow.location;
    if (shown.href === 'about:blank') return 'blank';
    return shown.pathname + shown.search + shown.hash + ' "' +
        book.contentDocument.body.textContent + '"';
  } catch (notSameOrigin) {
    return 'another origin';
  }
}
const loaded = book.contentDocument &&
    book.contentDocument.readyState === 'complete';
if (fragment === '' && loaded && where() !== 'blank') {
  done(where());
} else {
  book.addEventListener('load', () => done(where()), {once: true});
  if (fragment !== '') location.hash = fragment;
}
)";

// An event source that tells a change at once, before anything of the
// network can have come: put before the live page's own script.
constexpr char kEarlyNotice[] = R"(<script>
class EventSource {
  constructor() {
    queueMicrotask(() => this.onmessage({data: served.split(' ')[0] + ' 1'}));
  }
}
</script>)";

// The frame shows pages of this server only, whatever the fragment says
// (another host in the spellings a browser reads as one, a script, a
// malformed escape); it follows the fragment when it changes; and a change
// told before the frame has loaded its first page leaves it on that page.
TEST_F(LivePreviewTest, TheFrameStaysOnTheBookAndFollowsTheFragment) {
  ASSERT_TRUE(requireTool("chromium"));
  ASSERT_TRUE(requireTool("chromedriver"));
  root_.write("pages/page2.html", "page two");
  root_.write("a b.html", "a page with a space");
  startServer();
  std::optional<Response> page =
      fetch(port_, "GET /.pagehost/ HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page);
  const size_t script = page->body.find("<script>");
  ASSERT_NE(script, std::string::npos);
  root_.write("early-notice.html", page->body.substr(0, script) + kEarlyNotice +
                                       page->body.substr(script));

  Chromium chromium;
  ASSERT_TRUE(chromium.ok());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const struct {
    const char* fragment;
    const char* frame;
  } kOpened[] = {
      {"", "/ \"the book\""},
      {"#/pages/page2.html", "/pages/page2.html \"page two\""},
      {"#/a%20b.html", "/a%20b.html \"a page with a space\""},
      {"#/index.html?x=1#top", "/index.html?x=1#top \"the book\""},
      {"#/\\elsewhere.example/", "/ \"the book\""},
      {"#/%5Celsewhere.example/", "/ \"the book\""},
      {"#//elsewhere.example/", "/ \"the book\""},
      {"#http://elsewhere.example/", "/ \"the book\""},
      {"#javascript:parent.hacked=1", "/ \"the book\""},
      {"#/%E0%A4%A", "/ \"the book\""},
  };
  for (const auto& c : kOpened) {
    SCOPED_TRACE(c.fragment);
    // From a page of its own, so that each is a new load of the live page.
    chromium.open("about:blank");
    chromium.open(origin + "/.pagehost/" + c.fragment);
    EXPECT_EQ(chromium.run(kWhereTheFrameIs, ""), c.frame);
    EXPECT_EQ(chromium.run("arguments[1](String(window.hacked));", ""),
              "undefined");
  }
  // The fragment changed in the address bar.
  chromium.open("about:blank");
  chromium.open(origin + "/.pagehost/#/index.html");
  EXPECT_EQ(chromium.run(kWhereTheFrameIs, ""), "/index.html \"the book\"");
  EXPECT_EQ(chromium.run(kWhereTheFrameIs, "#/pages/page2.html"),
            "/pages/page2.html \"page two\"");
  EXPECT_EQ(chromium.run(kWhereTheFrameIs, "#/%5Celsewhere.example/"),
            "/ \"the book\"");
  // A change told before the frame's first page has loaded.
  chromium.open("about:blank");
  chromium.open(origin + "/early-notice.html#/pages/page2.html");
  EXPECT_EQ(chromium.run(kWhereTheFrameIs, ""),
            "/pages/page2.html \"page two\"");
}

}  // namespace
}  // namespace httptest
