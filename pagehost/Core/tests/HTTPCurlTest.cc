// Everyday use through curl: whole files, HEAD, ranges, keep-alive.
#include <string>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

class HTTPCurlTest : public HTTPServerTest {
 protected:
  // The clip is 3 × 524288 + 5 = 1572869 bytes, just over three 512 KiB pieces.
  void SetUp() override {
    HTTPServerTest::SetUp();
    ASSERT_TRUE(requireTool("curl"));
    root_.write("index.html", "<html>index</html>");
    root_.write("media/clip.bin", patternBytes(3 * 524288 + 5));
    startServer();
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every call forces HTTP/1.1, reports errors while staying quiet otherwise, stops after 60
  // seconds and bypasses any proxy, so requests reach the local server directly.
  ToolResult curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"curl", "--http1.1", "--silent", "--show-error",
                      "--max-time", "60", "--noproxy", "*"});
    return runTool(arguments);
  }
};

TEST_F(HTTPCurlTest, FetchesWholeFilesAndHeads) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string out;
  } kCases[] = {
      {"index", {url("/")}, "<html>index</html>"},
      {"status",
       {"-o", "/dev/null", "-w", "%{http_code} %{content_type}",
        url("/index.html")},
       "200 text/html"},
      {"missing",
       {"-o", "/dev/null", "-w", "%{http_code}", url("/nothing")},
       "404"},
      {"head",
       {"-I", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
        url("/media/clip.bin")},
       "200 0"},
      {"escaped",
       {"-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
        url("/%2e%2e/%2e%2e/etc/passwd")},
       "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolResult result = curl(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
  ToolResult large = curl({url("/media/clip.bin")});
  // The large file must arrive byte for byte.
  EXPECT_TRUE(large.out == patternBytes(3 * 524288 + 5));
}

TEST_F(HTTPCurlTest, Ranges) {
  const struct {
    const char* range;
    std::string body;
  } kCases[] = {
      {"0-99", patternBytes(100)},
      {"1000000-", patternBytes(3 * 524288 + 5 - 1000000, 1000000)},
      {"-5", patternBytes(5, 3 * 524288)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    ToolResult result =
        curl({"-r", c.range, "-w", "%{http_code}", url("/media/clip.bin")});
    EXPECT_EQ(result.status, 0) << result.err;
    // -w prints the status after the body, so the output is the body followed by "206".
    EXPECT_TRUE(result.out == c.body + "206");
  }
  ToolResult multi =
      curl({"-r", "0-9,20-29", "-D", "-", url("/media/clip.bin")});
  EXPECT_NE(multi.out.find("multipart/byteranges; boundary="),
            std::string::npos);
  // Each part has its own Content-Range with the full size 1572869, a blank line, then its bytes.
  EXPECT_NE(multi.out.find("Content-Range: bytes 0-9/1572869\r\n\r\n" +
                           patternBytes(10)),
            std::string::npos);
  EXPECT_NE(multi.out.find("Content-Range: bytes 20-29/1572869\r\n\r\n" +
                           patternBytes(10, 20)),
            std::string::npos);
}

TEST_F(HTTPCurlTest, ReusesOneConnection) {
  // Three URLs in one curl run; -v writes its connection log to standard error.
  ToolResult result =
      curl({"-v", url("/"), url("/index.html"), url("/media/clip.bin"), "-o",
            "/dev/null", "-o", "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.err;
  size_t reused = 0;
  // Counts each occurrence; stepping at past the match start finds the next one.
  for (size_t at = 0; (at = result.err.find("Re-using existing connection",
                                            at)) != std::string::npos;
       ++at) {
    ++reused;
  }
  // The first request opens the connection and the other two reuse it.
  EXPECT_EQ(reused, 2u) << result.err;
}

}  // namespace
}  // namespace httptest
