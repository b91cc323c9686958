// Byte ranges over real sockets: single ranges, multipart bodies byte for
// byte, and the fields that fall back to the whole body.
#include <regex>
#include <string>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// Serves a 1000-byte patterned file and an empty one. Each test opens one raw connection with
// SetUpClient, and its requests all share that connection.
class HTTPRangeTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    // Bodies are compared with patternBytes(length, first), which must equal the slice of this
    // file that starts at first.
    root_.write("data.bin", patternBytes(1000));
    root_.write("empty.txt", "");
    startServer();
  }

  std::optional<Response> getRange(const std::string& range,
                                   const std::string& method = "GET",
                                   const std::string& target = "/data.bin") {
    // A HEAD response carries no body, so readResponse must not wait for the Content-Length bytes
    // after its head.
    const bool hasBody = method != "HEAD";
    // A failed send gives nullopt without reading anything.
    return client_.send(method + " " + target + " HTTP/1.1\r\nRange: " + range +
                        "\r\n\r\n")
               ? client_.readResponse(hasBody)
               : std::nullopt;
  }

  // The client connection is closed before the base fixture shuts the server down.
  void TearDown() override {
    client_.close();
    HTTPServerTest::TearDown();
  }

  // Called from each test after the fixture has started the server, so port_ is set; a test may
  // first write more files, as the large-range test does.
  void SetUpClient() { client_ = RawClient::connectTo(port_); }

  RawClient client_;
};

TEST_F(HTTPRangeTest, SingleRangesAndFallbacks) {
  SetUpClient();
  const struct {
    const char* range;
    int status;
    uint64_t first;  // of the body
    uint64_t length;
  } kCases[] = {
      {"bytes=0-499", 206, 0, 500},          {"bytes=500-", 206, 500, 500},
      {"bytes=-200", 206, 800, 200},         {"bytes=-1000", 206, 0, 1000},
      {"bytes=-1001", 200, 0, 1000},         {"bytes=-0", 200, 0, 1000},
      {"bytes=999-999", 206, 999, 1},        {"bytes=7", 206, 7, 1},
      {"bytes=1000-", 200, 0, 1000},         {"bytes=5-1000", 200, 0, 1000},
      {"bytes=0-500,500-999", 200, 0, 1000}, {" BYTES = 10-19", 206, 10, 10},
      {"items=0-9", 200, 0, 1000},           {"bytes=junk", 200, 0, 1000},
  };
  // Worked cases: "bytes=-200" is the last 200 of 1000 bytes, so 800-999. A suffix longer than the
  // file (-1001), a zero suffix, a start at the end (1000-), an end past the end (5-1000),
  // overlapping ranges or an unknown unit each fall back to a 200 with the whole body. "bytes=7"
  // is the single byte 7, and spaces and upper case around the unit are allowed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    std::optional<Response> response = getRange(c.range);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->field("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(response->body, patternBytes(c.length, c.first));
    if (c.status == 206) {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 206 Partial Content");
      // Content-Range has the form "bytes first-last/total", with last inclusive: 999-999 has
      // length 1.
      EXPECT_EQ(response->field("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" +
                    std::to_string(c.first + c.length - 1) + "/1000");
      // A 206 for this .bin file carries no Content-Type.
      EXPECT_EQ(response->fieldNames(),
                (std::vector<std::string>{
                    "accept-ranges", "access-control-allow-origin",
                    "content-length", "content-range", "date"}));
    } else {
      EXPECT_EQ(response->field("Content-Range"), std::nullopt);
    }
  }
  // No range, valid or not, writes anything to the log.
  EXPECT_EQ(log_->texts(), std::vector<std::string>{});
}

// The multipart body as it must be, from the boundary the server chose.
std::string multipartBody(const std::string& boundary,
                          const std::vector<std::pair<int, int>>& ranges) {
  // Each part is a CRLF, the dashed boundary, the part's own Content-Range line, an empty line and
  // the bytes; the body closes with the boundary followed by two dashes.
  std::string body;
  for (const auto& [first, last] : ranges) {
    body += "\r\n--" + boundary + "\r\nContent-Range: bytes " +
            std::to_string(first) + "-" + std::to_string(last) +
            "/1000\r\n\r\n" + patternBytes(last - first + 1, first);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

TEST_F(HTTPRangeTest, MultipartBodiesByteForByte) {
  SetUpClient();
  const struct {
    const char* range;
    std::vector<std::pair<int, int>> parts;
  } kCases[] = {
      {"bytes=0-499,500-999", {{0, 499}, {500, 999}}},
      {"bytes=500-999,0-99", {{0, 99}, {500, 999}}},
      {"bytes=-10,0-0,5", {{0, 0}, {5, 5}, {990, 999}}},
  };
  // The boundary must look like an upper-case version-4 UUID: the 4, and the 8, 9, A or B, are
  // fixed by that format.
  const std::regex kType(
      "multipart/byteranges; boundary=([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
      "[89AB][0-9A-F]{3}-[0-9A-F]{12})");
  std::string lastBoundary;
  // The parts come sorted by their start, whatever order the request used: "-10,0-0,5" becomes
  // 0-0, 5-5 and 990-999.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    std::optional<Response> response = getRange(c.range);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    std::smatch match;
    const std::string type = response->field("Content-Type").value_or("");
    ASSERT_TRUE(std::regex_match(type, match, kType)) << type;
    const std::string boundary = match[1];
    // Each response picks a fresh boundary, so two in a row must differ.
    EXPECT_NE(boundary, lastBoundary);
    lastBoundary = boundary;
    const std::string expected = multipartBody(boundary, c.parts);
    EXPECT_EQ(response->field("Content-Length"),
              std::to_string(expected.size()));
    EXPECT_TRUE(response->body == expected) << response->body;
    // In the multipart form the Content-Range sits in each part, not among the response's own
    // fields.
    EXPECT_EQ(response->field("Content-Range"), std::nullopt);
  }
}

TEST_F(HTTPRangeTest, HeadOfARange) {
  SetUpClient();
  // HEAD with a range still answers 206 with the range's length and Content-Range, but sends no
  // body.
  std::optional<Response> head = getRange("bytes=0-9", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->field("Content-Length"), "10");
  EXPECT_EQ(head->field("Content-Range"), "bytes 0-9/1000");
  // Nothing followed the head: the next answer starts right away.
  std::optional<Response> next = getRange("bytes=1-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, patternBytes(1, 1));
}

TEST_F(HTTPRangeTest, EmptyFileIgnoresEveryRange) {
  SetUpClient();
  // A zero-length file has no byte a range could select, so each of these ranges, even bytes=0-,
  // falls back to a plain 200 of length 0.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0"}) {
    SCOPED_TRACE(range);
    std::optional<Response> response = getRange(range, "GET", "/empty.txt");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->field("Content-Length"), "0");
  }
}

TEST_F(HTTPRangeTest, LargeRangesStreamUnderTheCap) {
  // The file spans more than four blocks of 524288 bytes, so each range below crosses several
  // block edges.
  const size_t kLength = 4 * 524288 + 100;
  root_.write("large.bin", patternBytes(kLength));
  SetUpClient();
  const struct {
    std::string range;
    std::vector<std::pair<size_t, size_t>> parts;  // first, last
  } kCases[] = {
      {"bytes=100-1572963", {{100, 1572963}}},
      {"bytes=0-524288,1048576-2097251", {{0, 524288}, {1048576, 2097251}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    std::optional<Response> response = getRange(c.range, "GET", "/large.bin");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 206);
    if (c.parts.size() == 1) {
      const auto [first, last] = c.parts[0];
      EXPECT_TRUE(response->body == patternBytes(last - first + 1, first));
      continue;
    }
    const std::string type = response->field("Content-Type").value_or("");
    // Everything after the '=' in Content-Type is the boundary, in the form the multipart test
    // checks.
    const std::string boundary = type.substr(type.find('=') + 1);
    std::string expected;
    for (const auto& [first, last] : c.parts) {
      // The total in each part's Content-Range is kLength here, not 1000, so multipartBody cannot
      // be reused.
      expected += "\r\n--" + boundary + "\r\nContent-Range: bytes " +
                  std::to_string(first) + "-" + std::to_string(last) + "/" +
                  std::to_string(kLength) + "\r\n\r\n" +
                  patternBytes(last - first + 1, first);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(response->body == expected);
  }
}

}  // namespace
}  // namespace httptest
