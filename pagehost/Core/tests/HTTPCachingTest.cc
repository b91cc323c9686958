// Validators, conditional requests and compressed text over real sockets,
// against RFC 9110 (sections 8.8, 12.5.3, 13, 15.4.5) and RFC 9111: a table
// of raw requests, the file's own changes, the variants' cache, and the
// default server that knows none of it.
#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "pagehost/Core/CompressedVariantCache.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// Text that compresses as pages do: words from a small vocabulary, in an
// order that does not repeat.
std::string pageText(size_t size) {
  // The index below is taken modulo 20, so this list must keep exactly 20 entries; a word added
  // without changing that number would never be picked.
  static const char* kWords[] = {"the",   "paper", "boat",  "sailed", "down",
                                 "river", "past",  "a",     "heron",  "and",
                                 "under", "old",   "stone", "bridge", "<p>",
                                 "</p>",  "class", "page",  "margin", "div"};
  std::string text = "<!DOCTYPE html><html><body>";
  // A fixed seed gives the same text for the same size on every call, so page.html and photo.png
  // hold identical bytes and only the file type can decide whether one is compressed.
  uint32_t state = 12345;
  while (text.size() < size) {
    // A linear congruential step on an unsigned 32-bit value, which wraps modulo 2^32 without
    // undefined behaviour.
    state = state * 1103515245 + 12345;
    // The word index comes from bit 16 upward, because the lowest bits of a generator of this kind
    // repeat with short periods.
    text += kWords[(state >> 16) % 20];
    // Roughly one separator in seven is a newline, so the text has lines of varying length as a
    // page would.
    text += (state >> 8) % 7 == 0 ? "\n" : " ";
  }
  // The last word can overshoot by a word and a separator, so the text is cut back to exactly size
  // bytes; the 1024- and 1000-byte files and the "bytes 0-9/6000" range rely on exact sizes.
  text.resize(size);
  return text;
}

// Decodes body by its Content-Encoding name: "br" and "gzip" are decompressed, and any other name,
// including "", returns body unchanged. A failure returns a marker string, so a comparison with
// the page fails with readable output.
std::string decodedBody(const std::string& body, const std::string& coding) {
  if (coding == "br") {
    // The output is capped at 16 MiB; a stream that decodes to more does not report success and
    // yields the marker.
    std::string out(16 << 20, '\0');
    // size goes in as the buffer's capacity and comes back as the decoded length.
    size_t size = out.size();
    if (BrotliDecoderDecompress(
            body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
            reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      return "(not brotli)";
    }
    out.resize(size);
    return out;
  }
  if (coding == "gzip") {
    z_stream z{};
    // Adding 16 to the 15-bit window tells zlib to expect a gzip wrapper rather than a zlib one.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "(no zlib)";
    std::string out(16 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The whole input and a large enough output are present, so one call with Z_FINISH must reach
    // Z_STREAM_END; a truncated or corrupt stream gives any other status.
    const int status = inflate(&z, Z_FINISH);
    // total_out is read before inflateEnd releases the stream.
    out.resize(z.total_out);
    inflateEnd(&z);
    return status == Z_STREAM_END ? out : "(not gzip)";
  }
  return body;
}

// Sets the modification time of path to seconds and nanoseconds.
void setModified(const std::string& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
  // modification time. Tests use the nanoseconds to change a file's time within the same second.
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Formats seconds as UTC text with a strftime format; 64 bytes hold every format used here.
std::string dateText(time_t seconds, const char* format) {
  std::tm tm{};
  // gmtime_r converts to UTC, so the text is correct for a "GMT" suffix whatever the local time
  // zone.
  gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

constexpr time_t kModified = 1709647629;  // Tue, 05 Mar 2024 14:07:09 GMT
// The fixed-length date form; the RFC 850 and asctime forms are built inline in the cases below.
constexpr char kFixDate[] = "%a, %d %b %Y %H:%M:%S GMT";

class HTTPCachingTest : public HTTPServerTest {
 protected:
  // page.html gets a nonzero nanosecond part, the other files whole seconds. Caching is turned on
  // before the server starts, and one client connection is opened and reused, so every request of
  // a test travels in order over the same keep-alive connection.
  void SetUp() override {
    HTTPServerTest::SetUp();
    page_ = pageText(6000);
    // The time is set after writing, since the write itself changes it.
    setModified(root_.write("page.html", page_), kModified, 123456789);
    setModified(root_.write("small.css", pageText(1000)), kModified, 0);
    setModified(root_.write("photo.png", pageText(6000)), kModified, 0);
    server_->setCaching(true);
    startServer();
    client_ = RawClient::connectTo(port_);
  }

  // The shared connection is closed before the base TearDown, so the fixture's final checks find
  // no connection of this test still open.
  void TearDown() override {
    client_.close();
    HTTPServerTest::TearDown();
  }

  // Sends one request on the shared connection; fields must already end each line with CRLF, and
  // the CRLF added here ends the header.
  std::optional<Response> ask(const std::string& method,
                              const std::string& target,
                              const std::string& fields) {
    if (!client_.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" +
                      fields + "\r\n")) {
      return std::nullopt;
    }
    // A HEAD response announces a length but carries no body, so the body is read only for other
    // methods.
    return client_.readResponse(method != "HEAD");
  }

  // The ETag of the page under Accept-Encoding value (none when empty).
  std::string tagOf(const std::string& acceptEncoding) {
    // The page's tag under a given Accept-Encoding; on failure it returns "", which makes later
    // comparisons fail instead of crashing.
    std::optional<Response> response = ask(
        "GET", "/page.html",
        acceptEncoding.empty() ? ""
                               : "Accept-Encoding: " + acceptEncoding + "\r\n");
    EXPECT_TRUE(response);
    return response ? response->field("ETag").value_or("") : "";
  }

  std::string page_;
  RawClient client_;
};

TEST_F(HTTPCachingTest, AnswersConditionalAndEncodingRequests) {
  const std::string tag = tagOf("");
  const std::string brTag = tagOf("br");
  const std::string gzipTag = tagOf("gzip");
  // A quoted strong tag of four hyphen-separated hexadecimal fields, the last with a hexadecimal
  // fraction.
  ASSERT_TRUE(std::regex_match(
      tag,
      std::regex("\"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\\.[0-9a-f]+\"")))
      << tag;
  // A variant's tag is the identity tag with a suffix before the closing quote, for example
  // "\"1-2-3-4.5\"" gives "\"1-2-3-4.5-br\"".
  EXPECT_EQ(brTag, tag.substr(0, tag.size() - 1) + "-br\"");
  EXPECT_EQ(gzipTag, tag.substr(0, tag.size() - 1) + "-gz\"");
  const std::string weak = "W/" + tag;
  const std::string date = dateText(kModified, kFixDate);
  const std::string dateBefore = dateText(kModified - 1, kFixDate);
  // 86400 seconds later, one day past the modification time.
  const std::string dateAfter = dateText(kModified + 86400, kFixDate);

  // What the body must be: the page (after decoding), empty, or the page's first ten bytes.
  enum Body { kWhole, kNone, kFirstTen };
  const struct {
    const char* name;
    std::string method;
    std::string fields;
    int status;
    Body body;
    std::string coding;  // "Content-Encoding", "" for none.
    std::string etag;    // Expected "ETag".
  } kCases[] = {
      {"plain GET", "GET", "", 200, kWhole, "", tag},
      // If-None-Match: weak comparison, lists, "*"; it rules out
      // If-Modified-Since.
      {"INM own tag", "GET", "If-None-Match: " + tag, 304, kNone, "", tag},
      {"INM weak form", "GET", "If-None-Match: " + weak, 304, kNone, "", tag},
      {"INM in a list", "GET", "If-None-Match: \"x\", " + weak, 304, kNone, "",
       tag},
      {"INM star", "GET", "If-None-Match: *", 304, kNone, "", tag},
      {"INM other", "GET", "If-None-Match: \"x\"", 200, kWhole, "", tag},
      {"INM malformed", "GET", "If-None-Match: " + tag.substr(1), 200, kWhole,
       "", tag},
      {"INM other beats IMS", "GET",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: " + dateAfter, 200, kWhole,
       "", tag},
      {"INM own beats IMS", "GET",
       "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + dateBefore, 304,
       kNone, "", tag},
      {"HEAD INM", "HEAD", "If-None-Match: " + tag, 304, kNone, "", tag},
      // If-Modified-Since: its three date forms, and dates it ignores.
      {"IMS same second", "GET", "If-Modified-Since: " + date, 304, kNone, "",
       tag},
      {"IMS RFC 850", "GET",
       "If-Modified-Since: " + dateText(kModified, "%A, %d-%b-%y %H:%M:%S GMT"),
       304, kNone, "", tag},
      {"IMS asctime", "GET",
       "If-Modified-Since: " + dateText(kModified, "%a %b %e %H:%M:%S %Y"), 304,
       kNone, "", tag},
      {"IMS later", "GET", "If-Modified-Since: " + dateAfter, 304, kNone, "",
       tag},
      {"IMS earlier", "GET", "If-Modified-Since: " + dateBefore, 200, kWhole,
       "", tag},
      {"IMS not a date", "GET", "If-Modified-Since: yesterday", 200, kWhole, "",
       tag},
      {"IMS two dates", "GET",
       "If-Modified-Since: " + dateAfter + ", " + dateAfter, 200, kWhole, "",
       tag},
      // If-Match: strong comparison, first of all; If-Unmodified-Since.
      {"IM own tag", "GET", "If-Match: " + tag, 200, kWhole, "", tag},
      {"IM star", "GET", "If-Match: *", 200, kWhole, "", tag},
      {"IM weak form", "GET", "If-Match: " + weak, 412, kNone, "", ""},
      {"IM other", "GET", "If-Match: \"x\"", 412, kNone, "", ""},
      {"IM before INM", "GET", "If-Match: \"x\"\r\nIf-None-Match: " + tag, 412,
       kNone, "", ""},
      {"IUS same second", "GET", "If-Unmodified-Since: " + date, 200, kWhole,
       "", tag},
      {"IUS earlier", "GET", "If-Unmodified-Since: " + dateBefore, 412, kNone,
       "", ""},
      {"IM rules out IUS", "GET",
       "If-Match: " + tag + "\r\nIf-Unmodified-Since: " + dateBefore, 200,
       kWhole, "", tag},
      // If-Range: a strong tag or the exact date; else the whole file.
      {"IR own tag", "GET", "Range: bytes=0-9\r\nIf-Range: " + tag, 206,
       kFirstTen, "", tag},
      {"IR weak tag", "GET", "Range: bytes=0-9\r\nIf-Range: " + weak, 200,
       kWhole, "", tag},
      {"IR other tag", "GET", "Range: bytes=0-9\r\nIf-Range: \"x\"", 200,
       kWhole, "", tag},
      {"IR date", "GET", "Range: bytes=0-9\r\nIf-Range: " + date, 206,
       kFirstTen, "", tag},
      {"IR other date", "GET", "Range: bytes=0-9\r\nIf-Range: " + dateAfter,
       200, kWhole, "", tag},
      {"IR without Range", "GET", "If-Range: \"x\"", 200, kWhole, "", tag},
      {"INM before Range", "GET", "Range: bytes=0-9\r\nIf-None-Match: " + tag,
       304, kNone, "", tag},
      {"a range is of the file", "GET",
       "Range: bytes=0-9\r\nAccept-Encoding: br", 206, kFirstTen, "", tag},
      // Accept-Encoding: q-values, refusals, the variants' own tags.
      {"br offered", "GET", "Accept-Encoding: gzip, deflate, br", 200, kWhole,
       "br", brTag},
      {"gzip only", "GET", "Accept-Encoding: gzip", 200, kWhole, "gzip",
       gzipTag},
      {"br weighed lower", "GET", "Accept-Encoding: br;q=0.5, gzip", 200,
       kWhole, "gzip", gzipTag},
      {"both refused", "GET", "Accept-Encoding: br;q=0, gzip;q=0", 200, kWhole,
       "", tag},
      {"identity refused", "GET", "Accept-Encoding: identity;q=0", 200, kWhole,
       "", tag},
      {"star", "GET", "Accept-Encoding: *", 200, kWhole, "br", brTag},
      {"HEAD br", "HEAD", "Accept-Encoding: br", 200, kNone, "br", brTag},
      {"INM br tag", "GET", "Accept-Encoding: br\r\nIf-None-Match: " + brTag,
       304, kNone, "", brTag},
      {"INM identity tag under br", "GET",
       "Accept-Encoding: br\r\nIf-None-Match: " + tag, 200, kWhole, "br",
       brTag},
  };
  // Set by the first GET answered in br and checked by "HEAD br", so that case must stay after a
  // br GET in the table.
  size_t brLength = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Response> response =
        ask(c.method, "/page.html", c.fields.empty() ? "" : c.fields + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->field("ETag").value_or(""), c.etag);
    EXPECT_EQ(response->field("Content-Encoding").value_or(""), c.coding);
    // A 304 carries only these fields, with no Content-Length, Content-Type or Last-Modified.
    if (c.status == 304) {
      // Only what keeps the client's copy up to date.
      EXPECT_EQ(
          response->fieldNames(),
          (std::vector<std::string>{"access-control-allow-origin",
                                    "cache-control", "date", "etag", "vary"}));
    } else if (c.status != 412) {
      EXPECT_EQ(response->field("Cache-Control"), "no-cache");
      EXPECT_EQ(response->field("Last-Modified"), date);
      EXPECT_EQ(response->field("Vary"), "Accept-Encoding");
      EXPECT_EQ(response->field("Content-Type"), "text/html");
    }
    // A HEAD must announce the length the brotli body had under the earlier GET.
    if (c.method == "HEAD" && c.coding == "br") {
      EXPECT_EQ(response->field("Content-Length"), std::to_string(brLength));
    }
    switch (c.body) {
      case kWhole:
        EXPECT_EQ(decodedBody(response->body, c.coding), page_);
        // "star" also answers in br and overwrites this, with the same length expected.
        if (c.coding == "br") brLength = response->body.size();
        break;
      case kNone:
        EXPECT_EQ(response->body, "");
        break;
      case kFirstTen:
        EXPECT_EQ(response->body, page_.substr(0, 10));
        // The total is the file's size, 6000, even when br was accepted, since a range is always
        // of the uncompressed file.
        EXPECT_EQ(response->field("Content-Range"), "bytes 0-9/6000");
        break;
    }
  }
  // The text travelled at a fraction of its size.
  EXPECT_LT(brLength, page_.size() / 2);
}

// The size threshold lies between 1000 and 1024 bytes, and type outweighs content: photo.png holds
// compressible text yet is not compressed.
TEST_F(HTTPCachingTest, CompressesOnlyTextOfSomeSize) {
  // Written after the server started; files are read on each request.
  root_.write("index.html", pageText(3000));
  root_.write("exact.css", pageText(1024));
  const struct {
    const char* target;
    bool compressed;
  } kCases[] = {
      {"/page.html", true},
      {"/", true},            // The folder's index.html, named by its file.
      {"/exact.css", true},   // 1 KiB.
      {"/small.css", false},  // 1000 bytes: too small to gain.
      {"/photo.png", false},  // Compressed already, whatever its bytes.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    std::optional<Response> response =
        ask("GET", c.target, "Accept-Encoding: br, gzip\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->field("Content-Encoding").has_value(), c.compressed);
    // Vary is sent only where the answer could differ by Accept-Encoding.
    EXPECT_EQ(response->field("Vary").has_value(), c.compressed);
    EXPECT_TRUE(response->field("ETag"));
  }
}

TEST_F(HTTPCachingTest, EveryChangeOfTheFileChangesItsTag) {
  const std::string path = root_.at("page.html");
  // Each of the three tags below comes from a state of the file that size and whole-second time
  // alone could not tell apart.
  const std::string first = tagOf("");
  // Written again within the same second, at the same size.
  std::string changed = page_;
  changed[0] = 'X';
  root_.write("page.html", changed);
  // Same size and same second as before, only the nanoseconds differ.
  setModified(path, kModified, 987654321);
  const std::string second = tagOf("");
  EXPECT_NE(second, first);
  // Replaced by a rename with the same size and the same time.
  root_.write("page.html.new", page_);
  setModified(root_.at("page.html.new"), kModified, 987654321);
  // The replacement matches the second state in size and time to the nanosecond, yet its tag must
  // differ, so the tag depends on more than size and time.
  ASSERT_EQ(std::rename(root_.at("page.html.new").c_str(), path.c_str()), 0);
  const std::string third = tagOf("");
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
  // What the client holds is no longer current.
  for (const std::string& old : {first, second}) {
    std::optional<Response> response =
        ask("GET", "/page.html", "If-None-Match: " + old + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, page_);
  }
  // The compressed variant follows: a kept one is never sent for a file
  // that has changed.
  std::optional<Response> before =
      ask("GET", "/page.html", "Accept-Encoding: br\r\n");
  ASSERT_TRUE(before);
  root_.write("page.html", changed);
  // Same size, same second, only a different nanosecond count.
  setModified(path, kModified, 1);
  std::optional<Response> after =
      ask("GET", "/page.html", "Accept-Encoding: br\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(decodedBody(before->body, "br"), page_);
  // A stale kept variant would decode to page_ here instead of changed.
  EXPECT_EQ(decodedBody(after->body, "br"), changed);
}

TEST_F(HTTPCachingTest, AFileOfThisSecondGivesNoDateToRelyOn) {
  // Changed within the current second (or later, by the system's clock):
  // a second change in that second would keep its date, so neither
  // "Last-Modified" nor a 304 for a date.
  const time_t future = std::time(nullptr) + 3600;
  setModified(root_.at("page.html"), future, 0);
  std::optional<Response> response =
      ask("GET", "/page.html",
          "If-Modified-Since: " + dateText(future + 60, kFixDate) + "\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->field("Last-Modified"));
  EXPECT_TRUE(response->field("ETag"));
  std::optional<Response> ranged = ask(
      "GET", "/page.html",
      "Range: bytes=0-9\r\nIf-Range: " + dateText(future, kFixDate) + "\r\n");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
}

// A held-up latch for the cache's worker.
class Latch {
 public:
  // The flag is set under the lock before waking every waiter, and it is never cleared, so any
  // later wait returns at once.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate handles spurious wakeups and a wait that starts after open.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST_F(HTTPCachingTest, AVariantBeingMadeHoldsUpNoOtherClient) {
  // The worker is kept busy with another file until the latch opens.
  root_.write("other.html", pageText(5000));
  struct stat attributes {};
  ASSERT_EQ(stat(root_.at("other.html").c_str(), &attributes), 0);
  // Shared, because the worker's callback holds its own copy and may run after this test's scope
  // has ended.
  auto latch = std::make_shared<Latch>();
  // Opened whatever happens, so that a failure leaves no worker waiting.
  const std::unique_ptr<Latch, void (*)(Latch*)> openAtEnd(
      latch.get(), [](Latch* held) { held->open(); });
  // A gzip job for other.html whose completion callback blocks on the latch, so no other variant
  // can be made meanwhile.
  server_->variantCache()->make(
      {FileValidator::of(attributes), ContentCoding::kGzip},
      root_.at("other.html"), [latch](SharedBytes) { latch->wait(); });
  // The br variant of page.html cannot be made while the worker is blocked, so this reply has to
  // wait.
  ASSERT_TRUE(
      client_.send("GET /page.html HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n"));
  // Meanwhile another client is answered.
  RawClient other = RawClient::connectTo(port_);
  // photo.png is never compressed, so its answer needs no worker.
  ASSERT_TRUE(other.send("GET /photo.png HTTP/1.1\r\n\r\n"));
  std::optional<Response> photo = other.readResponse();
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->status, 200);
  // Releasing the worker lets the br variant be made and the waiting reply arrive.
  latch->open();
  std::optional<Response> page = client_.readResponse();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->field("Content-Encoding"), "br");
  EXPECT_EQ(decodedBody(page->body, "br"), page_);
}

// The server as it is without caching: whatever the request asks, no
// validator, no coding, the whole file.
TEST_F(HTTPServerTest, WithoutCachingAnswersAsAlways) {
  const std::string text = pageText(6000);
  root_.write("page.html", text);
  startServer();
  for (const char* fields :
       {"If-None-Match: *\r\n",
        "If-Modified-Since: Fri, 31 Dec 9999 "
        "23:59:59 GMT\r\n",
        "If-Match: \"x\"\r\n", "Accept-Encoding: br, gzip\r\n",
        "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n"}) {
    SCOPED_TRACE(fields);
    std::optional<Response> response = fetch(
        port_, std::string("GET /page.html HTTP/1.1\r\n") + fields + "\r\n");
    ASSERT_TRUE(response);
    // Only the last entry starts with "Range".
    const bool ranged = std::string(fields).find("Range") == 0;
    EXPECT_EQ(response->status, ranged ? 206 : 200);
    std::vector<std::string> names{"accept-ranges",
                                   "access-control-allow-origin",
                                   "content-length", "content-type", "date"};
    // Index 3 places it after content-length and before content-type, keeping the names in
    // alphabetical order.
    if (ranged) names.insert(names.begin() + 3, "content-range");
    EXPECT_EQ(response->fieldNames(), names);
    EXPECT_EQ(response->body, ranged ? text.substr(0, 10) : text);
  }
}

}  // namespace
}  // namespace httptest
