#include "pagehost/Live/LivePreview.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/UUID.h"
#include "pagebook/HostProtocol.h"
#include "pagehost/Core/Responses/HTTPDataResponse.h"
#include "pagehost/Live/LiveConnection.h"
#include "pagehost/Live/LiveEventStream.h"

namespace {

namespace protocol = pagebook::protocol;

// The page around the book. It keeps the page the frame shows in its own
// address's fragment, so that reloading the page itself comes back there,
// follows that fragment when it changes, and starts from the state it was
// served with, so that a change made before its stream opens still reloads
// the frame. Whatever the fragment says, the frame shows only pages of this
// server: the fragment is read with the URL parser's own rules (which read
// "/\host" as "//host") and kept only when its origin is this one. A
// notice never leaves the frame emptier than it was: until the page it was
// sent to has loaded, the frame still holds the document before (at first
// the empty one it was made with), and reloading that would cancel the
// page on its way, so the frame is sent to that page again instead.
constexpr char kPageHead[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Live preview</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; }
iframe { display: block; border: 0; width: 100%; height: 100%; }
</style></head>
<body><iframe id="book" title="book"></iframe>
<script>
'use strict';
const served = ')";

constexpr char kPageTail[] = R"(';
const frame = document.getElementById('book');
let seen = served.split(' ');
// The page the frame was sent to and has not loaded yet, or null.
let onItsWay = null;

// The page of this server the fragment names, "/" for anything else.
function pageInFragment() {
  try {
    const url = new URL(decodeURI(location.hash.slice(1)) || '/',
                        location.origin);
    if (url.origin === location.origin) {
      return url.pathname + url.search + url.hash;
    }
  } catch (malformed) {}
  return '/';
}
function pageShown() {
  try {
    const shown = frame.contentWindow.location;
    return shown.pathname + shown.search + shown.hash;
  } catch (notSameOrigin) {
    return null;
  }
}
function show(page) {
  onItsWay = page;
  frame.src = page;
}
frame.addEventListener('load', () => {
  const page = pageShown();
  if (page === 'blank') return;
  onItsWay = null;
  if (page === null) return;
  history.replaceState(null, '', '#' + encodeURI(page));
  try { document.title = frame.contentDocument.title || 'Live preview'; }
  catch (notSameOrigin) {}
});
window.addEventListener('hashchange', () => {
  const page = pageInFragment();
  if (page !== pageShown()) show(page);
});
show(pageInFragment());

function reloadFrame() {
  if (onItsWay !== null) {
    show(onItsWay);
    return;
  }
  try { frame.contentWindow.location.reload(); }
  catch (notSameOrigin) { show(pageInFragment()); }
}
const events = new EventSource(')";

constexpr char kPageEnd[] = R"(');
events.onmessage = (event) => {
  const [folder, change] = event.data.split(' ');
  if (folder !== seen[0]) {
    show('/');
  } else if (change !== seen[1]) {
    reloadFrame();
  }
  seen = [folder, change];
};
</script></body></html>
)";

}  // namespace

LivePreview::LivePreview(std::shared_ptr<dispatch::SerialQueue> connectionQueue,
                         Timing timing)
    : connectionQueue_(std::move(connectionQueue)), timing_(timing) {}

std::shared_ptr<LivePreview> LivePreview::create(
    std::shared_ptr<dispatch::SerialQueue> connectionQueue) {
  return create(std::move(connectionQueue), Timing{});
}

std::shared_ptr<LivePreview> LivePreview::create(
    std::shared_ptr<dispatch::SerialQueue> connectionQueue, Timing timing) {
  return std::shared_ptr<LivePreview>(
      new LivePreview(std::move(connectionQueue), timing));
}

LivePreview::~LivePreview() {
  // Owners stop first; without it the watch and the timer still go.
  if (watch_) watch_->cancel();
  if (keepAliveTimer_) keepAliveTimer_->cancel();
}

template <typename Result>
Result LivePreview::onQueue(const std::function<Result()>& body) {
  if (connectionQueue_->isCurrent()) return body();
  if constexpr (std::is_void_v<Result>) {
    connectionQueue_->sync(body);
  } else {
    std::optional<Result> result;
    connectionQueue_->sync([&] { result = body(); });
    return std::move(*result);
  }
}

HTTPServer::ConnectionClass LivePreview::connectionClass() {
  return LiveConnection::factory(weak_from_this());
}

void LivePreview::serveFolder(const std::string& folder) {
  onQueue<void>([this, &folder] {
    if (!watch_) {
      std::weak_ptr<LivePreview> weak = weak_from_this();
      watch_ = FolderWatch::create(
          connectionQueue_,
          [weak] {
            if (std::shared_ptr<LivePreview> self = weak.lock()) {
              self->folderChanged();
            }
          },
          timing_.settle);
    }
    // Watched again even when it is the same folder: its subfolders may
    // have changed while nothing was watched.
    watch_->watch(folder);
    if (folder == folder_ && !folderToken_.empty()) return;
    folder_ = folder;
    folderToken_ = base::newUUIDString();
    changes_ = 0;
    const std::string now = state();
    for (auto& [key, weak] : streams_) {
      if (std::shared_ptr<LiveEventStream> stream = weak.lock()) {
        stream->sendState(now);
      }
    }
  });
}

void LivePreview::stop() {
  onQueue<void>([this] {
    if (watch_) watch_->cancel();
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    keepAliveTimer_.reset();
  });
}

size_t LivePreview::numberOfStreams() {
  return onQueue<size_t>([this] { return streams_.size(); });
}

std::string LivePreview::state() const {
  return folderToken_ + " " + std::to_string(changes_);
}

bool LivePreview::isLivePath(const std::string& path) {
  const std::string_view prefix = protocol::kLivePreviewPath;
  return path.compare(0, prefix.size(), prefix) == 0 ||
         path == prefix.substr(0, prefix.size() - 1);
}

std::string LivePreview::page() const {
  return std::string(kPageHead) + state() + kPageTail +
         protocol::kLiveEventsPath + kPageEnd;
}

std::shared_ptr<HTTPResponse> LivePreview::responseForPath(
    const std::string& path, const std::weak_ptr<HTTPConnection>& connection) {
  const std::string_view prefix = protocol::kLivePreviewPath;
  if (path == prefix || path == prefix.substr(0, prefix.size() - 1)) {
    return std::make_shared<HTTPDataResponse>(
        page(),
        HTTPDataResponse::Fields{{"Content-Type", "text/html; charset=utf-8"},
                                 {"Cache-Control", "no-store"}});
  }
  if (path != protocol::kLiveEventsPath) return nullptr;
  auto stream =
      std::make_shared<LiveEventStream>(connection, weak_from_this(), state());
  streams_.emplace(stream.get(), stream);
  if (!keepAliveTimer_) {
    std::weak_ptr<LivePreview> weak = weak_from_this();
    keepAliveTimer_ =
        dispatch::Timer::repeating(timing_.keepAlive, connectionQueue_, [weak] {
          if (std::shared_ptr<LivePreview> self = weak.lock()) {
            self->keepStreamsAlive();
          }
        });
  }
  return stream;
}

void LivePreview::streamDidClose(const LiveEventStream* stream) {
  streams_.erase(stream);
  // An idle preview wakes nobody.
  if (streams_.empty() && keepAliveTimer_) {
    keepAliveTimer_->cancel();
    keepAliveTimer_.reset();
  }
}

void LivePreview::folderChanged() {
  ++changes_;
  const std::string now = state();
  for (auto& [key, weak] : streams_) {
    if (std::shared_ptr<LiveEventStream> stream = weak.lock()) {
      stream->sendState(now);
    }
  }
}

void LivePreview::keepStreamsAlive() {
  for (auto& [key, weak] : streams_) {
    if (std::shared_ptr<LiveEventStream> stream = weak.lock()) {
      stream->sendComment();
    }
  }
}
