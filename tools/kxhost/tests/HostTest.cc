// The host kit's resource jobs against the real resbundle: the cancel
// handle (from another thread too), a job dropped while it runs, a cancel
// that comes after the end (no SIGPIPE may reach the host), and a program
// that cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "pagebook/Host.h"

namespace {

using base::test::ScratchDir;
using std::chrono::milliseconds;
namespace protocol = pagebook::protocol;

constexpr char kHostBytes[] = "the host's own bytes\n";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    options_.programFolder = RESBUNDLE_DIR;
    ASSERT_TRUE(base::test::writeFile(hostFile(), kHostBytes));
    ASSERT_TRUE(base::test::writeFile(dir_ / "small/page.html", "<p>1</p>"));
  }

  // Incompressible files: packing them takes long enough for a cancel to
  // meet the job.
  void makeLargeFolder() {
    std::mt19937_64 random(21);
    std::string bytes(16 << 20, '\0');
    for (int file = 0; file < 4; ++file) {
      for (char& byte : bytes) byte = static_cast<char>(random());
      ASSERT_TRUE(base::test::writeFile(
          dir_ / ("large/media" + std::to_string(file) + ".bin"), bytes));
    }
  }

  std::string hostFile() const { return dir_ / "host.doc"; }
  bool hostFileUntouched() const {
    return base::test::readFile(hostFile()) == std::string(kHostBytes);
  }

  ScratchDir dir_{"host-kit"};
  pagebook::HostOptions options_;
};

TEST_F(HostTest, PackAndRestore) {
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "small", options_);
  ASSERT_TRUE(job.started());
  EXPECT_EQ(job.wait().status, protocol::kPackDone);
  EXPECT_FALSE(hostFileUntouched());
  EXPECT_FALSE(job.cancel()) << "a job that has ended cannot be cancelled";

  pagebook::ResourceJob restore =
      pagebook::unpack(hostFile(), dir_ / "restored", options_);
  EXPECT_EQ(restore.wait().status, protocol::kPackDone);
  EXPECT_EQ(base::test::readFile(dir_ / "restored/page.html"),
            std::string("<p>1</p>"));
}

// The message is sent once: a second one in the same read would make
// resbundle ignore both.
TEST_F(HostTest, CancelTwiceStillCancels) {
  makeLargeFolder();
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "large", options_);
  ASSERT_TRUE(job.started());
  EXPECT_TRUE(job.cancel());
  EXPECT_TRUE(job.cancel());
  const pagebook::Ending ending = job.wait();
  EXPECT_EQ(ending.status, protocol::kPackFailed) << ending.describe();
  EXPECT_TRUE(hostFileUntouched());
}

TEST_F(HostTest, CancelFromAnotherThreadWhileWaiting) {
  makeLargeFolder();
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "large", options_);
  ASSERT_TRUE(job.started());
  bool cancelled = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancelled = job.cancel();
  });
  const pagebook::Ending ending = job.wait();
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ending.status, protocol::kPackFailed) << ending.describe();
  EXPECT_TRUE(hostFileUntouched());
}

// A job dropped while it runs is cancelled and waited for: the host file
// stays as it was and no process is left behind.
TEST_F(HostTest, DroppedJobIsCancelled) {
  makeLargeFolder();
  pid_t pid = -1;
  {
    pagebook::ResourceJob job =
        pagebook::pack(hostFile(), dir_ / "large", options_);
    ASSERT_TRUE(job.started());
    pid = job.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0) << "resbundle still runs or was not reaped";
  EXPECT_TRUE(hostFileUntouched());
}

// resbundle has exited but is not reaped yet: its input has no reader, and
// writing the cancel there must not raise SIGPIPE in the host (whose
// default action would end this test).
TEST_F(HostTest, CancelAfterTheProgramExitedRaisesNoSigpipe) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "small", options_);
  ASSERT_TRUE(job.started());
  // Every thread of it has ended (and closed its files) once waitid
  // reports the exit; WNOWAIT leaves it to the kit to reap.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, job.pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(job.cancel());
  EXPECT_EQ(job.wait().status, protocol::kPackDone);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(HostTest, ProgramThatCannotStart) {
  options_.programFolder = dir_ / "nowhere";
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "small", options_);
  EXPECT_FALSE(job.started());
  EXPECT_FALSE(job.cancel());
  const pagebook::Ending ending = job.wait();
  EXPECT_FALSE(ending.started);
  EXPECT_NE(ending.describe().find("cannot start " + dir_ / "nowhere"),
            std::string::npos)
      << ending.describe();

  const pagebook::Ending seal =
      pagebook::seal(hostFile(), dir_ / "sealed", options_);
  EXPECT_FALSE(seal.started);
  EXPECT_EQ(seal.status, -1);
}

}  // namespace
