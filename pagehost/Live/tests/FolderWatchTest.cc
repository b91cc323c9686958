// FolderWatch on real folders: one notice per save, every folder below the
// one watched (those made later too), the watch following a switch, and
// the system's watch limit, reached through this binary's own
// inotify_add_watch, which stands in front of the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/FileIO.h"
#include "dispatch/tests/TestSupport.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"
#include "pagehost/Live/FolderWatch.h"

namespace {

// Calls of inotify_add_watch that may still succeed; -1: all.
std::atomic<int> gWatchesLeft{-1};

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  using Real = int (*)(int, const char*, uint32_t);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "inotify_add_watch"));
  if (gWatchesLeft >= 0 && gWatchesLeft-- == 0) {
    gWatchesLeft = 0;
    errno = ENOSPC;
    return -1;
  }
  return real(fd, path, mask);
}

namespace httptest {
namespace {

using namespace std::chrono_literals;

// A settle time far above the microseconds between the steps of one save
// in these tests. (They are made while the watch's queue is held, besides,
// so that a loaded machine still sees each save as one.)
constexpr auto kTestSettle = 500ms;

// What each notice saw: the text of the marker file at that moment.
class Notices {
 public:
  void add(std::string marker) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(marker));
    changed_.notify_all();
  }
  // Waits for the notice number count (from 1); its marker, or "(none)".
  std::string waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    const bool came = changed_.wait_for(lock, dispatch::testing::kPatience,
                                        [&] { return seen_.size() >= count; });
    return came ? seen_[count - 1] : "(none)";
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

class FolderWatchTest : public dispatch::testing::LeakCheckedTest {
 protected:
  void SetUp() override {
    dispatch::testing::LeakCheckedTest::SetUp();
    queue_ = dispatch::SerialQueue::create("FolderWatchTest");
    log_ = CapturedLog::start();
    notices_ = std::make_shared<Notices>();
    marker_ = markers_.at("marker");
    watch_ = FolderWatch::create(
        queue_,
        [notices = notices_, marker = marker_] {
          notices->add(readText(marker));
        },
        kTestSettle);
  }
  void TearDown() override {
    queue_->sync([&] { watch_->cancel(); });
    watch_.reset();
    gWatchesLeft = -1;
    log_->stop();
    dispatch::testing::LeakCheckedTest::TearDown();
  }
  bool watch(const std::string& folder) {
    bool watched = false;
    queue_->sync([&] { watched = watch_->watch(folder); });
    return watched;
  }
  size_t watchedFolders() {
    size_t count = 0;
    queue_->sync([&] { count = watch_->watchedFolders(); });
    return count;
  }
  // Marks the notices that come from now on.
  void mark(const std::string& text) { markers_.write("marker", text); }

  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<Notices> notices_;
  TempDir book_;
  TempDir other_;
  TempDir markers_;  // Outside every folder watched.
  std::string marker_;
  std::shared_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, AnEditorsSaveInSeveralStepsIsOneNotice) {
  book_.write("pages/page1.html", "old");
  mark("save");
  ASSERT_TRUE(watch(book_.path()));
  // A temporary file beside the page, renamed over it, its mode set.
  dispatch::testing::whileHeld(queue_, [&] {
    book_.write("pages/.page1.html.swp", "new");
    std::filesystem::rename(book_.at("pages/.page1.html.swp"),
                            book_.at("pages/page1.html"));
    ::chmod(book_.at("pages/page1.html").c_str(), 0644);
  });
  EXPECT_EQ(notices_->waitFor(1), "save");
  mark("next");
  book_.write("pages/page1.html", "newer");
  // The save's steps made one notice: the next one is the next change's.
  EXPECT_EQ(notices_->waitFor(2), "next");
  EXPECT_EQ(notices_->count(), 2u);
}

TEST_F(FolderWatchTest, EveryChangeInEveryFolderBelowIsSeen) {
  book_.write("index.html", "index");
  book_.write("a/b/c/deep.html", "deep");
  book_.write("a/gone.html", "gone");
  ASSERT_TRUE(watch(book_.path()));
  EXPECT_EQ(watchedFolders(), 4u);
  const struct {
    const char* name;
    std::function<void()> change;
  } kChanges[] = {
      {"page three levels deep", [&] { book_.write("a/b/c/deep.html", "x"); }},
      {"file removed",
       [&] { std::filesystem::remove(book_.at("a/gone.html")); }},
      {"file renamed",
       [&] {
         std::filesystem::rename(book_.at("index.html"), book_.at("i.html"));
       }},
      {"folders made",
       [&] { std::filesystem::create_directories(book_.at("new/deeper")); }},
      {"file in a folder made after the start",
       [&] { book_.write("new/deeper/late.html", "late"); }},
      {"mode changed",
       [&] { ::chmod(book_.at("a/b/c/deep.html").c_str(), 0600); }},
  };
  size_t count = 0;
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    mark(c.name);
    // A change of several steps ("folders made") is one notice.
    dispatch::testing::whileHeld(queue_, c.change);
    EXPECT_EQ(notices_->waitFor(++count), c.name);
  }
  EXPECT_EQ(watchedFolders(), 6u);
}

TEST_F(FolderWatchTest, FollowsAFolderSwitch) {
  book_.write("index.html", "first book");
  other_.write("index.html", "second book");
  ASSERT_TRUE(watch(book_.path()));
  ASSERT_TRUE(watch(other_.path()));
  mark("old folder");
  book_.write("index.html", "changed");
  mark("new folder");
  other_.write("index.html", "changed");
  // The old folder's change made no notice of its own.
  EXPECT_EQ(notices_->waitFor(1), "new folder");
  mark("again");
  other_.write("more.html", "more");
  EXPECT_EQ(notices_->waitFor(2), "again");
}

TEST_F(FolderWatchTest, AtTheWatchLimitItWarnsAndGivesNoNotices) {
  book_.write("a/b/c/deep.html", "deep");
  gWatchesLeft = 2;
  EXPECT_FALSE(watch(book_.path()));
  EXPECT_EQ(watchedFolders(), 0u);
  const std::vector<std::string> logged = log_->texts();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("FolderWatch: cannot watch "), std::string::npos);
  EXPECT_NE(logged[0].find("serving on without live notices"),
            std::string::npos);
  // Once watches are free again, the next watch works.
  gWatchesLeft = -1;
  ASSERT_TRUE(watch(book_.path()));
  mark("after");
  book_.write("a/b/c/deep.html", "changed");
  EXPECT_EQ(notices_->waitFor(1), "after");
}

// A connection that notes, as it answers, whether the watch on its queue
// was still walking folders.
class NotingConnection : public HTTPConnection {
 public:
  static HTTPServer::ConnectionClass factory(std::function<void()> note) {
    return [note](std::shared_ptr<QueueSocket> socket,
                  std::shared_ptr<const HTTPConfig> config) {
      std::shared_ptr<NotingConnection> connection(
          new NotingConnection(std::move(socket), std::move(config), note));
      connection->attachToSocket();
      return std::static_pointer_cast<HTTPConnection>(connection);
    };
  }
  std::shared_ptr<HTTPResponse> httpResponseForMethod(
      const std::string& method,
      const std::optional<std::string>& path) override {
    note_();
    return HTTPConnection::httpResponseForMethod(method, path);
  }

 private:
  NotingConnection(std::shared_ptr<QueueSocket> socket,
                   std::shared_ptr<const HTTPConfig> config,
                   std::function<void()> note)
      : HTTPConnection(std::move(socket), std::move(config)),
        note_(std::move(note)) {}
  std::function<void()> note_;
};

// The kernel's queue of events overflows under a tree of thousands of
// folders: the tree is walked again from its root, a few folders a turn on
// the server's connection queue, and a request is answered meanwhile.
class FolderWatchBurstTest : public HTTPServerTest {};

TEST_F(FolderWatchBurstTest, AnOverflowIsWalkedOnceWhileRequestsAreAnswered) {
  constexpr int kBranches = 20;
  constexpr int kLeaves = 100;  // 2,000 folders, the branches and the root.
  for (int i = 0; i < kBranches; ++i) {
    for (int j = 0; j < kLeaves; ++j) {
      std::filesystem::create_directories(
          root_.at("b" + std::to_string(i) + "/l" + std::to_string(j)));
    }
  }
  root_.write("index.html", "the book");
  const std::shared_ptr<dispatch::SerialQueue> queue =
      server_->connectionQueue();
  std::atomic<int> notices{0};
  std::shared_ptr<FolderWatch> watch =
      FolderWatch::create(queue, [&notices] { ++notices; });
  std::atomic<int> answered{0};
  std::atomic<int> answeredWhileWalking{0};
  server_->setConnectionClass(NotingConnection::factory([&] {
    ++answered;
    if (watch->walking()) ++answeredWhileWalking;
  }));
  bool watched = false;
  queue->sync([&] { watched = watch->watch(root_.path()); });
  ASSERT_TRUE(watched);
  const size_t folders = 1 + kBranches + kBranches * kLeaves;
  size_t watching = 0;
  queue->sync([&] { watching = watch->watchedFolders(); });
  ASSERT_EQ(watching, folders);
  startServer();

  // More events than the kernel queues, while the queue is held: writes to
  // two files in turn (the kernel merges an event only with the one just
  // before it).
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  const base::UniqueFd files[] = {
      base::openFile(root_.write("b0/l0/one.txt", ""), O_WRONLY),
      base::openFile(root_.write("b1/l1/two.txt", ""), O_WRONLY)};
  ASSERT_TRUE(files[0] && files[1]);
  dispatch::testing::whileHeld(queue, [&] {
    for (int n = 0; n < queued + 100; ++n) {
      ASSERT_EQ(::write(files[n % 2].get(), "x", 1), 1);
    }
  });
  // The walk has begun once the queued events have been read.
  const auto walking = [&] {
    bool now = false;
    queue->sync([&] { now = watch->walking(); });
    return now;
  };
  ASSERT_TRUE(dispatch::testing::eventually(walking));
  std::optional<Response> response =
      fetch(port_, "GET /index.html HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "the book");
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(answeredWhileWalking, 1);
  // The walk ends with the tree watched as before, and the burst made a
  // notice.
  ASSERT_TRUE(dispatch::testing::eventually([&] { return !walking(); }));
  queue->sync([&] { watching = watch->watchedFolders(); });
  EXPECT_EQ(watching, folders);
  EXPECT_TRUE(dispatch::testing::eventually([&] { return notices > 0; }));
  queue->sync([&] { watch->cancel(); });
}

}  // namespace
}  // namespace httptest
