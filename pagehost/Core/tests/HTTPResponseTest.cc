// Whole-file responses over real sockets: heads, the mapping of URIs to
// files, keep-alive, error responses and the limits of request reading.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// Provides files that exercise the URI mapping: names with a space and with upper case, folders
// holding index.html, index.htm or both, an empty file and a 1000-byte patterned file.
class HTTPResponseTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    root_.write("index.html", "<html>index</html>");
    root_.write("a.css", "body{}");
    root_.write("a b.html", "spaced");
    root_.write("Book/Page.HTML", "page");
    root_.write("img/x.png", "png");
    root_.write("only-htm/index.htm", "htm index");
    root_.write("both/index.html", "html first");
    root_.write("both/index.htm", "htm second");
    root_.write("empty.txt", "");
    root_.write("data.bin", patternBytes(1000));
    startServer();
  }

  // Builds a minimal request with a Host field on the given version; the target goes in as is, so
  // tests can send escapes, dots and absolute URLs.
  std::string get(const std::string& target,
                  const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: localhost\r\n\r\n";
  }
};

TEST_F(HTTPResponseTest, GetCarriesTheCommonFields) {
  std::optional<Response> response = fetch(port_, get("/a.css"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
  // A served file comes with these five fields and no others; for HTTP/1.1 there is no Connection
  // field.
  EXPECT_EQ(
      response->fieldNames(),
      (std::vector<std::string>{"accept-ranges", "access-control-allow-origin",
                                "content-length", "content-type", "date"}));
  EXPECT_EQ(response->field("Content-Length"), "6");
  EXPECT_EQ(response->field("Content-Type"), "text/css");
  EXPECT_EQ(response->field("Accept-Ranges"), "bytes");
  EXPECT_EQ(response->field("Access-Control-Allow-Origin"), "*");
  // Only the shape of Date is checked, since its value is the current time; the year may have more
  // than four digits.
  EXPECT_TRUE(std::regex_match(
      response->field("Date").value_or(""),
      std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                 "[0-9]{4,} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")));
  EXPECT_EQ(response->body, "body{}");
}

TEST_F(HTTPResponseTest, MapsURIsToFiles) {
  const struct {
    const char* target;
    int status;
    const char* body;
    std::optional<std::string> type;
    bool outsideWarning;
  } kCases[] = {
      {"/", 200, "<html>index</html>", std::nullopt, false},
      {"/index.html", 200, "<html>index</html>", "text/html", false},
      {"/img", 404, "", std::nullopt, false},
      {"/img/", 404, "", std::nullopt, false},
      {"/img/x.png", 200, "png", "image/png", false},
      {"/only-htm", 200, "htm index", std::nullopt, false},
      {"/only-htm/", 200, "htm index", std::nullopt, false},
      {"/both/", 200, "html first", std::nullopt, false},
      {"/a%2Ecss", 200, "body{}", std::nullopt, false},
      {"/a.css?v=2", 200, "body{}", std::nullopt, false},
      {"/a.css#top", 200, "body{}", std::nullopt, false},
      {"/Book/Page.HTML", 200, "page", "text/html", false},
      {"/a%20b.html", 200, "spaced", "text/html", false},
      {"/./img/../a.css", 200, "body{}", "text/css", false},
      {"//a.css", 404, "", std::nullopt, true},
      {"/missing.html", 404, "", std::nullopt, false},
      {"/../etc/passwd", 404, "", std::nullopt, true},
      {"/%2e%2e/etc/passwd", 404, "", std::nullopt, true},
      {"/%2E%2E/%2E%2E/etc/passwd", 404, "", std::nullopt, true},
      {"/img/../../etc/passwd", 404, "", std::nullopt, true},
      {"/a.css%00.png", 404, "", std::nullopt, false},
      {"/%00", 404, "", std::nullopt, false},
      {"/%zz", 404, "", std::nullopt, false},
      {"http://localhost", 404, "", std::nullopt, true},
      {"http://localhost/a.css", 200, "body{}", "text/css", false},
      {"*", 404, "", std::nullopt, false},
      {"a.css", 404, "", std::nullopt, false},
  };
  RawClient client = RawClient::connectTo(port_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const size_t warningsBefore = log_->texts().size();
    ASSERT_TRUE(client.send(get(c.target)));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->field("Content-Type"), c.type);
    // A 404 carries only these three fields: no Content-Type and no Access-Control-Allow-Origin.
    if (c.status == 404) {
      EXPECT_EQ(response->fieldNames(),
                (std::vector<std::string>{"accept-ranges", "content-length",
                                          "date"}));
    }
    // Only warnings logged during this case are compared, so the count taken before the request is
    // cut off the front. Addresses are shown as %p, so the connection's pointer value does not
    // matter.
    std::vector<std::string> warnings = log_->textsWithoutAddresses();
    warnings.erase(warnings.begin(), warnings.begin() + warningsBefore);
    EXPECT_EQ(warnings,
              c.outsideWarning
                  ? std::vector<std::string>{"HTTPConnection[%p]: Request "
                                             "for file outside document root"}
                  : std::vector<std::string>{});
  }
}

// Files this process holds open, by the path their descriptors name.
std::vector<std::string> openFilesUnder(const std::string& folder) {
  // Each entry of /proc/self/fd is a link naming what the descriptor refers to; a link that
  // vanishes or cannot be read sets the error code and is skipped instead of throwing.
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(entry.path(), error);
    // rfind(folder, 0) == 0 is a prefix test; folder ends in '/', so a sibling folder whose name
    // starts with the root's name does not match.
    if (!error && target.string().rfind(folder, 0) == 0) {
      found.push_back(target.string());
    }
  }
  return found;
}

// A connection that waits for its next request holds no file open: each
// response's file is closed once its last byte has been handed over, even
// where the connection keeps the response to serve its next file.
TEST_F(HTTPResponseTest, IdleConnectionHoldsNoFileOpen) {
  // The root is made canonical because the descriptor links hold resolved paths; a temp folder
  // reached through a link would otherwise never match.
  const std::string folder =
      std::filesystem::canonical(root_.path()).string() + "/";
  RawClient client = RawClient::connectTo(port_);
  // A large file, a small one, a 404 and an index, in that order, on one connection.
  for (const char* target : {"/data.bin", "/a.css", "/missing.html", "/"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(get(target)));
    ASSERT_TRUE(client.readResponse());
    // The file may be closed just after the last byte reaches the client, so the check is retried
    // for a while instead of being made once.
    EXPECT_TRUE(dispatch::testing::eventually([&] {
      return openFilesUnder(folder).empty();
    })) << openFilesUnder(folder).front();
  }
}

TEST_F(HTTPResponseTest, HeadGetsTheHeadOfAGet) {
  RawClient client = RawClient::connectTo(port_);
  ASSERT_TRUE(client.send("HEAD /data.bin HTTP/1.1\r\n\r\n"));
  // false: the head is read alone, without waiting for the 1000 bytes its Content-Length
  // announces.
  std::optional<Response> head = client.readResponse(false);
  ASSERT_TRUE(head);
  // The same connection goes on: nothing followed the head.
  ASSERT_TRUE(client.send(get("/data.bin")));
  std::optional<Response> response = client.readResponse();
  ASSERT_TRUE(response);
  // HEAD must give the same status line and fields as GET, only without the body.
  EXPECT_EQ(head->statusLine, response->statusLine);
  EXPECT_EQ(head->fieldNames(), response->fieldNames());
  EXPECT_EQ(head->field("Content-Length"), "1000");
  EXPECT_EQ(response->body, patternBytes(1000));
}

TEST_F(HTTPResponseTest, FifoInTheRootDoesNotStallTheServer) {
  // A FIFO has length 0, so its response is a head alone and the FIFO is
  // never opened (an open would wait for a writer).
  ASSERT_EQ(mkfifo(root_.at("pipe.txt").c_str(), 0644), 0);
  std::optional<Response> response = fetch(port_, get("/pipe.txt"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->field("Content-Length"), "0");
  // A request for another file, on a new connection, shows that the server still answers after the
  // FIFO.
  std::optional<Response> other = fetch(port_, get("/a.css"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "body{}");
  // Nothing is logged: a FIFO's answer is not treated as an error.
  EXPECT_EQ(log_->texts(), std::vector<std::string>{});
}

TEST_F(HTTPResponseTest, EmptyFileSendsHeadOnlyAndKeepsTheConnection) {
  RawClient client = RawClient::connectTo(port_);
  // Two rounds on one connection: an empty body must leave the connection in step, so the second
  // response still parses.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.send(get("/empty.txt")));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->field("Content-Length"), "0");
    // The type comes from the .txt extension even though there is no body.
    EXPECT_EQ(response->field("Content-Type"), "text/plain");
  }
}

// An HTTP/1.0 client reuses a connection only when the response says
// "Connection: keep-alive"; HTTP/1.1 responses carry no such field.
TEST_F(HTTPResponseTest, KeepAliveFollowsVersionAndConnectionField) {
  const struct {
    const char* name;
    const char* method;
    const char* path;
    const char* version;
    const char* connection;  // Null: no field.
    bool closes;
    const char* answered;  // The response's "Connection"; null: none.
  } kCases[] = {
      {"1.1 plain", "GET", "/a.css", "HTTP/1.1", nullptr, false, nullptr},
      {"1.1 close", "GET", "/a.css", "HTTP/1.1", "close", true, nullptr},
      {"1.1 Close", "GET", "/a.css", "HTTP/1.1", "Close", true, nullptr},
      {"1.1 list with close", "GET", "/a.css", "HTTP/1.1", "keep-alive, close",
       false, nullptr},
      {"1.1 keep-alive", "GET", "/a.css", "HTTP/1.1", "keep-alive", false,
       nullptr},
      {"1.0 plain", "GET", "/a.css", "HTTP/1.0", nullptr, true, nullptr},
      {"1.0 keep-alive", "GET", "/a.css", "HTTP/1.0", "keep-alive", false,
       "keep-alive"},
      {"1.0 KEEP-ALIVE", "GET", "/a.css", "HTTP/1.0", "KEEP-ALIVE", false,
       "keep-alive"},
      {"1.0 close", "GET", "/a.css", "HTTP/1.0", "close", true, nullptr},
      {"1.0 keep-alive HEAD", "HEAD", "/a.css", "HTTP/1.0", "Keep-Alive", false,
       "keep-alive"},
      {"1.0 keep-alive empty file", "GET", "/empty.txt", "HTTP/1.0",
       "Keep-Alive", false, "keep-alive"},
      {"1.0 keep-alive 404", "GET", "/nothing", "HTTP/1.0", "Keep-Alive", false,
       "keep-alive"},
      {"1.0 plain 404", "GET", "/nothing", "HTTP/1.0", nullptr, true, nullptr},
      {"1.0 keep-alive range", "GET", "/a.css", "HTTP/1.0",
       "Keep-Alive\r\nRange: bytes=0-1", false, "keep-alive"},
      {"1.0 keep-alive two ranges", "GET", "/a.css", "HTTP/1.0",
       "Keep-Alive\r\nRange: bytes=0-1,3-4", false, "keep-alive"},
  };
  // Worked cases: an HTTP/1.1 request closes on "close" in any case. An HTTP/1.0 request stays
  // open only when it asks for keep-alive, in any case, and the response then says "keep-alive".
  // This holds for HEAD, empty files, 404s and range answers too.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, since the closing cases end theirs.
    RawClient client = RawClient::connectTo(port_);
    std::string request =
        std::string(c.method) + " " + c.path + " " + c.version + "\r\n";
    // The connection text may carry further field lines after its value; that is how the range
    // cases add a Range field.
    if (c.connection)
      request += std::string("Connection: ") + c.connection + "\r\n";
    request += "\r\n";
    ASSERT_TRUE(client.send(request));
    const bool head = std::string(c.method) == "HEAD";
    // HEAD responses are read without a body.
    std::optional<Response> response = client.readResponse(!head);
    ASSERT_TRUE(response);
    EXPECT_EQ(
        response->field("Connection"),
        c.answered ? std::optional<std::string>(c.answered) : std::nullopt);
    if (c.closes) {
      // An empty string from readUntilClosed means the server closed without sending another byte.
      EXPECT_EQ(client.readUntilClosed(), "");
    } else {
      // A 1.0 request again on the same connection: it is still served.
      ASSERT_TRUE(
          client.send("GET /a.css HTTP/1.0\r\nConnection: "
                      "keep-alive\r\n\r\n"));
      std::optional<Response> second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "body{}");
      EXPECT_EQ(second->field("Connection"), "keep-alive");
    }
  }
}

// A real HTTP/1.0 keep-alive client: ab reuses each connection only when
// told it stays open, and otherwise waits for a close that comes only when
// the server's 30-second wait for the next head runs out.
TEST_F(HTTPResponseTest, ApacheBenchKeepAliveReusesItsConnections) {
  // The test goes no further without the ab tool.
  ASSERT_TRUE(requireTool("ab"));
  root_.write("page.html", std::string(1024, 'x'));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/page.html";
  // -s 10: a request that hangs fails the run well before a 30-second close
  // would have answered it.
  ToolResult result =
      runTool({"ab", "-k", "-n", "400", "-c", "4", "-s", "10", "-q", url});
  EXPECT_EQ(result.status, 0) << result.err;
  // The summary must show all 400 requests completed, none failed and all on reused connections,
  // each with the full 1024-byte body.
  for (const char* line :
       {"Complete requests:      400", "Failed requests:        0",
        "Keep-Alive requests:    400", "Document Length:        1024 bytes"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n"
                                                        << result.out;
  }
}

TEST_F(HTTPResponseTest, AnswersBadRequestsAsDefined) {
  const struct {
    const char* name;
    std::string request;
    int status;
    bool closes;
    std::vector<std::string> log;
  } kCases[] = {
      {"lower-case method",
       "get /a.css HTTP/1.1\r\n\r\n",
       405,
       true,
       {"HTTP Server: Error 405 - Method Not Allowed: get (/a.css)"}},
      {"unknown method",
       "BREW /a.css HTTP/1.1\r\n\r\n",
       405,
       true,
       {"HTTP Server: Error 405 - Method Not Allowed: BREW (/a.css)"}},
      {"GET with length 0",
       "GET /a.css HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       200,
       false,
       {}},
      {"GET with length 0abc",
       "GET /a.css HTTP/1.1\r\nContent-Length: 0abc\r\n\r\n",
       200,
       false,
       {}},
      {"GET with length 5",
       "GET /a.css HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       400,
       true,
       {"HTTPConnection[%p]: Method not expecting request body had non-zero "
        "Content-Length",
        "HTTP Server: Error 400 - Bad Request (/a.css)"}},
      {"GET with length x",
       "GET /a.css HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       400,
       true,
       {"HTTPConnection[%p]: Unable to parse Content-Length header into a "
        "valid number",
        "HTTP Server: Error 400 - Bad Request (/a.css)"}},
      {"POST without length",
       "POST /a.css HTTP/1.1\r\n\r\n",
       400,
       true,
       {"HTTPConnection[%p]: Method expects request body, but had no "
        "specified Content-Length",
        "HTTP Server: Error 400 - Bad Request (/a.css)"}},
      {"POST with length 10",
       "POST /a.css HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       405,
       true,
       {"HTTP Server: Error 405 - Method Not Allowed: POST (/a.css)"}},
      {"POST chunked",
       "POST /a.css HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
       405,
       true,
       {"HTTP Server: Error 405 - Method Not Allowed: POST (/a.css)"}},
      {"malformed line",
       "GET /a.css HTTP/1.1\r\nNo colon here\r\n\r\n",
       400,
       true,
       {"HTTPConnection[%p]: Malformed request",
        "HTTP Server: Error 400 - Bad Request (/a.css)"}},
      {"malformed request line",
       "GET  /a.css HTTP/1.1\r\n",
       400,
       true,
       {"HTTPConnection[%p]: Malformed request",
        "HTTP Server: Error 400 - Bad Request ((null))"}},
      {"HTTP/2.0",
       "GET /a.css HTTP/2.0\r\n\r\n",
       505,
       false,
       {"HTTP Server: Error 505 - Version Not Supported: HTTP/2.0 (/a.css)"}},
      {"web socket upgrade",
       "GET /a.css HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, "
       "Upgrade\r\n\r\n",
       404,
       false,
       {}},
      {"upgrade without connection",
       "GET /a.css HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
       200,
       false,
       {}},
  };
  // Worked cases: get, BREW and POST with a length get 405 and a close. A GET whose Content-Length
  // is 5 or x gets 400, and so does a POST with no length. HTTP/2.0 gets 505, yet the connection
  // stays open. An Upgrade that Connection names turns the file into a 404, while Upgrade alone is
  // ignored.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Log lines from before this case are counted, so that only this case's lines are compared.
    const size_t logged = log_->texts().size();
    RawClient client = RawClient::connectTo(port_);
    ASSERT_TRUE(client.send(c.request));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Error responses carry no body, no Access-Control-Allow-Origin and no type; "Connection:
    // close" appears exactly when the server then closes.
    if (c.status != 200) {
      EXPECT_EQ(response->field("Content-Length"), "0");
      EXPECT_EQ(response->field("Access-Control-Allow-Origin"), std::nullopt);
      EXPECT_EQ(response->field("Content-Type"), std::nullopt);
      EXPECT_EQ(response->field("Connection"),
                c.closes ? std::optional<std::string>("close") : std::nullopt);
    }
    if (c.closes) {
      // The server must close right after the error response, with nothing more sent.
      EXPECT_EQ(client.readUntilClosed(), "");
    } else {
      ASSERT_TRUE(client.send(get("/a.css")));
      std::optional<Response> next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
    std::vector<std::string> log = log_->textsWithoutAddresses();
    log.erase(log.begin(), log.begin() + logged);
    // A request line that failed to parse leaves no target, which the log shows as "(null)".
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(HTTPResponseTest, HeadLimits) {
  // Builds a head with count extra field lines after the request line.
  const auto headWithFields = [](int count) {
    std::string head = "GET /a.css HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i)
      head += "X-Field-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  const auto emptyLines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "\r\n";
    return lines;
  };
  // Builds a field line of exactly lineLength bytes, counting its CRLF: "X-Long: " (8 bytes), then
  // lineLength - 10 letters, then 2. For 8190 that is 8 + 8180 + 2.
  const auto headWithLineOf = [](size_t lineLength) {
    std::string line = "X-Long: ";
    line += std::string(lineLength - line.size() - 2, 'a') + "\r\n";
    return "GET /a.css HTTP/1.1\r\n" + line + "\r\n";
  };
  const struct {
    const char* name;
    std::string request;
    bool served;
  } kCases[] = {
      {"99 field lines", headWithFields(99), true},
      {"100 field lines", headWithFields(100), false},
      {"line of 8190 bytes", headWithLineOf(8190), true},
      {"line of 8191 bytes", headWithLineOf(8191), false},
      {"request line of 8191 bytes",
       "GET /" + std::string(8191 - 16, 'a') + " HTTP/1.1\r\n\r\n", false},
      {"99 empty lines first", emptyLines(99) + headWithFields(0), true},
      {"100 empty lines first", emptyLines(100) + headWithFields(0), false},
  };
  // Limits traced by the cases: 99 field lines are served and 100 are not. A line of 8190 bytes
  // with its CRLF is served, and one of 8191 is not; the request line case adds up to 5 + 8175 + 9
  // + 2 = 8191. Up to 99 empty lines before the request line are skipped. Over any limit, the
  // connection closes with no response and no log line.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client = RawClient::connectTo(port_);
    ASSERT_TRUE(client.send(c.request));
    if (c.served) {
      std::optional<Response> response = client.readResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
    } else {
      // Closed without a single byte of response.
      EXPECT_EQ(client.readUntilClosed(), "");
    }
  }
  EXPECT_EQ(log_->texts(), std::vector<std::string>{});
}

TEST_F(HTTPResponseTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client = RawClient::connectTo(port_);
  // All four requests go out in one send, so the server finds several heads at once and must
  // answer each in turn.
  ASSERT_TRUE(client.send(get("/a.css") + "HEAD /data.bin HTTP/1.1\r\n\r\n" +
                          get("/missing") + get("/index.html")));
  std::optional<Response> first = client.readResponse();
  // The HEAD answer is read without a body; reading one would swallow the 404 that follows.
  std::optional<Response> second = client.readResponse(false);
  std::optional<Response> third = client.readResponse();
  std::optional<Response> fourth = client.readResponse();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "body{}");
  EXPECT_EQ(second->field("Content-Length"), "1000");
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(fourth->body, "<html>index</html>");
}

TEST_F(HTTPResponseTest, BodiesAroundTheQueueCapArriveWhole) {
  // Sizes just under, at and just over 524288 bytes, plus one spanning several such blocks with a
  // remainder, catch bytes lost or repeated at block edges.
  const size_t kSizes[] = {524287, 524288, 524289, 3 * 524288 + 17};
  RawClient client = RawClient::connectTo(port_);
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    // The same name is rewritten each round on one connection, so each response must reflect the
    // file as it is now.
    root_.write("sized.bin", patternBytes(size));
    ASSERT_TRUE(client.send(get("/sized.bin")));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->field("Content-Length"), std::to_string(size));
    EXPECT_TRUE(response->body == patternBytes(size)) << "body differs";
  }
}

TEST_F(HTTPResponseTest, SymbolicLinkInsideTheRootIsFollowed) {
  TempDir outside;
  outside.write("secret.txt", "outside");
  // Links inside the root, to a file and to a folder outside it, are served because they are
  // reached by names under the root.
  root_.symlink(outside.at("secret.txt"), "link.txt");
  root_.symlink(outside.path(), "linked-folder");
  const struct {
    const char* target;
    int status;
  } kCases[] = {{"/link.txt", 200},
                {"/linked-folder/secret.txt", 200},
                {"/linked-folder/../../etc/passwd", 404}};
  // The dots in the last case take the path above the root, whatever the link points to, so it
  // gets a 404.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    std::optional<Response> response = fetch(port_, get(c.target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, "outside");
    }
  }
}

TEST_F(HTTPResponseTest, FileThatShrinksWhileSentAbortsTheResponse) {
  // Far more than the kernel's socket buffers hold, so that the body is
  // still being read from the file when the file shrinks.
  const size_t kLength = 96 * 524288;
  const std::string path = root_.write("shrinking.bin", patternBytes(kLength));
  RawClient client = RawClient::connectTo(port_);
  ASSERT_TRUE(client.send(get("/shrinking.bin")));
  // Only the head is read, so the body is still unread when the file is cut.
  std::optional<Response> head = client.readResponse(false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->field("Content-Length"), std::to_string(kLength));
  // The file is cut to 1000 bytes while the server is still sending it.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  std::optional<std::string> rest = client.readUntilClosed();
  ASSERT_TRUE(rest);
  // The server stops short and closes instead of padding; every byte it did send matches the file
  // as first written.
  EXPECT_LT(rest->size(), kLength);
  EXPECT_EQ(*rest, patternBytes(rest->size()));
  const std::vector<std::string> log = log_->texts();
  ASSERT_EQ(log.size(), 1u);
  // Exactly one log line, naming the canonical path of the file that ran short.
  EXPECT_EQ(log[0], "HTTPFileResponse: Read EOF on file(" +
                        std::filesystem::canonical(path).string() + ")");
}

}  // namespace
}  // namespace httptest
