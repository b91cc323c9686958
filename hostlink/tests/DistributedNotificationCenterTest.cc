// The system-wide notification center over a private session bus, with our
// own connections on both ends and with the standard D-Bus tools (gdbus,
// dbus-monitor) as independent peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/DistributedNotificationCenter.h"
#include "hostlink/tests/SessionBus.h"

namespace hostlink {
namespace {

using test::BusMonitor;
using test::SessionBus;

using std::chrono::seconds;

// Collects the notices a handler receives, for a test thread to wait on.
class Inbox {
 public:
  DistributedNotificationCenter::Handler handler() {
    return [this](const DistributedNotification& notice) {
      std::lock_guard lock(mutex_);
      notices_.push_back(notice);
      changed_.notify_all();
    };
  }
  // Waits (generously) until count notices arrived; returns them all.
  std::vector<DistributedNotification> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, seconds(30),
                      [&] { return notices_.size() >= count; });
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DistributedNotification> notices_;
};

class DistributedNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    host_ = DistributedNotificationCenter::connectToSessionBus();
    child_ = DistributedNotificationCenter::connectToSessionBus();
    ASSERT_TRUE(host_ && child_);
    ASSERT_TRUE(
        child_->addObserver("marker", std::nullopt, markers_.handler()));
  }

  void TearDown() override {
    // No handler runs once close() has returned: the inboxes may go.
    if (host_) host_->close();
    if (child_) child_->close();
  }

  // Posts a marker from host_ and waits for it at child_: every notice
  // host_ posted before has been delivered by then (the bus keeps one
  // sender's order).
  void drain() {
    ASSERT_TRUE(host_->postNotificationName("marker", "test", {}));
    ++markersSent_;
    ASSERT_EQ(markers_.waitFor(markersSent_).size(), markersSent_);
  }

  SessionBus bus_;
  std::shared_ptr<DistributedNotificationCenter> host_;
  std::shared_ptr<DistributedNotificationCenter> child_;
  Inbox markers_;
  size_t markersSent_ = 0;
};

TEST_F(DistributedNotificationCenterTest, NoticesCarryNameObjectAndValues) {
  Inbox inbox;
  ASSERT_TRUE(child_->addObserver("KXServerSendName_pair", std::nullopt,
                                  inbox.handler()));
  ASSERT_TRUE(host_->postNotificationName("KXServerSendName_other", "x", {}));
  ASSERT_TRUE(host_->postNotificationName(
      "KXServerSendName_pair", "pagehost",
      {{"KXServerSendMsgType", std::string("KXServerSendMsgTypePort")},
       {"KXServerSendMsgPortValue", uint16_t{8080}},
       {"signed", int64_t{-5}}}));
  drain();
  const std::vector<DistributedNotification> got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "KXServerSendName_pair");
  EXPECT_EQ(got[0].object, "pagehost");
  const DistributedUserInfo expected{
      {"KXServerSendMsgType", std::string("KXServerSendMsgTypePort")},
      {"KXServerSendMsgPortValue", int64_t{8080}},
      {"signed", int64_t{-5}}};
  EXPECT_EQ(got[0].userInfo, expected);
}

// The bus filters by sender object: notices of other senders never reach
// the handler. Names and objects with quotes, backslashes and commas are
// matched exactly too.
TEST_F(DistributedNotificationCenterTest, OnlyTheGivenSenderIsDelivered) {
  const struct {
    const char* name;
    const char* object;
  } kCases[] = {{"KXServerRecvName_pair", "host-app"},
                {"it's", "o'brien"},
                {"a,b='c'", "x\\y"}};
  // Observers stay until the center closes (TearDown); so do inboxes.
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Inbox& inbox = *inboxes.emplace_back(std::make_unique<Inbox>());
    ASSERT_TRUE(
        child_->addObserver(c.name, std::string(c.object), inbox.handler()));
    for (const char* sender : {"other-app", "HOST-APP", "", c.object}) {
      ASSERT_TRUE(host_->postNotificationName(c.name, sender,
                                              {{"from", std::string(sender)}}));
    }
    drain();
    const std::vector<DistributedNotification> got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].object, c.object);
  }
}

// gdbus as the sending peer: values of every integer width arrive as
// numbers, values of other types are left out, and signals of another
// shape are not notices at all.
TEST_F(DistributedNotificationCenterTest, ForeignSendersAndOddValues) {
  Inbox inbox;
  ASSERT_TRUE(child_->addObserver("odd", std::nullopt, inbox.handler()));
  const std::string emit =
      "gdbus emit --session --object-path /kx/DistributedNotification "
      "--signal kx.DistributedNotification.Notification ";
  // Only one argument: not a notice.
  ASSERT_EQ(std::system((emit + "\"'odd'\" >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((emit + "\"'odd'\" \"'host-app'\" \"{'text': <'t'>, "
                                "'byte': <byte 7>, 'u32': <uint32 4000000000>, "
                                "'u64': <uint64 18446744073709551615>, "
                                "'list': <['a', 'b']>, 'flag': <true>, "
                                "'nested': <<'deep'>>}\" >/dev/null")
                            .c_str()),
            0);
  const std::vector<DistributedNotification> got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const DistributedUserInfo expected{{"text", std::string("t")},
                                     {"byte", int64_t{7}},
                                     {"u32", int64_t{4000000000}},
                                     {"u64", int64_t{INT64_MAX}}};
  EXPECT_EQ(got[0].userInfo, expected);
}

// dbus-monitor as the independent observer of what we post: the object
// path, interface, member, body and value types exactly as a host expects.
TEST_F(DistributedNotificationCenterTest, PostedSignalAsTheBusSeesIt) {
  BusMonitor monitor("type='signal',interface='kx.DistributedNotification'");
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(host_->postNotificationName(
      "KXServerSendName_pair", "pagehost",
      {{"KXServerSendMsgPortValue", uint16_t{8080}},
       {"KXServerSendMsgFolderValue", std::string("/books/a")}}));
  // Entries come in the order of their keys: the port is the last.
  const std::string seen = monitor.readUntil("uint16 8080");
  for (const char* part :
       {"destination=(null destination)", "path=/kx/DistributedNotification;",
        "interface=kx.DistributedNotification;", "member=Notification",
        "string \"KXServerSendName_pair\"", "string \"pagehost\"",
        "string \"KXServerSendMsgPortValue\"", "uint16 8080",
        "string \"KXServerSendMsgFolderValue\"", "string \"/books/a\""}) {
    EXPECT_NE(seen.find(part), std::string::npos) << part << "\n" << seen;
  }
}

// A flood keeps its order and loses nothing; the center stays usable.
TEST_F(DistributedNotificationCenterTest, FloodArrivesWholeAndInOrder) {
  constexpr int kNotices = 10000;
  Inbox inbox;
  ASSERT_TRUE(child_->addObserver("flood", std::nullopt, inbox.handler()));
  for (int i = 0; i < kNotices; ++i) {
    ASSERT_TRUE(
        host_->postNotificationName("flood", "host", {{"i", int64_t{i}}}));
  }
  const std::vector<DistributedNotification> got = inbox.waitFor(kNotices);
  ASSERT_EQ(got.size(), static_cast<size_t>(kNotices));
  for (int i = 0; i < kNotices; ++i) {
    ASSERT_EQ(std::get<int64_t>(got[i].userInfo.at("i")), i);
  }
}

// Without a bus, or when it goes away: no center, or one that fails
// politely; nothing hangs or crashes.
TEST_F(DistributedNotificationCenterTest, BusGoneOrMissing) {
  bus_.stop();
  for (int i = 0; i < 3000 && child_->isConnected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(child_->isConnected());
  EXPECT_FALSE(child_->postNotificationName("n", "o", {}));
  EXPECT_FALSE(child_->addObserver("n", std::nullopt, [](auto&) {}));
  child_->close();
  child_->close();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(DistributedNotificationCenter::connectToSessionBus(), nullptr);
}

}  // namespace
}  // namespace hostlink
