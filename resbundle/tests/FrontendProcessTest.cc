// The resbundle program as the host runs it: each case starts the real
// binary in a scratch folder and checks its exit status, what it printed
// (nothing) and the files it left behind, including the cancel message on
// standard input while a job runs, and the progress lines of a host that
// asks for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/ChildProcess.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 255;  // -1 as the parent sees it

using base::test::ChildOptions;
using base::test::ChildProcess;
using base::test::writeFile;

// The bytes of a file, "" when it cannot be read.
std::string readFile(const fs::path& path) {
  return base::test::readFile(path).value_or("");
}

// A short stand-in for a file's bytes, so that a failed comparison prints
// something readable rather than megabytes.
std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(bytes));
}

// Every file and folder below root, by relative path; a file maps to the
// digest of its bytes, a folder to "/".
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const std::string& name : base::test::listTree(root)) {
    const fs::path entry = root / name;
    tree[name] = fs::is_directory(entry) ? "/" : digest(readFile(entry));
  }
  return tree;
}

// Fills folder with count files of size bytes each that deflate cannot
// shrink, so that packing them takes a while.
void writeRandomFiles(const fs::path& folder, int count, size_t size) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(writeFile(folder / ("blob" + std::to_string(i) + ".bin"),
                          base::test::noiseBytes(size, i + 1)));
  }
}

std::string hostBytes() {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "Host document line " + std::to_string(i) + ".\n";
  }
  return text;
}

// A pipe whose write end the test keeps; both ends close on exec, the child
// gets the read end through dup2.
class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~InputPipe() {
    closeReadEnd();
    closeWriteEnd();
  }
  int readEnd() const { return fds_[0]; }
  void closeReadEnd() { closeFd(&fds_[0]); }
  void closeWriteEnd() { closeFd(&fds_[1]); }

  // Writes text in one write, then waits until the child has read it or
  // has ended; true when it was read.
  bool send(const std::string& text, ChildProcess* child) {
    if (::write(fds_[1], text.data(), text.size()) != ssize_t(text.size())) {
      return false;
    }
    for (;;) {
      // Checked before the bytes are: a child that took them and ended
      // between the two looks still has them all.
      const bool running = child->running();
      int waiting = 0;
      if (::ioctl(fds_[1], FIONREAD, &waiting) != 0 || waiting == 0) {
        return true;
      }
      if (!running) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class FrontendProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A child that ends before the test writes to it must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    ASSERT_TRUE(scratchDir_.ok());
    scratch_ = scratchDir_.path();
    output_ = scratch_ / "output.txt";
  }

  // A fresh folder for one case, beside the output file.
  fs::path caseFolder(const std::string& name) {
    const fs::path folder = scratch_ / "cases" / name;
    fs::create_directories(folder);
    return folder;
  }

  // Starts resbundle with arguments in folder; stdinFd as in ChildOptions.
  // Its standard output and error go to the output file.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                      const fs::path& folder, int stdinFd) {
    const int output = ::open(output_.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(output, 0);
    ChildOptions options;
    options.folder = folder;
    options.stdinFd = stdinFd;
    options.outputFd = output;
    auto child =
        std::make_unique<ChildProcess>(RESBUNDLE_BINARY, arguments, options);
    ::close(output);
    EXPECT_TRUE(child->started());
    return child;
  }

  int run(const std::vector<std::string>& arguments, const fs::path& folder,
          int stdinFd) {
    return start(arguments, folder, stdinFd)->wait();
  }

  int runWithNullInput(const std::vector<std::string>& arguments,
                       const fs::path& folder) {
    return run(arguments, folder, ChildOptions::kNullInput);
  }

  // The front end prints nothing; neither may the core on a sound run.
  void expectNothingPrinted() { EXPECT_EQ(readFile(output_), ""); }

  base::test::ScratchDir scratchDir_{"resbundle-fe"};
  fs::path scratch_;
  fs::path output_;
};

TEST_F(FrontendProcess, SwitchCombinations) {
  const std::string host = hostBytes();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    bool hostGrows;                      // dir/host.bin got a pack
    std::vector<std::string> folders;    // must be folders afterwards
    std::vector<std::string> missing;    // must not exist afterwards
    std::vector<std::string> unchanged;  // folders whose trees stay as made;
                                         // "." for the whole case folder
  } kCases[] = {
      {"no arguments", {}, 0, false, {}, {}, {"."}},
      {"folder alone", {"-f", "book"}, 0, false, {}, {}, {"."}},
      {"bare file name",
       {"-p", "host.bin", "-f", "book"},
       0,
       false,
       {},
       {},
       {"dir"}},
      {"missing folder is created",
       {"-p", "new/deeper/host.bin", "-f", "book"},
       0,
       false,
       {"new/deeper"},
       {"new/deeper/host.bin"},
       {}},
      {"destination file missing",
       {"-p", "dir/none.bin", "-f", "book"},
       0,
       false,
       {},
       {"dir/none.bin"},
       {}},
      {"folder switch last",
       {"-p", "dir/host.bin", "-f"},
       0,
       false,
       {},
       {},
       {}},
      {"no folder switch", {"-p", "dir/host.bin"}, 0, false, {}, {}, {}},
      {"resource folder missing",
       {"-p", "dir/host.bin", "-f", "nothere"},
       0,
       false,
       {},
       {"nothere"},
       {}},
      {"pack", {"-p", "dir/host.bin", "-f", "book"}, 0, true, {}, {}, {"book"}},
      {"switches in any order",
       {"-f", "book", "-p", "dir/host.bin"},
       0,
       true,
       {},
       {},
       {"book"}},
      {"pack and unpack: only packing",
       {"-u", "dir/host.bin", "-p", "dir/host.bin", "-f", "book"},
       0,
       true,
       {},
       {},
       {"book"}},
      {"unpack source missing",
       {"-u", "none.bin", "-f", "out"},
       0,
       false,
       {},
       {"out"},
       {}},
      {"unpack folder switch last",
       {"-u", "dir/host.bin", "-f"},
       0,
       false,
       {},
       {},
       {}},
      {"unpack without a pack empties the folder",
       {"-u", "dir/host.bin", "-f", "full"},
       kFailed,
       false,
       {"full"},
       {"full/a.txt", "full/sub"},
       {"dir"}},
      {"unpack into the folder holding the pack",
       {"-u", "full/sub/inside.bin", "-f", "full"},
       0,
       false,
       {},
       {},
       {"full"}},
      {"unpack onto the pack itself",
       {"-u", "dir/host.bin", "-f", "dir/host.bin"},
       0,
       false,
       {},
       {},
       {"dir"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    ASSERT_TRUE(writeFile(folder / "host.bin", host));
    ASSERT_TRUE(writeFile(folder / "dir/host.bin", host));
    ASSERT_TRUE(writeFile(folder / "full/a.txt", "old"));
    ASSERT_TRUE(writeFile(folder / "full/sub/inside.bin", host));
    fs::copy(SAMPLE_BOOK, folder / "book", fs::copy_options::recursive);
    const auto before = treeOf(folder);

    EXPECT_EQ(runWithNullInput(c.arguments, folder), c.status);

    expectNothingPrinted();
    EXPECT_EQ(digest(readFile(folder / "host.bin")), digest(host));
    const std::string packed = readFile(folder / "dir/host.bin");
    if (c.hostGrows) {
      EXPECT_GT(packed.size(), host.size());
      EXPECT_EQ(digest(packed.substr(0, host.size())), digest(host));
    } else {
      EXPECT_EQ(digest(packed), digest(host));
    }
    for (const std::string& name : c.folders) {
      EXPECT_TRUE(fs::is_directory(folder / name)) << name;
    }
    for (const std::string& name : c.missing) {
      EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const std::string& name : c.unchanged) {
      SCOPED_TRACE(name);
      const auto outside = [&](const auto& item) {
        return name != "." && !item.first.starts_with(name + "/");
      };
      auto expected = before;
      std::erase_if(expected, outside);
      auto after = treeOf(folder);
      std::erase_if(after, outside);
      EXPECT_EQ(after, expected);
    }
  }
}

TEST_F(FrontendProcess, PackThenUnpackGivesTheSameTree) {
  const fs::path folder = caseFolder("round trip");
  const std::string host = hostBytes();
  ASSERT_TRUE(writeFile(folder / "host.bin", host));
  // Left over from an earlier run: unpacking must start from nothing.
  ASSERT_TRUE(writeFile(folder / "out/stale.txt", "stale"));
  ASSERT_TRUE(writeFile(folder / "out/stale/deeper.txt", "stale"));

  ASSERT_EQ(
      runWithNullInput(
          {"-p", (folder / "host.bin").string(), "-f", SAMPLE_BOOK}, folder),
      0);
  EXPECT_EQ(readFile(folder / "host.bin").substr(0, host.size()), host);
  ASSERT_EQ(runWithNullInput(
                {"-u", (folder / "host.bin").string(), "-f", "out"}, folder),
            0);

  expectNothingPrinted();
  const auto restored = treeOf(folder / "out");
  EXPECT_FALSE(restored.empty());
  EXPECT_EQ(restored, treeOf(SAMPLE_BOOK));
}

// A restore that cannot give the pack's files back as they were packed
// fails with 255, as a host meets it: a pack whose stored bytes were
// damaged after it was written (no damaged file is left to pass for a
// restored one), and a destination holding a folder the user may not empty
// (run as nobody when the suite runs as root), into which nothing is
// restored beside the old files that stayed.
TEST_F(FrontendProcess, RestoresThatCannotBeWholeFail) {
  const fs::path folder = caseFolder("restore failures");
  fs::permissions(scratch_, fs::perms(0755));
  fs::permissions(scratch_ / "cases", fs::perms(0755));
  fs::permissions(folder, fs::perms(0777));
  const std::string host = hostBytes();
  ASSERT_TRUE(writeFile(folder / "host.bin", host));
  ASSERT_EQ(
      runWithNullInput(
          {"-p", (folder / "host.bin").string(), "-f", SAMPLE_BOOK}, folder),
      0);
  const auto original = treeOf(SAMPLE_BOOK);

  // One bit of the first file's stored bytes, which follow the 460-byte
  // header block at the end of the host's own bytes.
  std::string damaged = readFile(folder / "host.bin");
  damaged[host.size() + 460 + 16] ^= 0x08;
  ASSERT_TRUE(writeFile(folder / "damaged.bin", damaged));
  EXPECT_EQ(
      runWithNullInput({"-u", "damaged.bin", "-f", "from-damaged"}, folder),
      255);
  const auto restored = treeOf(folder / "from-damaged");
  EXPECT_LT(restored.size(), original.size());
  for (const auto& [name, entry] : restored) {
    SCOPED_TRACE(name);
    ASSERT_EQ(original.count(name), 1u);
    EXPECT_EQ(entry, original.at(name));
  }

  ASSERT_TRUE(writeFile(folder / "old/kept/old.txt", "old"));
  ASSERT_TRUE(writeFile(folder / "old/gone.txt", "old"));
  fs::permissions(folder / "old", fs::perms(0777));
  fs::permissions(folder / "old/kept", fs::perms(0555));
  const bool asNobody = ::geteuid() == 0;
  const std::optional<std::string> program =
      asNobody ? base::test::programForEveryone(RESBUNDLE_BINARY)
               : std::optional<std::string>(RESBUNDLE_BINARY);
  ASSERT_TRUE(program.has_value());
  ChildOptions options;
  options.folder = folder;
  options.asNobody = asNobody;
  const base::test::RunResult run =
      base::test::runToEnd(*program, {"-u", "host.bin", "-f", "old"}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(treeOf(folder / "old"),
            (std::map<std::string, std::string>{
                {"kept", "/"}, {"kept/old.txt", digest("old")}}));
  fs::permissions(folder / "old/kept", fs::perms(0755));
  expectNothingPrinted();
}

// Packing as an ordinary user meets it (nobody, when the suite runs as
// root): every regular file below the folder goes into the pack whole, or
// the run fails with 255 and leaves the host file as it was and nothing
// beside it. Links, a FIFO and a socket in the folder (one link leading to
// a file no one may read) are skipped in every case.
TEST_F(FrontendProcess, PackAsAnOrdinaryUser) {
  const std::string host = hostBytes();
  const struct {
    const char* name;
    const char* locked;  // Given mode for the run, if set.
    mode_t mode;
    int status;
  } kCases[] = {
      {"every file can be read", nullptr, 0, 0},
      {"a file no one may read", "book/pages/page3.html", 0, kFailed},
      {"a folder no one may list", "book/images/illustrations", 0311, kFailed},
      {"a folder no one may enter", "book/media", 0644, kFailed},
      {"the folder itself no one may list", "book", 0311, kFailed},
      {"a host file no one may read", "host.bin", 0, kFailed},
  };
  const bool asNobody = ::geteuid() == 0;
  const std::optional<std::string> program =
      asNobody ? base::test::programForEveryone(RESBUNDLE_BINARY)
               : std::optional<std::string>(RESBUNDLE_BINARY);
  ASSERT_TRUE(program.has_value());
  // The child must be able to reach the case folders.
  fs::create_directories(scratch_ / "cases");
  fs::permissions(scratch_, fs::perms(0755));
  fs::permissions(scratch_ / "cases", fs::perms(0755));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    // Written beside the host file by the child.
    fs::permissions(folder, fs::perms(0777));
    ASSERT_TRUE(writeFile(folder / "host.bin", host));
    ::chmod((folder / "host.bin").c_str(), 0644);
    fs::copy(SAMPLE_BOOK, folder / "book", fs::copy_options::recursive);
    for (const auto& entry :
         fs::recursive_directory_iterator(folder / "book")) {
      fs::permissions(entry.path(),
                      fs::perms(entry.is_directory() ? 0755 : 0644));
    }
    ASSERT_TRUE(writeFile(folder / "secret.txt", "not to be packed"));
    ASSERT_EQ(::chmod((folder / "secret.txt").c_str(), 0), 0);
    fs::create_symlink(folder / "secret.txt", folder / "book/secret-link");
    fs::create_symlink(folder / "book/pages", folder / "book/pages-link");
    fs::create_symlink("nowhere", folder / "book/dangling");
    ASSERT_EQ(::mkfifo((folder / "book/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((folder / "book/socket").c_str(), S_IFSOCK | 0644, 0), 0);
    const fs::path locked = c.locked ? folder / c.locked : fs::path();
    const auto lockedMode =
        c.locked ? fs::status(locked).permissions() : fs::perms::none;
    if (c.locked) fs::permissions(locked, fs::perms(c.mode));
    const std::set<std::string> before = base::test::listTree(folder);

    ChildOptions options;
    options.folder = folder;
    options.asNobody = asNobody;
    const base::test::RunResult run = base::test::runToEnd(
        *program, {"-p", (folder / "host.bin").string(), "-f", "book"},
        options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "");

    EXPECT_EQ(base::test::listTree(folder), before) << "left beside the host";
    // Readable again, so that a test run by its owner can check it.
    if (c.locked) fs::permissions(locked, lockedMode);
    const std::string product = readFile(folder / "host.bin");
    if (c.status != 0) {
      EXPECT_EQ(digest(product), digest(host));
      continue;
    }
    EXPECT_GT(product.size(), host.size());
    EXPECT_EQ(digest(product.substr(0, host.size())), digest(host));
    ASSERT_EQ(runWithNullInput(
                  {"-u", (folder / "host.bin").string(), "-f", "out"}, folder),
              0);
    EXPECT_EQ(treeOf(folder / "out"), treeOf(SAMPLE_BOOK));
  }
  expectNothingPrinted();
}

// The control channel: messages reach the tool only while a job runs, so
// these cases pack folders big enough to keep it busy.
class FrontendChannel : public FrontendProcess {
 protected:
  // 160 MiB: cancelled runs stop long before the end.
  fs::path large() {
    const fs::path folder = scratch_ / "large";
    if (!fs::exists(folder)) writeRandomFiles(folder, 20, 8 << 20);
    return folder;
  }
  // 16 MiB: packed completely, yet for long enough to read a few messages.
  fs::path medium() {
    const fs::path folder = scratch_ / "medium";
    if (!fs::exists(folder)) writeRandomFiles(folder, 2, 8 << 20);
    return folder;
  }
};

TEST_F(FrontendChannel, CancelMessageStopsThePackAndKeepsTheDestination) {
  const std::string host = hostBytes();
  const struct {
    const char* name;
    std::string message;
    bool fromFile;  // standard input is a regular file, not a pipe
  } kCases[] = {
      {"numeric id", R"(ipcmsg:{"msgID":2})", false},
      {"string id", R"(ipcmsg:{"msgID":"2","msgDesc":"exit"})", false},
      {"as the tool writes it", "ipcmsg:{\"msgDesc\":\"exit\",\"msgID\":2}\n",
       false},
      {"from a file", R"(ipcmsg:{"msgID":2})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    ASSERT_TRUE(writeFile(folder / "host.bin", host));
    const std::vector<std::string> arguments = {
        "-p", (folder / "host.bin").string(), "-f", large().string()};
    int status;
    if (c.fromFile) {
      ASSERT_TRUE(writeFile(folder / "input.txt", c.message));
      const int input =
          ::open((folder / "input.txt").c_str(), O_RDONLY | O_CLOEXEC);
      status = run(arguments, folder, input);
      ::close(input);
    } else {
      InputPipe input;
      std::unique_ptr<ChildProcess> child =
          start(arguments, folder, input.readEnd());
      input.closeReadEnd();
      EXPECT_TRUE(input.send(c.message, child.get()));
      status = child->wait();
    }
    EXPECT_EQ(status, kFailed);
    EXPECT_EQ(digest(readFile(folder / "host.bin")), digest(host));
    EXPECT_EQ(treeOf(folder).size(), c.fromFile ? 2u : 1u);
  }
  expectNothingPrinted();
}

TEST_F(FrontendChannel, OtherInputLetsThePackComplete) {
  const fs::path folder = caseFolder("ignored");
  const std::string host = hostBytes();
  const std::string kIgnored[] = {
      R"(IPCMSG:{"msgID":2})",
      R"(ipcmsg:{"msgDesc":"exit"})",
      R"(ipcmsg:{"msgID":1})",
      R"(ipcmsg:{"msgID":3,"msgText":"x","msgData":"eA=="})",
      R"(ipcmsg:{"msgID":null})",
      R"(ipcmsg:[2])",
      R"(ipcmsg:{"msgID":2}ipcmsg:{"msgID":2})",
      "ipcmsg:{\"msgID\":2,\"msgText\":\"\xFF\"}",
      "exit\n",
  };
  // Only messages read while the job ran show anything. On a loaded
  // machine the pack may end before the last one is read: it is then made
  // again, until one round has read them all.
  int delivered = 0;
  for (int round = 0; round < 5 && delivered < int(std::size(kIgnored));
       ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(writeFile(folder / "host.bin", host));
    InputPipe input;
    std::unique_ptr<ChildProcess> child =
        start({"-p", (folder / "host.bin").string(), "-f", medium().string()},
              folder, input.readEnd());
    input.closeReadEnd();
    delivered = 0;
    for (const std::string& message : kIgnored) {
      delivered += input.send(message, child.get()) ? 1 : 0;
    }
    input.closeWriteEnd();
    EXPECT_EQ(child->wait(), 0);
  }
  EXPECT_EQ(delivered, int(std::size(kIgnored)));

  ASSERT_EQ(runWithNullInput(
                {"-u", (folder / "host.bin").string(), "-f", "out"}, folder),
            0);
  EXPECT_EQ(treeOf(folder / "out"), treeOf(medium()));
  expectNothingPrinted();
}

TEST_F(FrontendChannel, EndedOrMissingInputLetsTheJobComplete) {
  const std::string host = hostBytes();
  enum class Input { kEndedPipe, kDevNull, kClosed };
  const struct {
    const char* name;
    Input input;
  } kCases[] = {
      {"input ends at once", Input::kEndedPipe},
      {"input is /dev/null", Input::kDevNull},
      {"no standard input", Input::kClosed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    ASSERT_TRUE(writeFile(folder / "host.bin", host));
    const std::vector<std::string> arguments = {
        "-p", (folder / "host.bin").string(), "-f", SAMPLE_BOOK};
    int status = -1;
    switch (c.input) {
      case Input::kEndedPipe: {
        InputPipe input;
        input.closeWriteEnd();
        status = run(arguments, folder, input.readEnd());
        break;
      }
      case Input::kDevNull:
        status = runWithNullInput(arguments, folder);
        break;
      case Input::kClosed:
        status = run(arguments, folder, ChildOptions::kClosedInput);
        break;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(runWithNullInput(
                  {"-u", (folder / "host.bin").string(), "-f", "out"}, folder),
              0);
    EXPECT_EQ(treeOf(folder / "out"), treeOf(SAMPLE_BOOK));
  }
  expectNothingPrinted();
}

// The product is written from the start into a file beside the host file
// that has no name until it is complete: a run killed while that file is
// open leaves the host file as it was and nothing else.
TEST_F(FrontendChannel, KilledPackLeavesNothingBesideTheHostFile) {
  const fs::path folder = caseFolder("killed");
  const std::string host = hostBytes();
  ASSERT_TRUE(writeFile(folder / "host.bin", host));
  std::unique_ptr<ChildProcess> child =
      start({"-p", (folder / "host.bin").string(), "-f", large().string()},
            folder, ChildOptions::kNullInput);
  // Waits until the child has the product's file open in this folder.
  const fs::path descriptors = "/proc/" + std::to_string(child->pid()) + "/fd";
  bool seen = false;
  while (!seen && child->running()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(descriptors, error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.parent_path() == folder &&
          target.filename() != "host.bin") {
        seen = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen) << "the pack ended before its product's file was seen";
  ::kill(child->pid(), SIGKILL);
  EXPECT_EQ(child->wait(), ChildProcess::kSignalled + SIGKILL);
  EXPECT_EQ(digest(readFile(folder / "host.bin")), digest(host));
  EXPECT_EQ(treeOf(folder).size(), 1u) << "left beside the host file";
}

// --- Progress lines on standard output, for a host that asks for them.

constexpr char kProgressVariable[] = "KXResbundleProgress";

struct ProgressLine {
  std::string job;
  std::string state;
  uint64_t bytesDone, bytesTotal, filesDone, filesTotal;
};

// What a run printed: its progress lines, parsed, and every other line.
struct Printed {
  std::vector<ProgressLine> progress;
  std::vector<std::string> other;
};

// A line that starts like a progress line but does not parse fails the
// test.
Printed printedBy(const std::string& output) {
  static const std::regex kLine(
      "progress (pack|restore) (working|done) ([0-9]+)/([0-9]+) bytes "
      "([0-9]+)/([0-9]+) files");
  Printed printed;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = output.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, kLine)) {
      const auto number = [&](int i) { return std::stoull(match[i]); };
      printed.progress.push_back(ProgressLine{match[1], match[2], number(3),
                                              number(4), number(5), number(6)});
    } else {
      EXPECT_FALSE(line.starts_with("progress")) << line;
      printed.other.push_back(line);
    }
  }
  EXPECT_EQ(start, output.size()) << "an unfinished line";
  return printed;
}

// What a folder holds: its regular files and their bytes.
struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

Totals totalsOf(const fs::path& folder) {
  Totals totals;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++totals.files;
    totals.bytes += entry.file_size();
  }
  return totals;
}

// Lines of one job whose figures never go back, with the same totals
// throughout; only the last may be done, and the lines of a job that
// succeeded end with one at the totals.
void expectSteadyProgress(const std::vector<ProgressLine>& lines,
                          const std::string& job, const Totals& totals,
                          bool succeeded) {
  const ProgressLine* previous = nullptr;
  for (const ProgressLine& line : lines) {
    SCOPED_TRACE(line.state + " " + std::to_string(line.bytesDone) + " " +
                 std::to_string(line.filesDone));
    EXPECT_EQ(line.job, job);
    EXPECT_EQ(line.bytesTotal, totals.bytes);
    EXPECT_EQ(line.filesTotal, totals.files);
    EXPECT_LE(line.bytesDone, line.bytesTotal);
    EXPECT_LE(line.filesDone, line.filesTotal);
    if (previous != nullptr) {
      EXPECT_EQ(previous->state, "working") << "a line after the done one";
      EXPECT_GE(line.bytesDone, previous->bytesDone);
      EXPECT_GE(line.filesDone, previous->filesDone);
    }
    previous = &line;
  }
  if (!succeeded) {
    EXPECT_TRUE(lines.empty() || lines.back().state == "working");
    return;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().state, "done");
  EXPECT_EQ(lines.back().bytesDone, totals.bytes);
  EXPECT_EQ(lines.back().filesDone, totals.files);
}

class FrontendProgress : public FrontendChannel {
 protected:
  // The sample book, an empty file and two files of 8 MiB that deflate
  // cannot shrink: long enough a pack for a few lines.
  fs::path progressFolder() {
    const fs::path folder = scratch_ / "progress";
    if (fs::exists(folder)) return folder;
    fs::copy(SAMPLE_BOOK, folder, fs::copy_options::recursive);
    writeRandomFiles(folder / "media", 2, 8 << 20);
    EXPECT_TRUE(writeFile(folder / "media/empty.bin", ""));
    return folder;
  }

  // Runs resbundle with arguments in folder to its end, with value in the
  // progress variable (unset when null), on the first processor alone
  // (taskset) or on every one.
  base::test::RunResult runWithProgress(
      const std::vector<std::string>& arguments, const fs::path& folder,
      const char* value, bool oneProcessor,
      std::optional<rlim_t> fileSizeLimit = std::nullopt) {
    ChildOptions options;
    options.folder = folder;
    if (value != nullptr) {
      options.environment = {std::string(kProgressVariable) + "=" + value};
    }
    options.fileSizeLimit = fileSizeLimit;
    if (!oneProcessor) {
      return base::test::runToEnd(RESBUNDLE_BINARY, arguments, options);
    }
    const std::optional<std::string> taskset = base::test::findTool("taskset");
    EXPECT_TRUE(taskset.has_value());
    std::vector<std::string> wrapped = {"-c", "0", RESBUNDLE_BINARY};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return base::test::runToEnd(taskset.value_or("taskset"), wrapped, options);
  }

  // A host file holding a pack of progressFolder().
  fs::path packedHost() {
    const fs::path host = scratch_ / "packed.bin";
    if (fs::exists(host)) return host;
    EXPECT_TRUE(writeFile(host, hostBytes()));
    EXPECT_EQ(
        runWithNullInput({"-p", host.string(), "-f", progressFolder().string()},
                         scratch_),
        0);
    return host;
  }
};

TEST_F(FrontendProgress, LinesOnRequestOnlyOnOneProcessorAndOnAll) {
  const struct {
    const char* name;
    bool restore;
    bool oneProcessor;
    const char* value;  // Of the progress variable; null: unset.
    bool lines;
  } kCases[] = {
      {"pack on one processor", false, true, "1", true},
      {"pack on every processor", false, false, "1", true},
      {"restore on one processor", true, true, "1", true},
      {"restore on every processor", true, false, "1", true},
      {"pack asked with another value", false, false, "yes", false},
      {"restore asked with nothing", true, false, "", false},
      {"pack not asked", false, true, nullptr, false},
  };
  const Totals totals = totalsOf(progressFolder());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    std::vector<std::string> arguments;
    if (c.restore) {
      arguments = {"-u", packedHost().string(), "-f", "out"};
    } else {
      ASSERT_TRUE(writeFile(folder / "host.bin", hostBytes()));
      arguments = {"-p", (folder / "host.bin").string(), "-f",
                   progressFolder().string()};
    }
    const base::test::RunResult run =
        runWithProgress(arguments, folder, c.value, c.oneProcessor);
    EXPECT_EQ(run.status, 0);
    if (!c.lines) {
      EXPECT_EQ(run.output, "");
      continue;
    }
    const Printed printed = printedBy(run.output);
    EXPECT_TRUE(printed.other.empty());
    expectSteadyProgress(printed.progress, c.restore ? "restore" : "pack",
                         totals, true);
    if (c.restore) {
      EXPECT_EQ(treeOf(folder / "out"), treeOf(progressFolder()));
    }
  }
}

TEST_F(FrontendProgress, AFailedJobEndsWithoutADoneLine) {
  const struct {
    const char* name;
    bool restore;
    bool fromPack;  // A restore reads packedHost(), else a file without one.
    std::optional<rlim_t> fileSizeLimit;
  } kCases[] = {
      {"pack whose product passes the file size limit", false, true, 4 << 20},
      {"restore whose file passes the file size limit", true, true, 1 << 20},
      {"restore of a file without a pack", true, false, std::nullopt},
  };
  const Totals totals = totalsOf(progressFolder());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = caseFolder(c.name);
    ASSERT_TRUE(writeFile(folder / "host.bin", hostBytes()));
    const std::vector<std::string> arguments =
        !c.restore
            ? std::vector<std::string>{"-p", (folder / "host.bin").string(),
                                       "-f", progressFolder().string()}
        : c.fromPack
            ? std::vector<std::string>{"-u", packedHost().string(), "-f", "out"}
            : std::vector<std::string>{"-u", (folder / "host.bin").string(),
                                       "-f", "out"};
    const base::test::RunResult run =
        runWithProgress(arguments, folder, "1", false, c.fileSizeLimit);
    EXPECT_EQ(run.status, kFailed);
    const Printed printed = printedBy(run.output);
    expectSteadyProgress(printed.progress, c.restore ? "restore" : "pack",
                         totals, false);
    if (!c.fromPack) {
      EXPECT_TRUE(printed.progress.empty());
    }
  }
}

TEST_F(FrontendProgress, ACancelledPackEndsWithoutADoneLine) {
  const fs::path folder = caseFolder("cancelled");
  ASSERT_TRUE(writeFile(folder / "host.bin", hostBytes()));
  int outputs[2];
  ASSERT_EQ(::pipe2(outputs, O_CLOEXEC), 0);
  InputPipe input;
  ChildOptions options;
  options.folder = folder;
  options.stdinFd = input.readEnd();
  options.outputFd = outputs[1];
  options.environment = {std::string(kProgressVariable) + "=1"};
  ChildProcess child(
      RESBUNDLE_BINARY,
      {"-p", (folder / "host.bin").string(), "-f", large().string()}, options);
  ::close(outputs[1]);
  input.closeReadEnd();
  // The first line tells that the pack is under way; the cancel follows.
  std::string output;
  char chunk[4096];
  ssize_t got = 0;
  while (output.find('\n') == std::string::npos &&
         (got = ::read(outputs[0], chunk, sizeof chunk)) > 0) {
    output.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_TRUE(input.send(R"(ipcmsg:{"msgID":2})", &child));
  while ((got = ::read(outputs[0], chunk, sizeof chunk)) > 0) {
    output.append(chunk, static_cast<size_t>(got));
  }
  ::close(outputs[0]);
  EXPECT_EQ(child.wait(), kFailed);
  const Printed printed = printedBy(output);
  EXPECT_TRUE(printed.other.empty());
  EXPECT_FALSE(printed.progress.empty());
  expectSteadyProgress(printed.progress, "pack", totalsOf(large()), false);
  EXPECT_EQ(digest(readFile(folder / "host.bin")), digest(hostBytes()));
}

}  // namespace
