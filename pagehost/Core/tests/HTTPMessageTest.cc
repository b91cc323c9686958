/*
 * Tests HTTPMessage both as a request parser fed in pieces and as a response builder, and tests
 * URL as the parser of request targets. A request is filled by repeated appendData calls, each of
 * which returns whether the bytes so far are still acceptable. isHeaderComplete becomes true once
 * the empty line that ends the head has arrived; after that, method, version, requestTarget,
 * headerField and url read the parsed parts. Responses are made by initResponseWithStatusCode,
 * filled with setHeaderField and written out by messageData. URL::parseInto can reuse one URL
 * object, and the last test checks that each exposed part is reset on every call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pagehost/Core/HTTPMessage.h"

namespace {

// Turns serialized message bytes into a string, so that EXPECT_EQ shows any difference as text.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Feeds head one line at a time, as the connection does.
struct Fed {
  // Whether every piece handed over so far was accepted; feeding stops at the first refusal.
  bool accepted = true;
  // Read by the test only when all pieces were accepted.
  bool complete = false;
};
Fed feedByLines(HTTPMessage* message, const std::string& head) {
  Fed fed;
  size_t start = 0;
  while (start < head.size() && fed.accepted) {
    // A last piece without CRLF, as in "bytes after head", is handed over as it stands. Otherwise
    // end moves past the CRLF, so each piece carries its own terminator, and a bare LF stays
    // inside the piece that holds it.
    size_t end = head.find("\r\n", start);
    end = end == std::string::npos ? head.size() : end + 2;
    fed.accepted = message->appendData(head.substr(start, end - start));
    start = end;
  }
  fed.complete = message->isHeaderComplete();
  return fed;
}

TEST(HTTPMessageTest, AcceptsOrRefusesHeads) {
  const struct {
    const char* name;
    std::string head;
    bool accepted;
    bool complete;
  } kCases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", true, true},
      {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", true, false},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", true, true},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", true, true},
      {"other version", "GET / HTTP/2.0\r\n\r\n", true, true},
      {"absolute form", "GET http://h/x HTTP/1.1\r\n\r\n", true, true},
      {"empty value", "GET / HTTP/1.1\r\nX-A:\r\n\r\n", true, true},
      {"tab in value", "GET / HTTP/1.1\r\nX-A: a\tb\r\n\r\n", true, true},
      {"high bytes in value", "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", true,
       true},
      {"high bytes in target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", true, true},
      {"bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", false, false},
      {"bare LF ending", "GET / HTTP/1.1\r\n\n", false, false},
      {"CR inside value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false, false},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27),
       false, false},
      {"NUL in target", std::string("GET /a\0 HTTP/1.1\r\n\r\n", 20), false,
       false},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", false, false},
      {"no version", "GET /\r\n\r\n", false, false},
      {"HTTP/0.9 style", "GET\r\n\r\n", false, false},
      {"version junk", "GET / HTTP/1.x\r\n\r\n", false, false},
      {"version lower case", "GET / http/1.1\r\n\r\n", false, false},
      {"trailing space", "GET / HTTP/1.1 \r\n\r\n", false, false},
      {"method with slash", "G/T / HTTP/1.1\r\n\r\n", false, false},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false,
       false},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", false, false},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, false},
      {"bytes after head", "GET / HTTP/1.1\r\n\r\nGET", false, true},
      {"second head", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HTTPMessage byLines = HTTPMessage::initEmptyRequest();
    const Fed fed = feedByLines(&byLines, c.head);
    EXPECT_EQ(fed.accepted, c.accepted);
    // Completeness is compared only for accepted cases; in "bytes after head" the head is already
    // complete when the extra bytes are refused.
    if (c.accepted) {
      EXPECT_EQ(fed.complete, c.complete);
    }

    // All at once, and byte by byte: the split does not matter.
    HTTPMessage whole = HTTPMessage::initEmptyRequest();
    // The whole head in one call must give the same verdict as the line-by-line feed.
    EXPECT_EQ(whole.appendData(c.head), c.accepted);
    HTTPMessage bytewise = HTTPMessage::initEmptyRequest();
    bool accepted = true;
    // appendData is called for every byte, even after a refusal, and the && keeps accepted false
    // once any byte was refused, so the verdict is that of the whole sequence.
    for (char byte : c.head) {
      accepted = bytewise.appendData(std::string(1, byte)) && accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(HTTPMessageTest, ReadsTheRequest) {
  HTTPMessage request = HTTPMessage::initEmptyRequest();
  ASSERT_TRUE(
      request.appendData("HEAD /a%20b.html?x=1 HTTP/1.0\r\n"
                         "Host: example\r\n"
                         "connection:  Keep-Alive \r\n"
                         "Accept: a\r\n"
                         "ACCEPT: b\r\n"
                         "\r\n"));
  ASSERT_TRUE(request.isHeaderComplete());
  EXPECT_EQ(request.method(), "HEAD");
  EXPECT_EQ(request.version(), "HTTP/1.0");
  EXPECT_EQ(request.requestTarget(), "/a%20b.html?x=1");
  // Field names match regardless of case, and the value loses the spaces around it: "connection:
  // Keep-Alive " reads back as "Keep-Alive".
  EXPECT_EQ(request.headerField("CONNECTION"), "Keep-Alive");
  // Repeated fields, even with names that differ in case, are joined in arrival order with a comma
  // and a space: Accept a, then ACCEPT b, gives "a, b".
  EXPECT_EQ(request.headerField("accept"), "a, b");
  EXPECT_EQ(request.headerField("Range"), std::nullopt);
  // url() can be null for targets that are not in URL form (see the next test), so it is checked
  // before use.
  const URL* url = request.url();
  ASSERT_NE(url, nullptr);
  // The path keeps its percent escapes; decoding is left to decodedPath.
  EXPECT_EQ(url->path, "/a%20b.html");
  EXPECT_EQ(url->query, "x=1");
}

TEST(HTTPMessageTest, UrlOfTheTargetForms) {
  const struct {
    const char* target;
    bool hasURL;
    const char* path;
  } kCases[] = {
      {"/", true, "/"},
      {"/a/b.css?v=2#frag", true, "/a/b.css"},
      {"//host/x", true, "/x"},
      {"http://host", true, ""},
      {"http://host:80/a", true, "/a"},
      {"*", false, ""},
      {"a.html", false, ""},
      {"host:80", false, ""},
      {"http:/x", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    HTTPMessage request = HTTPMessage::initEmptyRequest();
    ASSERT_TRUE(request.appendData(std::string("GET ") + c.target +
                                   " HTTP/1.1\r\n\r\n"));
    const URL* url = request.url();
    ASSERT_EQ(url != nullptr, c.hasURL);
    if (url) {
      EXPECT_EQ(url->path, c.path);
    }
  }
}

TEST(HTTPMessageTest, SerializesResponses) {
  HTTPMessage response =
      HTTPMessage::initResponseWithStatusCode(206, std::nullopt, "HTTP/1.1");
  response.setHeaderField("Content-Length", "10");
  response.setHeaderField("Accept-Ranges", "bytes");
  // setHeaderField replaces a field whose name matches regardless of case; the field keeps its
  // first place and its first spelling, as the serialized text below shows.
  response.setHeaderField("content-length", "500");
  EXPECT_EQ(response.headerField("CONTENT-LENGTH"), "500");
  EXPECT_EQ(text(response.messageData()),
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Length: 500\r\n"
            "Accept-Ranges: bytes\r\n"
            "\r\n");

  const struct {
    int code;
    const char* line;
  } kStatusLines[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {400, "HTTP/1.1 400 Bad Request\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
      {505, "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {299, "HTTP/1.1 299 Unknown\r\n"},
  };
  for (const auto& c : kStatusLines) {
    SCOPED_TRACE(c.code);
    // With no reason given, each code gets its standard phrase; a code without one, 299 here, gets
    // "Unknown".
    EXPECT_EQ(text(HTTPMessage::initResponseWithStatusCode(c.code, std::nullopt,
                                                           "HTTP/1.1")
                       .messageData()),
              std::string(c.line) + "\r\n");
  }
  // A reason passed in replaces the standard phrase.
  EXPECT_EQ(
      text(HTTPMessage::initResponseWithStatusCode(200, "Fine", "HTTP/1.1")
               .messageData()),
      "HTTP/1.1 200 Fine\r\n\r\n");
}

TEST(URLTest, DecodesThePath) {
  const struct {
    const char* in;
    std::optional<std::string> path;
  } kCases[] = {
      {"/a%20b.html", "/a b.html"},
      {"/a%2Ecss", "/a.css"},
      {"/%2e%2e/etc/passwd", "/../etc/passwd"},
      {"/%c3%A9", "/\xc3\xa9"},
      {"/plain", "/plain"},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/a%00.html", std::nullopt},
      {"/%2500", "/%00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::optional<URL> url = URL::parse(c.in);
    ASSERT_TRUE(url);
    // decodedPath is empty when an escape is cut short, is not hex, or decodes to a NUL byte. Hex
    // digits may be in either case. Decoding is a single pass, so "%2500" yields the text "%00"
    // rather than a NUL.
    EXPECT_EQ(url->decodedPath(), c.path);
  }
  EXPECT_EQ(URL::parse(""), std::nullopt);
  // A raw space makes the whole text fail to parse, unlike an escaped %20.
  EXPECT_EQ(URL::parse("/a b").has_value(), false);
}

// One URL parsed into again and again, as a connection does for each
// request: nothing of an earlier reference remains.
TEST(HTTPMessageTest, UrlParsedIntoAgainKeepsNothingOfTheLast) {
  const struct {
    const char* text;
    const char* scheme;
    std::optional<std::string> authority, query, fragment;
    const char* path;
  } kCases[] = {
      {"http://host:80/a/b?q=1#top", "http", "host:80", "q=1", "top", "/a/b"},
      {"/x", "", std::nullopt, std::nullopt, std::nullopt, "/x"},
      {"//h?#", "", "h", "", "", ""},
      {"/p#f?g", "", std::nullopt, std::nullopt, "f?g", "/p"},
      {"s:rest?", "s", std::nullopt, "", std::nullopt, "rest"},
  };
  // One URL object serves all cases, so any part left over from an earlier case, such as the first
  // case's fragment, shows up as a mismatch.
  URL url;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(URL::parseInto(c.text, &url));
    EXPECT_EQ(url.text, c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    // An absent part is nullopt, while a present but empty part is an empty string: "//h?#" has an
    // empty query and fragment, and "/x" has neither.
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    // The first '#' ends the query: in "/p#f?g" the '?' belongs to the fragment, so there is no
    // query.
    EXPECT_EQ(url.fragment, c.fragment);
  }
  // A DEL byte makes parseInto fail.
  EXPECT_FALSE(URL::parseInto("/a\x7f", &url));
}

}  // namespace
