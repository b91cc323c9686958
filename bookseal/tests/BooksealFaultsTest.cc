// The bookseal program under faults it cannot prevent: killed at chosen
// system calls and at random moments, a source that ends early or grows, a
// destination on a full file system. After each, the destination is either
// absent or whole, the book is intact, and nothing else is in the folder.
//
// Faults are injected with strace (killing the program on entry to its
// n-th call of a kind, or making a read return 0), so every moment is hit
// exactly; the full file system is a small tmpfs mounted in a private
// mount namespace (unshare), seen by nobody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/ChildProcess.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "bookseal/KXWORK.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using base::test::ChildOptions;
using base::test::ChildProcess;
using base::test::findTool;
using base::test::readFile;
using base::test::RunResult;
using base::test::runToEnd;
using base::test::ScratchDir;
using base::test::writeFile;
using bookseal::test::bookBytes;
using bookseal::test::unsealed;

constexpr char kKeyText[] = "00112233445566778899aabbccddeeff";
constexpr int kKilled = ChildProcess::kSignalled + SIGKILL;

// Several pieces and a part, so that a kill can fall between pieces.
const std::string& plainBook() {
  static const std::string book = bookBytes(4 * bookseal::kPieceSize + 4099, 9);
  return book;
}

enum class Job { kSeal, kUnseal, kSealInPlace };

// What the folder holds afterwards, besides the inputs.
enum class After {
  kNoResult,     // Only the inputs; an old "out" is gone (removed before
                 // the job), an in-place book is still the plain book.
  kWholeResult,  // The complete result in place.
};

// The folder prepared for job: "book" (plain), "sealed" for unsealing, and
// unless oldOut is false an old "out" that the path checks remove before
// the job.
void prepare(const ScratchDir& dir, Job job, bool oldOut = true) {
  ASSERT_TRUE(writeFile(dir / "book", plainBook()));
  if (job == Job::kUnseal) {
    ASSERT_TRUE(writeFile(dir / "sealed",
                          bookseal::test::sealedBook(plainBook(), kKeyText)));
  }
  if (oldOut && job != Job::kSealInPlace) {
    ASSERT_TRUE(writeFile(dir / "out", "old"));
  }
}

ChildOptions inFolder(const ScratchDir& dir) {
  ChildOptions options;
  options.folder = dir.path();
  return options;
}

std::vector<std::string> argumentsFor(Job job) {
  switch (job) {
    case Job::kSeal:
      return {"-e", "book", "out"};
    case Job::kUnseal:
      return {"-d", "sealed", "out"};
    case Job::kSealInPlace:
      return {"-e", "book", "book"};
  }
  return {};
}

// Checks that the folder holds the inputs and, for kWholeResult, the whole
// result, and nothing else.
void expectAfter(const ScratchDir& dir, Job job, After after) {
  std::set<std::string> expected{"book"};
  if (job == Job::kUnseal) expected.insert("sealed");
  const bool result = after == After::kWholeResult;
  if (result && job != Job::kSealInPlace) expected.insert("out");
  EXPECT_EQ(dir.listing(), expected);

  const std::string book = readFile(dir / "book").value_or("");
  if (job == Job::kSealInPlace && result) {
    EXPECT_TRUE(unsealed(book) == plainBook()) << "sealed book not whole";
    return;
  }
  EXPECT_TRUE(book == plainBook()) << "the book changed";
  if (!result) return;
  const std::string out = readFile(dir / "out").value_or("");
  if (job == Job::kSeal) {
    EXPECT_TRUE(unsealed(out) == plainBook()) << "sealed result not whole";
  } else {
    EXPECT_TRUE(out == plainBook()) << "unsealed result not whole";
  }
}

// The sanitizer builds' leak checker cannot work in a traced process; the
// environment of a traced bookseal turns it off (and means nothing to a
// build without it).
std::string leakCheckOff() {
  const char* options = ::getenv("ASAN_OPTIONS");
  std::string value = "ASAN_OPTIONS=";
  if (options != nullptr && *options != '\0') {
    value += options;
    value += ":";
  }
  return value + "detect_leaks=0";
}

// The system calls of a run, counted per thread (strace follows the
// threads, -f, and counts each thread's calls apart): on the main thread
// the sealed header is one writev, and once the body is through, the file
// is flushed (fsync 1), linked into place (linkat), and its folder flushed
// (fsync 2); unsealing reads the header there too. The body goes through
// a reader thread, one pread64 per piece and one after the last (which
// must find the end), and a writer thread, one writev per piece. Killing
// on entry to a call kills before it does anything. Not killed between
// the link under a temporary name and the rename over an existing book in
// place: that moment leaves the temporary name behind, as nothing on
// Linux can link over an entry.
TEST(BooksealFaults, InjectedFaultsTable) {
  const std::optional<std::string> strace = findTool("strace");
  ASSERT_TRUE(strace.has_value());
  const struct {
    const char* name;
    Job job;
    std::vector<std::string> fault;  // strace's options.
    int status;
    After after;
  } kCases[] = {
      {"seal, killed before the header",
       Job::kSeal,
       {"-e", "inject=writev:signal=KILL:when=1"},
       kKilled,
       After::kNoResult},
      {"seal, killed during the body",
       Job::kSeal,
       {"-e", "inject=writev:signal=KILL:when=3"},
       kKilled,
       After::kNoResult},
      {"seal, killed with the body written, not flushed",
       Job::kSeal,
       {"-e", "inject=fsync:signal=KILL:when=1"},
       kKilled,
       After::kNoResult},
      {"seal, killed with the result flushed, not linked",
       Job::kSeal,
       {"-e", "inject=linkat:signal=KILL:when=1"},
       kKilled,
       After::kNoResult},
      {"seal, killed with the result in place",
       Job::kSeal,
       {"-e", "inject=fsync:signal=KILL:when=2"},
       kKilled,
       After::kWholeResult},
      {"unseal, killed before the body",
       Job::kUnseal,
       {"-e", "inject=writev:signal=KILL:when=1"},
       kKilled,
       After::kNoResult},
      {"unseal, killed during the body",
       Job::kUnseal,
       {"-e", "inject=writev:signal=KILL:when=4"},
       kKilled,
       After::kNoResult},
      {"unseal, killed with the result in place",
       Job::kUnseal,
       {"-e", "inject=fsync:signal=KILL:when=2"},
       kKilled,
       After::kWholeResult},
      {"seal in place, killed during the body",
       Job::kSealInPlace,
       {"-e", "inject=writev:signal=KILL:when=2"},
       kKilled,
       After::kNoResult},
      {"seal in place, killed with the result flushed, not linked",
       Job::kSealInPlace,
       {"-e", "inject=linkat:signal=KILL:when=1"},
       kKilled,
       After::kNoResult},
      {"seal in place, killed with the result in place",
       Job::kSealInPlace,
       {"-e", "inject=fsync:signal=KILL:when=2"},
       kKilled,
       After::kWholeResult},
      // A read that finds the end of the file before the length measured at
      // the start is a book that shrank while it was read.
      {"seal, the book shrinks while it is read",
       Job::kSeal,
       {"-P", "book", "-e", "inject=pread64:retval=0:when=3"},
       255,
       After::kNoResult},
      {"unseal, the sealed file shrinks while it is read",
       Job::kUnseal,
       {"-P", "sealed", "-e", "inject=pread64:retval=0:when=3"},
       255,
       After::kNoResult},
      {"seal in place, the book shrinks while it is read",
       Job::kSealInPlace,
       {"-P", "book", "-e", "inject=pread64:retval=0:when=2"},
       255,
       After::kNoResult},
      // A read past the length measured at the start that still finds a
      // byte is a book that grew while it was read: that read comes after
      // the 5 pieces, on the reader thread.
      {"seal, the book grows while it is read",
       Job::kSeal,
       {"-P", "book", "-e", "inject=pread64:retval=1:when=6"},
       255,
       After::kNoResult},
      {"unseal, the sealed file grows while it is read",
       Job::kUnseal,
       {"-P", "sealed", "-e", "inject=pread64:retval=1:when=6"},
       255,
       After::kNoResult},
      {"seal in place, the book grows while it is read",
       Job::kSealInPlace,
       {"-P", "book", "-e", "inject=pread64:retval=1:when=6"},
       255,
       After::kNoResult},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    prepare(dir, c.job);
    std::vector<std::string> args{"-f",  "-o", "/dev/null",
                                  "-qq", "-E", leakCheckOff()};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    args.push_back(BOOKSEAL_PROGRAM);
    for (const std::string& arg : argumentsFor(c.job)) args.push_back(arg);
    const RunResult run = runToEnd(*strace, args, inFolder(dir));
    EXPECT_EQ(run.status, c.status) << run.output;
    expectAfter(dir, c.job, c.after);
  }
}

// The one moment of an in-place seal that leaves a name behind (see
// InjectedFaultsTable): killed between linking the flushed result under a
// temporary name and renaming it over the book. A kill at a moment chosen
// by time can land there. The name must then hold the whole sealed book,
// and the book must be untouched; the name is removed so that the rest of
// the checks see the folder as for a kill just before the link.
void acceptLinkedNotRenamed(const ScratchDir& dir) {
  for (const std::string& name : dir.listing()) {
    if (name.rfind(".bookseal-", 0) != 0) continue;
    EXPECT_TRUE(unsealed(readFile(dir / name).value_or("")) == plainBook())
        << name << " left behind, not a whole sealed book";
    EXPECT_TRUE(readFile(dir / "book") == plainBook()) << "the book changed";
    ASSERT_EQ(unlink((dir / name).c_str()), 0);
  }
}

// A host may kill its helper at any moment. Kills spread over the time a
// whole run takes, from its start to past its end. There is no old "out":
// a run killed before its checks would leave it, which proves nothing.
TEST(BooksealFaults, KilledAtAnyMomentLeavesNoResultOrAWholeOne) {
  for (const Job job : {Job::kSeal, Job::kUnseal, Job::kSealInPlace}) {
    SCOPED_TRACE(static_cast<int>(job));
    ScratchDir timing;
    ASSERT_TRUE(timing.ok());
    prepare(timing, job, false);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(
        runToEnd(BOOKSEAL_PROGRAM, argumentsFor(job), inFolder(timing)).status,
        0);
    const auto whole = std::chrono::steady_clock::now() - start;
    constexpr int kMoments = 10;
    for (int moment = 0; moment <= kMoments + 1; ++moment) {
      SCOPED_TRACE(moment);
      ScratchDir dir;
      ASSERT_TRUE(dir.ok());
      prepare(dir, job, false);
      ChildProcess child(BOOKSEAL_PROGRAM, argumentsFor(job), inFolder(dir));
      ASSERT_TRUE(child.started());
      std::this_thread::sleep_for(whole * moment / kMoments);
      child.kill(SIGKILL);
      const int status = child.wait();
      ASSERT_TRUE(status == 0 || status == kKilled) << status;
      if (job == Job::kSealInPlace) acceptLinkedNotRenamed(dir);
      // Killed or not, the result is there only when the run got that far.
      const bool inPlace = job == Job::kSealInPlace
                               ? readFile(dir / "book") != plainBook()
                               : base::test::exists(dir / "out");
      expectAfter(dir, job, inPlace ? After::kWholeResult : After::kNoResult);
    }
  }
}

// The shell that runs inside a private mount namespace: mounts a tmpfs of
// $1 on $2, copies $3 (unless empty) into it as "book", enters it, runs
// the rest of the command line, and prints its status, what the tmpfs
// holds then, and whether the book there is still the copy.
constexpr char kOnSmallTmpfs[] = R"(
  mount -t tmpfs -o size="$1" bookseal-test "$2" || exit 90
  seed=$3
  [ -z "$seed" ] || cp "$seed" "$2/book" || exit 91
  cd "$2" || exit 92
  shift 3
  "$@"
  echo "status $?"
  ls -A
  if [ -n "$seed" ] && cmp -s book "$seed"; then echo "book kept"; fi
)";

// A destination on a file system without room for the result: the run
// fails with -1 and leaves nothing behind there, and a book sealed in place
// stays as it was.
TEST(BooksealFaults, FullFileSystemFailsAndLeavesNothing) {
  const std::optional<std::string> unshare = findTool("unshare");
  ASSERT_TRUE(unshare.has_value());
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "book", plainBook()));
  ASSERT_TRUE(writeFile(dir / "sealed",
                        bookseal::test::sealedBook(plainBook(), kKeyText)));
  const std::string smallBook = bookBytes(bookseal::kPieceSize * 3 / 2, 3);
  ASSERT_TRUE(writeFile(dir / "small", smallBook));
  ASSERT_EQ(::mkdir((dir / "mnt").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string seed;  // Copied into the tmpfs as "book" first.
    std::vector<std::string> args;
    std::string printed;
  } kCases[] = {
      {"seal", "", {"-e", dir / "book", "out"}, "status 255\n"},
      {"unseal", "", {"-d", dir / "sealed", "out"}, "status 255\n"},
      {"seal in place",
       dir / "small",
       {"-e", "book", "book"},
       "status 255\nbook\nbook kept\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Root gets a mount namespace of its own; anyone else a user namespace
    // too, in which it may mount.
    std::vector<std::string> args{"-m"};
    if (::geteuid() != 0) args.insert(args.begin(), "-r");
    for (const char* arg : {"sh", "-c", kOnSmallTmpfs, "sh", "2m"}) {
      args.push_back(arg);
    }
    args.push_back(dir / "mnt");
    args.push_back(c.seed);
    args.push_back(BOOKSEAL_PROGRAM);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runToEnd(*unshare, args, ChildOptions{});
    EXPECT_EQ(run.output, c.printed);
  }
  // The private mount never reached this namespace.
  EXPECT_EQ(dir.listing(),
            (std::set<std::string>{"book", "mnt", "sealed", "small"}));
}

}  // namespace
