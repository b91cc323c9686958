// A real browser engine previews the sample book: headless Chromium loads
// every page with its style sheets, scripts and images from the server, and
// seeks in an audio clip, which it can only do through range requests. The
// server side records every lookup through a connection class of its own.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// One request as the server saw it.
struct Lookup {
  // The request method as the server received it.
  std::string method;
  // The request path, or "(none)" when the request carried none.
  std::string uri;
  // The value of the Range field, absent when the request had none.
  std::optional<std::string> range;
  // Whether the base connection produced a response; a null response means nothing was found.
  bool found;
};

// Connections record from the server's side while the test reads from its own thread, so both
// sides lock; lookups returns a copy that can be iterated without the lock.
class LookupLog {
 public:
  void add(Lookup lookup) {
    std::lock_guard lock(mutex_);
    lookups_.push_back(std::move(lookup));
  }
  std::vector<Lookup> lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  std::mutex mutex_;
  std::vector<Lookup> lookups_;
};

class RecordingConnection : public HTTPConnection {
 public:
  // Each connection the server creates gets the same shared log. The constructor is private, so
  // connections are created only here, and attachToSocket runs only once the shared_ptr owns the
  // connection.
  static HTTPServer::ConnectionClass factory(std::shared_ptr<LookupLog> log) {
    return [log](std::shared_ptr<QueueSocket> sock,
                 std::shared_ptr<const HTTPConfig> config) {
      // new rather than make_shared, because make_shared cannot reach a private constructor.
      std::shared_ptr<RecordingConnection> connection(
          new RecordingConnection(std::move(sock), std::move(config), log));
      connection->attachToSocket();
      return std::static_pointer_cast<HTTPConnection>(connection);
    };
  }

  // Delegates to the base class and returns its result unchanged, so the recording never alters
  // what is served.
  std::shared_ptr<HTTPResponse> httpResponseForMethod(
      const std::string& method,
      const std::optional<std::string>& path) override {
    std::shared_ptr<HTTPResponse> response =
        HTTPConnection::httpResponseForMethod(method, path);
    // The Range field is read from the current request, which is how range lookups of the clip are
    // told apart.
    log_->add({method, path.value_or("(none)"), request()->headerField("Range"),
               response != nullptr});
    return response;
  }

 private:
  RecordingConnection(std::shared_ptr<QueueSocket> sock,
                      std::shared_ptr<const HTTPConfig> config,
                      std::shared_ptr<LookupLog> log)
      : HTTPConnection(std::move(sock), std::move(config)),
        log_(std::move(log)) {}
  const std::shared_ptr<LookupLog> log_;
};

// Loads every page in a frame, lists what each frame loaded with its
// status, then seeks in the long clip.
constexpr char kCheckPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>check</title></head><body>
<pre id="result">running</pre><script>
const pages = ['index.html', 'pages/page1.html', 'pages/page2.html',
               'pages/page3.html', 'pages/page4.html'];
const lines = [];
function loadInFrame(src) {
  return new Promise(resolve => {
    const frame = document.createElement('iframe');
    frame.onload = () => resolve(frame);
    frame.src = src;
    document.body.appendChild(frame);
  });
}
async function run() {
  for (const page of pages) await loadInFrame(page);
  for (const frame of document.querySelectorAll('iframe')) {
    for (const entry of frame.contentWindow.performance.getEntriesByType('resource')) {
      lines.push('resource ' + entry.responseStatus + ' ' + new URL(entry.name).pathname);
    }
  }
  const audio = frame0Audio();
  await new Promise((resolve, reject) => {
    if (audio.readyState >= 1) resolve();
    audio.onloadedmetadata = resolve;
    audio.onerror = () => reject('media error ' + (audio.error && audio.error.code));
  });
  lines.push('duration ' + audio.duration.toFixed(1));
  lines.push('seekable ' + audio.seekable.length + ' ' + (audio.seekable.length ?
      audio.seekable.start(0).toFixed(1) + '-' + audio.seekable.end(0).toFixed(1) : '-'));
  const seeked = new Promise(resolve => audio.onseeked = resolve);
  audio.currentTime = 15;
  await seeked;
  lines.push('seeked ' + audio.currentTime.toFixed(1));
  document.getElementById('result').textContent = lines.join('\n') + '\ndone';
}
// The book's own audio element, on its contents page.
function frame0Audio() {
  return document.querySelector('iframe').contentDocument.getElementById('river');
}
run().catch(error => {
  document.getElementById('result').textContent = 'failed ' + error;
});
</script></body></html>
)";

class HTTPChromiumTest : public HTTPServerTest {};

TEST_F(HTTPChromiumTest, PreviewsTheSampleBookAndSeeksInItsClip) {
  // The test needs a chromium binary it can run.
  ASSERT_TRUE(requireTool("chromium"));
  // PROJECT_SOURCE_DIR is supplied by the build; the whole book is copied recursively into the
  // served root.
  std::filesystem::copy(PROJECT_SOURCE_DIR "/samples/book", root_.path(),
                        std::filesystem::copy_options::recursive);
  // Served from the same origin as the book, so the script may read each frame's document and
  // performance entries.
  root_.write("preview-check.html", kCheckPage);
  auto lookups = std::make_shared<LookupLog>();
  // Installed before the server starts, so every connection records its lookups.
  server_->setConnectionClass(RecordingConnection::factory(lookups));
  startServer();

  TempDir profile;
  // The virtual time budget lets the page run for up to 30 virtual seconds before --dump-dom
  // prints the resulting DOM; the autoplay policy lets the audio load without a user gesture.
  ToolResult chromium = runTool(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
       "--disable-background-networking", "--no-first-run",
       "--user-data-dir=" + profile.path(),
       "--autoplay-policy=no-user-gesture-required",
       "--virtual-time-budget=30000", "--dump-dom",
       "http://127.0.0.1:" + std::to_string(port_) + "/preview-check.html"});
  EXPECT_EQ(chromium.status, 0) << chromium.err;
  const std::string& dom = chromium.out;
  // "done" is written only after every step succeeded; a failure writes "failed" and its error
  // instead.
  EXPECT_NE(dom.find("\ndone</pre>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("duration 20.0\n"), std::string::npos) << dom;
  // Without range support the engine could not seek the clip at all.
  EXPECT_NE(dom.find("seekable 1 0.0-20.0\n"), std::string::npos) << dom;
  EXPECT_NE(dom.find("seeked 15.0\n"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("resource 404"), std::string::npos) << dom;
  for (const char* resource :
       {"/css/book.css", "/js/book.js", "/images/cover.png",
        "/images/illustrations/plate1.png",
        "/images/illustrations/plate2.png"}) {
    EXPECT_NE(dom.find(std::string("resource 200 ") + resource),
              std::string::npos)
        << resource;
  }

  bool clipRanged = false;
  std::vector<std::string> seen;
  for (const Lookup& lookup : lookups->lookups()) {
    seen.push_back(lookup.method + " " + lookup.uri + " " +
                   lookup.range.value_or("-"));
    // The engine asks for an icon of its own; the book has none.
    if (lookup.uri == "/favicon.ico") continue;
    EXPECT_TRUE(lookup.found) << lookup.uri << " was not found";
    if (lookup.uri == "/media/river.wav" && lookup.range) clipRanged = true;
  }
  // On failure, prints every lookup as method, path and range.
  EXPECT_TRUE(clipRanged) << testing::PrintToString(seen);
}

}  // namespace
}  // namespace httptest
