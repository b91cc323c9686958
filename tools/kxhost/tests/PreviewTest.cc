// The kit's preview session against a pagehost of the test's own, on a
// private session bus: the program the kit starts only waits, and the
// test sends its port messages. A folder switch is confirmed only by the
// port message that names the new folder, not by a late one of an earlier
// switch that arrives first. A private preview: what the kit asks of
// pagehost, the key it learns from the port message, and the URLs that
// carry it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "base/FileIO.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "hostlink/DistributedNotificationCenter.h"
#include "hostlink/HostMessages.h"
#include "hostlink/tests/SessionBus.h"
#include "pagebook/Host.h"

namespace {

using base::test::ScratchDir;
using hostlink::DistributedNotification;
using hostlink::DistributedNotificationCenter;
using hostlink::DistributedUserInfo;
namespace protocol = pagebook::protocol;

constexpr uint16_t kPort = 4321;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(dir_.ok());
    // Started by the kit as pagehost; it only waits until it is killed.
    const std::string program = dir_ / "bin/pagehost";
    ASSERT_TRUE(base::test::writeFile(program, "#!/bin/sh\nexec sleep 600\n"));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    options_.programFolder = dir_ / "bin";
    options_.exitTimeout = std::chrono::milliseconds(0);
    center_ = DistributedNotificationCenter::connectToSessionBus();
    ASSERT_NE(center_, nullptr);
  }

  void TearDown() override {
    if (center_) center_->close();
  }

  // A port message to the host of pairKey, as pagehost sends it, with the
  // key of a private preview when there is one.
  bool sendPort(const std::string& pairKey, const std::string& folder,
                const std::optional<std::string>& accessKey = std::nullopt) {
    DistributedUserInfo info{
        {protocol::kSendMsgType, std::string(protocol::kSendMsgTypePort)},
        {protocol::kSendMsgPortValue, kPort},
        {protocol::kSendMsgFolderValue, folder}};
    if (accessKey) info.emplace(protocol::kSendMsgAccessKeyValue, *accessKey);
    return center_->postNotificationName(
        hostlink::messageName(protocol::kSendName, pairKey),
        protocol::kPagehostProgram, info);
  }

  // Makes the pagehost the kit starts write its environment into a pipe
  // before it waits; environment() reads it.
  void recordEnvironment() {
    const std::string program = dir_ / "bin/pagehost";
    ASSERT_EQ(::mkfifo((dir_ / "environment").c_str(), 0600), 0);
    ASSERT_TRUE(base::test::writeFile(
        program,
        "#!/bin/sh\nenv >\"$(dirname \"$0\")/../environment\"\n"
        "exec sleep 600\n"));
  }
  // What that pagehost was started with, one NAME=VALUE to a line; waits
  // for it to be written.
  std::string environment() {
    return base::readWholeFile(dir_ / "environment").value_or("");
  }

  hostlink::test::SessionBus bus_;
  ScratchDir dir_{"preview"};
  pagebook::HostOptions options_;
  std::shared_ptr<DistributedNotificationCenter> center_;
};

TEST_F(PreviewTest, ASwitchIsConfirmedByThePortMessageThatNamesItsFolder) {
  pagebook::Preview preview(options_);
  ASSERT_TRUE(preview.launch(dir_ / "first"));
  const std::string pairKey = preview.pairKey();
  ASSERT_TRUE(sendPort(pairKey, dir_ / "first"));
  ASSERT_TRUE(preview.waitUntilServing());
  EXPECT_EQ(preview.folder(), dir_ / "first");

  // Asked for a new folder, this pagehost first confirms an earlier switch
  // (its message came late), then the one asked for.
  const std::string earlier = dir_ / "earlier";
  const std::string next = dir_ / "next";
  const DistributedNotificationCenter::Handler answer =
      [this, pairKey, earlier](const DistributedNotification& n) {
        const auto folder = n.userInfo.find(protocol::kRecvMsgNewFolderValue);
        if (folder == n.userInfo.end()) return;
        sendPort(pairKey, earlier);
        sendPort(pairKey, std::get<std::string>(folder->second));
      };
  ASSERT_TRUE(
      center_->addObserver(hostlink::messageName(protocol::kRecvName, pairKey),
                           std::nullopt, answer));

  std::string why;
  EXPECT_TRUE(preview.switchFolder(next, &why)) << why;
  EXPECT_EQ(preview.folder(), next);
  EXPECT_EQ(preview.port(), kPort);
  preview.stop();
}

}  // namespace

namespace {

constexpr char kKey[] = "Key_of-twenty-two-char";

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The variables the kit gives pagehost for each way of asking, and the key
// it then takes from the port message.
TEST_F(PreviewTest, APrivatePreviewIsAskedForAndItsKeyLearnt) {
  const struct {
    const char* what;
    bool privatePreview;
    std::string accessKey;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } kCases[] = {
      {"open",
       false,
       "",
       {},
       {"KXHttpServerPrivatePreviewKey=1", "KXHttpServerAccessKey"}},
      {"drawn", true, "", {"KXHttpServerPrivatePreviewKey=1"}, {}},
      {"the host's",
       false,
       kKey,
       {std::string("KXHttpServerAccessKey=") + kKey},
       {"KXHttpServerPrivatePreviewKey=1"}},
      {"the host's, private as well",
       true,
       kKey,
       {std::string("KXHttpServerAccessKey=") + kKey},
       {"KXHttpServerPrivatePreviewKey=1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ::unlink((dir_ / "environment").c_str());
    recordEnvironment();
    pagebook::HostOptions options = options_;
    options.privatePreview = c.privatePreview;
    options.accessKey = c.accessKey;
    pagebook::Preview preview(options);
    ASSERT_TRUE(preview.launch(dir_ / "book"));
    const std::string seen = environment();
    for (const std::string& line : c.present) {
      EXPECT_TRUE(hasLine(seen, line)) << line << "\n" << seen;
    }
    for (const std::string& name : c.absent) {
      EXPECT_EQ(seen.find(name), std::string::npos) << name << "\n" << seen;
    }
    const bool isPrivate = c.privatePreview || !c.accessKey.empty();
    const std::optional<std::string> reported =
        isPrivate ? std::optional<std::string>("Reported-by-pagehost_01")
                  : std::nullopt;
    ASSERT_TRUE(sendPort(preview.pairKey(), dir_ / "book", reported));
    std::string why;
    ASSERT_TRUE(preview.waitUntilServing(&why)) << why;
    // pagehost's word is the key, whatever the host asked for.
    EXPECT_EQ(preview.accessKey(), reported.value_or(""));
    EXPECT_EQ(preview.url(), "http://127.0.0.1:4321/");
    for (const std::string& url : preview.urls("/.pagehost/")) {
      SCOPED_TRACE(url);
      const bool loopback =
          url.rfind("http://127.", 0) == 0 || url.rfind("http://[::1]", 0) == 0;
      const std::string plain =
          url.substr(0, url.find("/.pagehost/")) + "/.pagehost/";
      EXPECT_EQ(url, loopback || !isPrivate
                         ? plain
                         : plain + "?pagehost-key=" + *reported);
    }
    preview.stop();
  }
}

// Asked for a private preview, a pagehost that reports no key serves
// everyone: the kit does not take it for serving.
TEST_F(PreviewTest, APrivatePreviewWithoutAKeyIsNotServing) {
  pagebook::HostOptions options = options_;
  options.privatePreview = true;
  pagebook::Preview preview(options);
  ASSERT_TRUE(preview.launch(dir_ / "book"));
  ASSERT_TRUE(sendPort(preview.pairKey(), dir_ / "book"));
  std::string why;
  EXPECT_FALSE(preview.waitUntilServing(&why));
  EXPECT_EQ(why, "pagehost did not make the preview private");
  EXPECT_TRUE(preview.accessKey().empty());
  preview.stop();
}

// A key pagehost would not take is refused before anything starts.
TEST_F(PreviewTest, AnUnusableKeyStartsNothing) {
  for (const std::string& key :
       {std::string("short"), std::string("Key of-twenty-two-char"),
        std::string(129, 'k')}) {
    SCOPED_TRACE(key);
    pagebook::HostOptions options = options_;
    options.accessKey = key;
    pagebook::Preview preview(options);
    std::string why;
    EXPECT_FALSE(preview.launch(dir_ / "book", &why));
    EXPECT_EQ(why,
              "the access key is not usable (22 to 128 letters, digits, \"-\" "
              "or \"_\")");
    EXPECT_FALSE(preview.running());
  }
}

}  // namespace
