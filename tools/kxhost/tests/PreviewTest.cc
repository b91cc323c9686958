// The kit's preview session against a pagehost of the test's own, on a
// private session bus: the program the kit starts only waits, and the
// test sends its port messages. A folder switch is confirmed only by the
// port message that names the new folder, not by a late one of an earlier
// switch that arrives first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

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

  // A port message to the host of pairKey, as pagehost sends it.
  bool sendPort(const std::string& pairKey, const std::string& folder) {
    return center_->postNotificationName(
        hostlink::messageName(protocol::kSendName, pairKey),
        protocol::kPagehostProgram,
        DistributedUserInfo{
            {protocol::kSendMsgType, std::string(protocol::kSendMsgTypePort)},
            {protocol::kSendMsgPortValue, kPort},
            {protocol::kSendMsgFolderValue, folder}});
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
