// The host kit's jobs against the real resbundle and bookseal: the cancel
// handle (from another thread too), a job dropped while it runs, a cancel
// that comes after the end (no SIGPIPE may reach the host), a program
// that cannot be started, and progress: its figures, its handler, the
// lines that are not progress; a started seal, waited for or stopped; no
// folder taken for a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "pagebook/Host.h"
#include "tools/kxhost/HostKit.h"
#include "tools/kxhost/ProgressReader.h"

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
  void makeLargeFolder(int files = 4) {
    for (int file = 0; file < files; ++file) {
      ASSERT_TRUE(base::test::writeFile(
          dir_ / ("large/media" + std::to_string(file) + ".bin"),
          base::test::noiseBytes(16 << 20, 21 + file)));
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

// What a progress handler was given, and on which thread.
class ProgressLog {
 public:
  void add(const pagebook::Progress& progress) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(progress);
      if (std::this_thread::get_id() == hostThread_) onHostThread_ = true;
    }
    called_.notify_all();
  }
  std::vector<pagebook::Progress> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool calledOnTheHostsThread() {
    std::lock_guard lock(mutex_);
    return onHostThread_;
  }
  void awaitFirst() {
    std::unique_lock lock(mutex_);
    called_.wait(lock, [&] { return !calls_.empty(); });
  }

 private:
  const std::thread::id hostThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable called_;
  std::vector<pagebook::Progress> calls_;
  bool onHostThread_ = false;
};

// Figures that never go back, with the same totals throughout; only the
// last may be done.
void expectSteady(const std::vector<pagebook::Progress>& calls) {
  for (size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(calls[i - 1].done);
    EXPECT_GE(calls[i].bytesDone, calls[i - 1].bytesDone);
    EXPECT_GE(calls[i].filesDone, calls[i - 1].filesDone);
    EXPECT_EQ(calls[i].bytesTotal, calls[0].bytesTotal);
    EXPECT_EQ(calls[i].filesTotal, calls[0].filesTotal);
  }
}

TEST_F(HostTest, ProgressOfAPackAndARestore) {
  makeLargeFolder(1);
  ASSERT_TRUE(base::test::writeFile(dir_ / "large/page.html", "<p>1</p>"));
  const uint64_t bytes = (16 << 20) + 8;
  for (const bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restore" : "pack");
    ProgressLog log;
    pagebook::HostOptions options = options_;
    options.progress = true;
    options.onProgress = [&log](const pagebook::Progress& p) { log.add(p); };
    pagebook::ResourceJob job =
        restoring ? pagebook::unpack(hostFile(), dir_ / "restored", options)
                  : pagebook::pack(hostFile(), dir_ / "large", options);
    ASSERT_EQ(job.wait().status, protocol::kPackDone);
    const std::vector<pagebook::Progress> calls = log.calls();
    ASSERT_FALSE(calls.empty());
    expectSteady(calls);
    EXPECT_TRUE(calls.back().done);
    EXPECT_EQ(calls.back().bytesDone, bytes);
    EXPECT_EQ(calls.back().bytesTotal, bytes);
    EXPECT_EQ(calls.back().filesDone, 2u);
    EXPECT_EQ(calls.back().filesTotal, 2u);
    EXPECT_FALSE(log.calledOnTheHostsThread());
    ASSERT_TRUE(job.progress().has_value());
    EXPECT_TRUE(job.progress()->done);
    EXPECT_EQ(job.progress()->bytesDone, bytes);
  }

  // Not asked: no figures.
  pagebook::ResourceJob quiet =
      pagebook::unpack(hostFile(), dir_ / "quiet", options_);
  EXPECT_EQ(quiet.wait().status, protocol::kPackDone);
  EXPECT_FALSE(quiet.progress().has_value());
}

TEST_F(HostTest, ProgressOfAFailedOrCancelledJobIsNeverDone) {
  pagebook::HostOptions options = options_;
  options.progress = true;
  {
    // No pack in the file: the restore fails before it knows its totals.
    options.onProgress = [](const pagebook::Progress&) {
      ADD_FAILURE() << "progress of a restore without a pack";
    };
    pagebook::ResourceJob job =
        pagebook::unpack(hostFile(), dir_ / "restored", options);
    EXPECT_EQ(job.wait().status, protocol::kPackFailed);
    EXPECT_FALSE(job.progress().has_value());
  }
  makeLargeFolder();
  ProgressLog log;
  options.onProgress = [&log](const pagebook::Progress& p) { log.add(p); };
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "large", options);
  // Cancelled once it is under way.
  log.awaitFirst();
  EXPECT_TRUE(job.cancel());
  EXPECT_EQ(job.wait().status, protocol::kPackFailed);
  expectSteady(log.calls());
  EXPECT_FALSE(log.calls().back().done);
  ASSERT_TRUE(job.progress().has_value());
  EXPECT_FALSE(job.progress()->done);
  EXPECT_TRUE(hostFileUntouched());
}

// Lines of the program that are not progress reach the host's standard
// output as they came, in order; progress lines do not. The program here
// is a stand-in that writes a mixture, the last line without its break.
TEST_F(HostTest, OtherLinesReachTheHostsStandardOutput) {
  const std::string folder = dir_ / "programs";
  const std::string script =
      "#!/bin/sh\n"
      "[ \"$KXResbundleProgress\" = 1 ] || exit 3\n"
      "echo 'Internal compiler error #12345: one'\n"
      "echo 'progress pack working 1/4 bytes 0/2 files'\n"
      "echo 'progress pack workin 2/4 bytes 1/2 files'\n"
      "echo 'progress pack working 5/4 bytes 1/2 files'\n"
      "printf 'progress pack done 4/4 bytes 2/2 files\\ntwo'\n";
  ASSERT_TRUE(base::test::writeFile(folder + "/resbundle", script));
  ASSERT_EQ(::chmod((folder + "/resbundle").c_str(), 0755), 0);
  const std::string printedPath = dir_ / "printed";
  const int printed =
      ::open(printedPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(printed, 0);
  std::fflush(stdout);
  const int ownOutput = ::dup(STDOUT_FILENO);
  ::dup2(printed, STDOUT_FILENO);
  ::close(printed);

  pagebook::HostOptions options = options_;
  options.programFolder = folder;
  options.progress = true;
  ProgressLog log;
  options.onProgress = [&log](const pagebook::Progress& p) { log.add(p); };
  pagebook::ResourceJob job =
      pagebook::pack(hostFile(), dir_ / "small", options);
  const pagebook::Ending ending = job.wait();

  ::dup2(ownOutput, STDOUT_FILENO);
  ::close(ownOutput);
  EXPECT_EQ(ending.status, 0) << ending.describe();
  EXPECT_EQ(base::test::readFile(printedPath),
            std::string("Internal compiler error #12345: one\n"
                        "progress pack workin 2/4 bytes 1/2 files\n"
                        "progress pack working 5/4 bytes 1/2 files\n"
                        "two"));
  const std::vector<pagebook::Progress> calls = log.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].bytesDone, 1u);
  EXPECT_FALSE(calls[0].done);
  EXPECT_TRUE(calls[1].done);
  EXPECT_EQ(calls[1].filesDone, 2u);
}

TEST(ProgressLine, Parse) {
  const struct {
    const char* line;
    bool valid;
    pagebook::Progress figures;
  } kCases[] = {
      {"progress pack working 1/4 bytes 0/2 files", true, {1, 4, 0, 2, false}},
      {"progress restore done 4/4 bytes 2/2 files", true, {4, 4, 2, 2, true}},
      {"progress pack working 0/0 bytes 0/0 files", true, {0, 0, 0, 0, false}},
      {"progress pack working 18446744073709551615/18446744073709551615 bytes "
       "1/1 files",
       true,
       {UINT64_MAX, UINT64_MAX, 1, 1, false}},
      {"progress pack working 1/18446744073709551616 bytes 1/1 files",
       false,
       {}},
      {"progress unpack working 1/4 bytes 0/2 files", false, {}},
      {"progress pack Working 1/4 bytes 0/2 files", false, {}},
      {"progress pack working 5/4 bytes 0/2 files", false, {}},
      {"progress pack working 1/4 bytes 3/2 files", false, {}},
      {"progress pack working 1/4 bytes 0/2 files ", false, {}},
      {"progress pack working 1/4 bytes 0/2", false, {}},
      {"progress  pack working 1/4 bytes 0/2 files", false, {}},
      {"progress pack working -1/4 bytes 0/2 files", false, {}},
      {"progress pack working +1/4 bytes 0/2 files", false, {}},
      {"progress pack working 1/4 byte 0/2 files", false, {}},
      {"progress pack working 1/ bytes 0/2 files", false, {}},
      {"progress pack working 14 bytes 0/2 files", false, {}},
      {"Internal compiler error #12345: error mmapping file", false, {}},
      {"", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::optional<pagebook::Progress> parsed =
        hostkit::parseProgressLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->bytesDone, c.figures.bytesDone);
    EXPECT_EQ(parsed->bytesTotal, c.figures.bytesTotal);
    EXPECT_EQ(parsed->filesDone, c.figures.filesDone);
    EXPECT_EQ(parsed->filesTotal, c.figures.filesTotal);
    EXPECT_EQ(parsed->done, c.figures.done);
  }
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
  pagebook::SealJob sealJob =
      pagebook::startSeal(hostFile(), dir_ / "sealed", options_);
  EXPECT_FALSE(sealJob.started());
  EXPECT_FALSE(sealJob.stop());
  EXPECT_FALSE(sealJob.wait().started);
}

// A folder of a program's name beside the host is not the program: a host
// built at the top of the source tree has resbundle/ beside it.
TEST(ProgramPath, AFolderOfTheProgramsNameIsNotTheProgram) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string own(self);
  const std::string name = "kit-test-program-" + std::to_string(::getpid());
  const std::string folder = own.substr(0, own.rfind('/')) + "/" + name;
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(hostkit::programPath(name), name) << "looked up on PATH";
  ::rmdir(folder.c_str());
}

TEST_F(HostTest, StartedSealAndUnseal) {
  options_.programFolder = BOOKSEAL_DIR;
  pagebook::SealJob seal =
      pagebook::startSeal(hostFile(), dir_ / "out/sealed.bin", options_);
  ASSERT_TRUE(seal.started());
  EXPECT_EQ(seal.wait().status, protocol::kSealDone);
  EXPECT_FALSE(seal.stop()) << "a job that has ended cannot be stopped";
  EXPECT_EQ(seal.waitFor(milliseconds(0))->status, protocol::kSealDone);

  EXPECT_EQ(pagebook::unseal(dir_ / "out/sealed.bin", dir_ / "out/plain.doc",
                             options_)
                .status,
            protocol::kSealDone);
  EXPECT_EQ(base::test::readFile(dir_ / "out/plain.doc"),
            std::string(kHostBytes));
}

// bookseal writes its destination whole or not at all, so a seal that is
// stopped leaves none, or (when it was done first) a whole one.
TEST_F(HostTest, StoppedSealLeavesNoDestinationOrAWholeOne) {
  options_.programFolder = BOOKSEAL_DIR;
  const std::string book = base::test::noiseBytes(64 << 20, 7);
  ASSERT_TRUE(base::test::writeFile(dir_ / "book.bin", book));
  pagebook::SealJob seal =
      pagebook::startSeal(dir_ / "book.bin", dir_ / "out/sealed.bin", options_);
  ASSERT_TRUE(seal.started());
  EXPECT_TRUE(seal.stop());
  EXPECT_TRUE(seal.stop()) << "sent once, still true";
  const pagebook::Ending ending = seal.wait();
  if (ending.signal == 0) {
    EXPECT_EQ(ending.status, protocol::kSealDone);
    EXPECT_EQ(
        pagebook::unseal(dir_ / "out/sealed.bin", dir_ / "plain.bin", options_)
            .status,
        protocol::kSealDone);
    EXPECT_EQ(base::test::readFile(dir_ / "plain.bin"), book);
  } else {
    EXPECT_EQ(ending.signal, SIGTERM) << ending.describe();
    EXPECT_EQ(base::test::listTree(dir_ / "out"), std::set<std::string>{});
  }
}

}  // namespace
