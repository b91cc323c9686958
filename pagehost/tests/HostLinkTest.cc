// pagehost as the host's child, end to end over a private session bus:
// the port messages, the host's exit and new-folder messages, the host
// check, and what it does with messages it must not act on. The host side
// is the host link's messages (what the host kit sends too); gdbus and
// dbus-monitor are the independent peers of one test each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/FileIO.h"
#include "base/UUID.h"
#include "base/tests/ChildProcess.h"
#include "hostlink/DistributedNotificationCenter.h"
#include "hostlink/HostMessages.h"
#include "hostlink/tests/SessionBus.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"
#include "pagehost/tests/ListeningPort.h"

namespace httptest {
namespace {

using base::test::ChildProcess;
using hostlink::Clock;
using hostlink::DistributedNotificationCenter;
using hostlink::DistributedUserInfo;
using hostlink::PortMessage;
using hostlink::PortMessages;
using std::chrono::seconds;

// This test is the host: its identifier and process id.
constexpr char kHostIdentifier[] = "pagehost_host_link_tests";
// Generous: only a program that never does it runs into these.
constexpr auto kPatience = seconds(20);

// GET path on a fresh connection; status 0 when no response came.
Response get(uint16_t port, const std::string& path) {
  return fetch(port,
               "GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
      .value_or(Response{});
}

// One pagehost started the way a host starts it.
class Child {
 public:
  struct Options {
    std::string folder;
    std::optional<std::string> hostIdentifier = std::string(kHostIdentifier);
    std::optional<pid_t> hostPid = ::getpid();
    std::optional<std::string> pairKey = base::newUUIDString();
    // More of the environment, as NAME=VALUE.
    std::vector<std::string> environment;
  };

  Child(const Options& options, const std::string& errorPath)
      : pairKey_(options.pairKey.value_or("(null)")) {
    std::vector<std::string> env{"KXHttpServerDocumentKey=" + options.folder};
    // Unset variables must not be inherited from the test's environment.
    ::unsetenv("KXHttpServerParentProcessBundleIdentifierKey");
    ::unsetenv("KXHostProgramPID");
    ::unsetenv("KXHttpServerParentChildPairProcessKey");
    ::unsetenv("KXHttpServerPrivatePreviewKey");
    ::unsetenv("KXHttpServerAccessKey");
    if (options.hostIdentifier) {
      env.push_back("KXHttpServerParentProcessBundleIdentifierKey=" +
                    *options.hostIdentifier);
    }
    if (options.hostPid) {
      env.push_back("KXHostProgramPID=" + std::to_string(*options.hostPid));
    }
    if (options.pairKey) {
      env.push_back("KXHttpServerParentChildPairProcessKey=" +
                    *options.pairKey);
    }
    env.insert(env.end(), options.environment.begin(),
               options.environment.end());
    errors_ = base::openFile(errorPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    base::test::ChildOptions childOptions;
    childOptions.outputFd = errors_.get();
    childOptions.environment = env;
    process_ = std::make_unique<ChildProcess>(
        PAGEHOST_BINARY, std::vector<std::string>{}, childOptions);
  }
  // One that has not quit is killed; the process's owner reaps it.
  ~Child() { process_->kill(SIGKILL); }

  pid_t pid() const { return process_->pid(); }
  const std::string& pairKey() const { return pairKey_; }

  // The exit status (ChildProcess::wait) once it has quit by itself;
  // nothing if it still runs after timeout.
  std::optional<int> exitStatusWithin(std::chrono::milliseconds timeout) {
    return process_->waitFor(timeout);
  }
  bool running() { return process_->running(); }

 private:
  std::string pairKey_;
  base::UniqueFd errors_;
  std::unique_ptr<ChildProcess> process_;
};

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    host_ = DistributedNotificationCenter::connectToSessionBus();
    ASSERT_TRUE(host_);
    root_.write("first/index.html", "first folder");
    root_.write("second/index.html", "second folder");
    root_.write("a-file", "not a folder");
  }
  void TearDown() override {
    if (host_) host_->close();
  }

  // Starts pagehost on folder and waits for its first port message.
  std::unique_ptr<Child> launch(Child::Options options, PortMessages& ports,
                                std::optional<PortMessage>* first) {
    if (options.folder.empty()) options.folder = root_.at("first");
    if (options.pairKey) {
      EXPECT_TRUE(
          ports.observe(*host_, *options.pairKey, std::string("pagehost")));
    }
    auto child = std::make_unique<Child>(options, root_.at("stderr.txt"));
    EXPECT_GT(child->pid(), 0);
    if (first != nullptr) *first = ports.next(kPatience);
    return child;
  }

  // Port messages of one child. Observers stay until host_ closes in
  // TearDown, so their collections live as long as the fixture.
  PortMessages& newPorts() {
    return *ports_.emplace_back(std::make_unique<PortMessages>());
  }

  hostlink::test::SessionBus bus_;
  TempDir root_;
  std::vector<std::unique_ptr<PortMessages>> ports_;
  std::shared_ptr<DistributedNotificationCenter> host_;
};

// dbus-monitor, an independent observer, sees exactly one port message
// after launch, from "pagehost", with the port as a 16-bit number and the
// folder; the host kit sees the same.
TEST_F(HostLinkTest, LaunchSendsOnePortMessageWithPortAndFolder) {
  const std::string pairKey = base::newUUIDString();
  hostlink::test::BusMonitor monitor(
      "type='signal',interface='kx.DistributedNotification',"
      "arg0='KXServerSendName_" +
      pairKey + "'");
  ASSERT_TRUE(monitor.ok());

  PortMessages& ports = newPorts();
  std::optional<PortMessage> first;
  Child::Options options;
  options.pairKey = pairKey;
  auto child = launch(options, ports, &first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->senderObject, "pagehost");
  EXPECT_EQ(first->folder, root_.at("first"));
  EXPECT_EQ(std::optional<uint16_t>(first->port),
            listeningPortOf(child->pid()));
  EXPECT_EQ(get(first->port, "/").body, "first folder");

  // Entries come in the order of their keys; the type is the last.
  const std::string seen = monitor.readUntil("KXServerSendMsgTypePort");
  // A second message would come within this exit round trip.
  ASSERT_TRUE(hostlink::sendExit(*host_, pairKey, kHostIdentifier));
  EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
  EXPECT_EQ(ports.pending(), 0u);
  for (const std::string& part :
       {std::string("member=Notification"),
        "string \"KXServerSendName_" + pairKey + "\"",
        std::string("string \"pagehost\""),
        std::string("string \"KXServerSendMsgTypePort\""),
        "uint16 " + std::to_string(first->port),
        "string \"" + root_.at("first") + "\""}) {
    EXPECT_NE(seen.find(part), std::string::npos) << part << "\n" << seen;
  }
  EXPECT_EQ(
      seen.find("member=Notification", seen.find("member=Notification") + 1),
      std::string::npos)
      << "more than one port message:\n"
      << seen;
}

// A switch gives a second port message on the same port with the new
// folder, which is then served; folders that do not exist or are files are
// served as such (nothing found) and the program stays in hand.
TEST_F(HostLinkTest, FolderSwitchesKeepThePort) {
  PortMessages& ports = newPorts();
  std::optional<PortMessage> first;
  auto child = launch({}, ports, &first);
  ASSERT_TRUE(first);
  const struct {
    const char* folder;
    int status;
    const char* body;
  } kCases[] = {{"second", 200, "second folder"},
                {"missing", 404, nullptr},
                {"a-file", 404, nullptr},
                {"first", 200, "first folder"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(hostlink::sendNewFolder(*host_, child->pairKey(),
                                        kHostIdentifier, root_.at(c.folder)));
    const std::optional<PortMessage> next = ports.next(kPatience);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->port, first->port);
    EXPECT_EQ(next->folder, root_.at(c.folder));
    const Response got = get(next->port, "/");
    EXPECT_EQ(got.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  ASSERT_TRUE(hostlink::sendExit(*host_, child->pairKey(), kHostIdentifier));
  EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
}

// The exit message in any letter case, from the host kit and from gdbus.
TEST_F(HostLinkTest, ExitMessageInAnyLetterCaseQuits) {
  const struct {
    const char* type;
    bool throughGdbus;
  } kCases[] = {{"KXServerRecvMsgTypeExit", false},
                {"kxserverrecvmsgtypeexit", false},
                {"KXSERVERRECVMSGTYPEEXIT", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    PortMessages& ports = newPorts();
    std::optional<PortMessage> first;
    auto child = launch({}, ports, &first);
    ASSERT_TRUE(first);
    if (c.throughGdbus) {
      const std::string emit =
          "gdbus emit --session --object-path /kx/DistributedNotification "
          "--signal kx.DistributedNotification.Notification "
          "\"'KXServerRecvName_" +
          child->pairKey() + "'\" \"'" + kHostIdentifier +
          "'\" \"{'KXServerRecvMsgType': <'" + c.type + "'>}\" >/dev/null";
      ASSERT_EQ(std::system(emit.c_str()), 0);
    } else {
      ASSERT_TRUE(hostlink::sendExit(*host_, child->pairKey(), kHostIdentifier,
                                     c.type));
    }
    EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
  }
}

// Messages pagehost must not act on: from another sender, of unknown or
// missing type, of the wrong value types, a switch without a folder, a
// flood. It keeps serving the folder it served, sends no port message, and
// still quits on the exit message.
TEST_F(HostLinkTest, MessagesItMustNotActOn) {
  PortMessages& ports = newPorts();
  std::optional<PortMessage> first;
  auto child = launch({}, ports, &first);
  ASSERT_TRUE(first);
  const std::string name = "KXServerRecvName_" + child->pairKey();
  const std::string huge(1 << 20, 'x');
  const struct {
    const char* what;
    std::string sender;
    DistributedUserInfo info;
  } kCases[] = {
      {"exit from another sender",
       "other-app",
       {{"KXServerRecvMsgType", std::string("KXServerRecvMsgTypeExit")}}},
      {"exit from the host in other letter case",
       "PAGEHOST_HOST_LINK_TESTS",
       {{"KXServerRecvMsgType", std::string("KXServerRecvMsgTypeExit")}}},
      {"unknown type",
       kHostIdentifier,
       {{"KXServerRecvMsgType", std::string("KXServerRecvMsgTypeReload")}}},
      {"no type",
       kHostIdentifier,
       {{"KXServerRecvMsgNewFolderValue", root_.at("second")}}},
      {"empty type", kHostIdentifier, {{"KXServerRecvMsgType", std::string()}}},
      {"type as a number",
       kHostIdentifier,
       {{"KXServerRecvMsgType", int64_t{2}}}},
      {"huge type", kHostIdentifier, {{"KXServerRecvMsgType", huge}}},
      {"switch without a folder",
       kHostIdentifier,
       {{"KXServerRecvMsgType", std::string("KXServerRecvMsgTypeNewFolder")}}},
      {"switch with a number for a folder",
       kHostIdentifier,
       {{"KXServerRecvMsgType", std::string("KXServerRecvMsgTypeNewFolder")},
        {"KXServerRecvMsgNewFolderValue", uint16_t{7}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_->postNotificationName(name, c.sender, c.info));
  }
  // An array where text belongs: only gdbus can send that.
  ASSERT_EQ(std::system(("gdbus emit --session --object-path "
                         "/kx/DistributedNotification --signal "
                         "kx.DistributedNotification.Notification \"'" +
                         name + "'\" \"'" + kHostIdentifier +
                         "'\" \"{'KXServerRecvMsgType': <['x']>}\" "
                         ">/dev/null")
                            .c_str()),
            0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(host_->postNotificationName(
        name, kHostIdentifier,
        {{"KXServerRecvMsgType", std::string("flood")}}));
  }
  EXPECT_EQ(get(first->port, "/").body, "first folder");
  EXPECT_TRUE(child->running());
  ASSERT_TRUE(hostlink::sendExit(*host_, child->pairKey(), kHostIdentifier));
  EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
  EXPECT_EQ(ports.pending(), 0u);
}

// The host check: pagehost quits by itself when its host is not there,
// whether the host ended, was never given, or the process id belongs to
// another program; also without any session bus.
TEST_F(HostLinkTest, QuitsWhenTheHostIsGone) {
  enum class Host { kEnds, kNeverGiven, kAnotherProgram, kEndsWithoutBus };
  for (Host host : {Host::kEnds, Host::kNeverGiven, Host::kAnotherProgram,
                    Host::kEndsWithoutBus}) {
    SCOPED_TRACE(static_cast<int>(host));
    // A stand-in host: a process whose identifier is "sleep".
    ChildProcess standIn("/bin/sleep", {"60"}, {});
    ASSERT_TRUE(standIn.started());
    Child::Options options;
    options.hostIdentifier = "sleep";
    options.hostPid = standIn.pid();
    if (host == Host::kNeverGiven) {
      options.hostIdentifier.reset();
      options.hostPid.reset();
    } else if (host == Host::kAnotherProgram) {
      options.hostIdentifier = "some-host";
    }
    if (host == Host::kEndsWithoutBus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    PortMessages& ports = newPorts();
    auto child = launch(options, ports, nullptr);
    if (host == Host::kEndsWithoutBus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    if (host == Host::kEnds || host == Host::kEndsWithoutBus) {
      // It serves, and is still there while its host runs. (Without a
      // host it may have quit before a loaded machine lets the test ask.)
      std::optional<uint16_t> port;
      for (auto until = Clock::now() + kPatience; !port && Clock::now() < until;
           std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        port = listeningPortOf(child->pid());
      }
      ASSERT_TRUE(port);
      EXPECT_EQ(get(*port, "/").body, "first folder");
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_TRUE(child->running());
    }
    standIn.kill(SIGKILL);
    standIn.wait();
    EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
  }
}

// A private preview: its port messages carry the key, one drawn at each
// start or the host's, the same after a folder switch; the desk's own view
// needs no key. A host's key that is not usable is replaced by a drawn one,
// with a warning that does not show it. No key reaches standard error.
// Without the variables (or with another value) no message carries a key.
TEST_F(HostLinkTest, APrivatePreviewReportsItsKey) {
  const std::string hostKey = "A_host-key-kept-across-restarts";
  const struct {
    const char* what;
    std::vector<std::string> environment;
    bool keyed;
    std::optional<std::string> key;  // The host's; nothing: drawn.
    bool warned;
  } kCases[] = {
      {"open", {}, false, {}, false},
      {"another value",
       {"KXHttpServerPrivatePreviewKey=yes"},
       false,
       {},
       false},
      {"drawn", {"KXHttpServerPrivatePreviewKey=1"}, true, {}, false},
      {"the host's",
       {"KXHttpServerAccessKey=" + hostKey},
       true,
       hostKey,
       false},
      {"the host's beside 0",
       {"KXHttpServerPrivatePreviewKey=0", "KXHttpServerAccessKey=" + hostKey},
       true,
       hostKey,
       false},
      {"the host's unusable",
       {"KXHttpServerAccessKey=short key"},
       true,
       {},
       true},
  };
  std::vector<std::string> drawn;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.what);
      PortMessages& ports = newPorts();
      std::optional<PortMessage> first;
      Child::Options options;
      options.environment = c.environment;
      auto child = launch(options, ports, &first);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->accessKey.has_value(), c.keyed);
      if (c.key) {
        EXPECT_EQ(first->accessKey, c.key);
      } else if (c.keyed && first->accessKey) {
        EXPECT_EQ(first->accessKey->size(), 22u);
        EXPECT_TRUE(pagebook::protocol::isUsableAccessKey(*first->accessKey));
        drawn.push_back(*first->accessKey);
      }
      EXPECT_EQ(get(first->port, "/").body, "first folder");
      ASSERT_TRUE(hostlink::sendNewFolder(*host_, child->pairKey(),
                                          kHostIdentifier, root_.at("second")));
      const std::optional<PortMessage> next = ports.next(kPatience);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->accessKey, first->accessKey);
      EXPECT_EQ(get(next->port, "/").body, "second folder");
      ASSERT_TRUE(
          hostlink::sendExit(*host_, child->pairKey(), kHostIdentifier));
      EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
      const std::string errors =
          base::readWholeFile(root_.at("stderr.txt"), nullptr).value_or("");
      if (first->accessKey) {
        EXPECT_EQ(errors.find(*first->accessKey), std::string::npos) << errors;
      }
      EXPECT_EQ(errors.find("short key"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("access key from the host is not usable") !=
                    std::string::npos,
                c.warned)
          << errors;
    }
  }
  // Two drawn keys per round, each start its own.
  ASSERT_EQ(drawn.size(), 4u);
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::unique(drawn.begin(), drawn.end()), drawn.end());
}

// Without a pair key the names carry "(null)" in its place.
TEST_F(HostLinkTest, MissingPairKeyReadsNull) {
  PortMessages& ports = newPorts();
  ASSERT_TRUE(ports.observe(*host_, "(null)", std::string("pagehost")));
  std::optional<PortMessage> first;
  Child::Options options;
  options.pairKey.reset();
  auto child = launch(options, ports, &first);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hostlink::sendExit(*host_, "(null)", kHostIdentifier));
  EXPECT_EQ(child->exitStatusWithin(kPatience), 0);
}

}  // namespace
}  // namespace httptest
