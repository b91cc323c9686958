// The bookseal program run as a process in a scratch folder, the way the
// host runs it: exit statuses, the files left behind (above all after a
// failure), and silence on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/tests/ChildProcess.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "bookseal/KXWORK.h"
#include "bookseal/crypto/RC4.h"
#include "bookseal/encrypt/qmcrpt.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using base::test::ChildOptions;
using base::test::readFile;
using base::test::RunResult;
using base::test::runToEnd;
using base::test::ScratchDir;
using base::test::writeFile;
using bookseal::test::bookBytes;
using bookseal::test::unsealed;

constexpr char kKeyText[] = "fedcba9876543210fedcba9876543210";

struct RunOptions {
  std::optional<rlim_t> fileSizeLimit;  // Makes large writes fail.
  bool unprivileged = false;  // Runs as nobody when the test runs as root.
};

// Runs bookseal with args in folder and waits for it; the result holds its
// exit status and everything it printed.
RunResult runBookseal(const std::string& folder,
                      const std::vector<std::string>& args,
                      const RunOptions& options = {}) {
  ChildOptions child;
  child.folder = folder;
  child.fileSizeLimit = options.fileSizeLimit;
  child.asNobody = options.unprivileged && ::geteuid() == 0;
  std::optional<std::string> program = BOOKSEAL_PROGRAM;
  if (child.asNobody) program = base::test::programForEveryone(*program);
  if (!program) {
    ADD_FAILURE() << "cannot copy " << BOOKSEAL_PROGRAM;
    return {};
  }
  return runToEnd(*program, args, child);
}

std::string sealedBook(const std::string& plain) {
  return bookseal::test::sealedBook(plain, kKeyText);
}

// What a file holds, before or after a run.
enum class Content {
  kFolder,
  kPlain,       // The plain book.
  kOther,       // An unrelated old file.
  kEmpty,       // No bytes.
  kSealed,      // The plain book sealed under kKeyText.
  kSealedAny,   // The plain book sealed under any key.
  kHeaderOnly,  // The empty book sealed under any key: a header alone.
  kBadMagic,    // A sealed book whose magic is damaged.
  kShort,       // The start of a header: shorter than a sealed file can be.
  kFifo,        // A FIFO without a writer.
};

std::string plainBook() { return bookBytes(10007, 42); }

std::string bytesFor(Content content) {
  switch (content) {
    case Content::kPlain:
      return plainBook();
    case Content::kOther:
      return "an old destination";
    case Content::kSealed:
      return sealedBook(plainBook());
    case Content::kHeaderOnly:
      return sealedBook("");
    case Content::kBadMagic: {
      std::string bytes = sealedBook(plainBook());
      bytes[11] = 'X';
      return bytes;
    }
    case Content::kShort:
      return sealedBook(plainBook()).substr(0, 100);
    default:
      return "";
  }
}

void create(const ScratchDir& dir, const std::string& name, Content content) {
  if (content == Content::kFolder) {
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0) << name;
    return;
  }
  if (content == Content::kFifo) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0) << name;
    return;
  }
  ASSERT_TRUE(writeFile(dir / name, bytesFor(content))) << name;
}

void expectContent(const ScratchDir& dir, const std::string& name,
                   Content content) {
  SCOPED_TRACE(name);
  // Listed, hence present.
  if (content == Content::kFolder || content == Content::kFifo) return;
  const std::string bytes = readFile(dir / name).value_or("<unreadable>");
  switch (content) {
    case Content::kSealedAny:
      EXPECT_EQ(bytes.size(), 144 + plainBook().size());
      EXPECT_TRUE(unsealed(bytes) == plainBook());
      return;
    case Content::kHeaderOnly:
      EXPECT_EQ(bytes.size(), 144u);
      EXPECT_EQ(bytes.substr(0, 12), "9PAGEVUBINMC");
      return;
    default:
      EXPECT_TRUE(bytes == bytesFor(content)) << "content differs";
  }
}

using Files = std::map<std::string, Content>;

TEST(BooksealProgram, CommandLinesTable) {
  using C = Content;
  const struct {
    const char* name;
    Files before;
    std::vector<std::string> args;
    int status;
    Files after;  // Everything in the folder afterwards.
  } kCases[] = {
      {"no arguments", {{"book", C::kPlain}}, {}, 1, {{"book", C::kPlain}}},
      {"mode and one path",
       {{"book", C::kPlain}, {"out", C::kOther}},
       {"-e", "book"},
       1,
       {{"book", C::kPlain}, {"out", C::kOther}}},
      {"unknown mode",
       {{"book", C::kPlain}, {"out", C::kOther}},
       {"-x", "book", "out"},
       255,
       {{"book", C::kPlain}, {"out", C::kOther}}},
      {"seal",
       {{"book", C::kPlain}},
       {"-e", "book", "out"},
       0,
       {{"book", C::kPlain}, {"out", C::kSealedAny}}},
      {"seal, mode in capitals, extra arguments",
       {{"book", C::kPlain}, {"out", C::kOther}},
       {"-E", "book", "out", "ignored"},
       0,
       {{"book", C::kPlain}, {"out", C::kSealedAny}}},
      {"unseal, mode in capitals",
       {{"sealed", C::kSealed}},
       {"-D", "sealed", "out"},
       0,
       {{"sealed", C::kSealed}, {"out", C::kPlain}}},
      {"missing source keeps the destination",
       {{"out", C::kOther}},
       {"-e", "missing", "out"},
       2,
       {{"out", C::kOther}}},
      {"empty source path",
       {{"out", C::kOther}},
       {"-d", "", "out"},
       2,
       {{"out", C::kOther}}},
      {"empty destination path",
       {{"book", C::kPlain}},
       {"-e", "book", ""},
       3,
       {{"book", C::kPlain}}},
      {"destination folder cannot be made",
       {{"book", C::kPlain}, {"file", C::kOther}},
       {"-e", "book", "file/sub/out"},
       3,
       {{"book", C::kPlain}, {"file", C::kOther}}},
      {"destination's folder is a file",
       {{"book", C::kPlain}, {"file", C::kOther}},
       {"-e", "book", "file/out"},
       255,
       {{"book", C::kPlain}, {"file", C::kOther}}},
      {"destination in new nested folders",
       {{"book", C::kPlain}},
       {"-e", "book", "a/b/c/out"},
       0,
       {{"book", C::kPlain},
        {"a", C::kFolder},
        {"a/b", C::kFolder},
        {"a/b/c", C::kFolder},
        {"a/b/c/out", C::kSealedAny}}},
      {"seal empty book",
       {{"empty", C::kEmpty}},
       {"-e", "empty", "out"},
       0,
       {{"empty", C::kEmpty}, {"out", C::kHeaderOnly}}},
      {"seal a folder keeps the destination",
       {{"folder", C::kFolder}, {"out", C::kOther}},
       {"-e", "folder", "out"},
       255,
       {{"folder", C::kFolder}, {"out", C::kOther}}},
      {"unseal header alone gives the empty book",
       {{"sealed", C::kHeaderOnly}, {"out", C::kOther}},
       {"-d", "sealed", "out"},
       0,
       {{"sealed", C::kHeaderOnly}, {"out", C::kEmpty}}},
      {"unseal less than a header removes the destination",
       {{"sealed", C::kShort}, {"out", C::kOther}},
       {"-d", "sealed", "out"},
       255,
       {{"sealed", C::kShort}}},
      {"unseal wrong magic removes the destination",
       {{"sealed", C::kBadMagic}, {"out", C::kOther}},
       {"-d", "sealed", "out"},
       255,
       {{"sealed", C::kBadMagic}}},
      {"unseal a plain file",
       {{"book", C::kPlain}},
       {"-d", "book", "out"},
       255,
       {{"book", C::kPlain}}},
      {"unseal a folder keeps the destination",
       {{"folder", C::kFolder}, {"out", C::kOther}},
       {"-d", "folder", "out"},
       255,
       {{"folder", C::kFolder}, {"out", C::kOther}}},
      {"seal in place",
       {{"book", C::kPlain}},
       {"-e", "book", "book"},
       0,
       {{"book", C::kSealedAny}}},
      {"unseal in place",
       {{"book", C::kSealed}},
       {"-d", "book", "./book"},
       0,
       {{"book", C::kPlain}}},
      {"destination folder holding the source stays",
       {{"shelf", C::kFolder}, {"shelf/book", C::kPlain}},
       {"-e", "shelf/book", "shelf"},
       255,
       {{"shelf", C::kFolder}, {"shelf/book", C::kPlain}}},
      {"old destination folder is replaced",
       {{"book", C::kPlain}, {"out", C::kFolder}, {"out/x", C::kOther}},
       {"-e", "book", "out"},
       0,
       {{"book", C::kPlain}, {"out", C::kSealedAny}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& [name, content] : c.before) create(dir, name, content);
    const RunResult run = runBookseal(dir.path(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "");
    std::set<std::string> expected;
    for (const auto& [name, content] : c.after) expected.insert(name);
    EXPECT_EQ(dir.listing(), expected);
    for (const auto& [name, content] : c.after) {
      expectContent(dir, name, content);
    }
  }
}

TEST(BooksealProgram, EachSealingTakesAFreshKey) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "book", plainBook()));
  ASSERT_EQ(runBookseal(dir.path(), {"-e", "book", "one"}).status, 0);
  ASSERT_EQ(runBookseal(dir.path(), {"-e", "book", "two"}).status, 0);
  const std::string one = readFile(dir / "one").value_or("");
  const std::string two = readFile(dir / "two").value_or("");
  EXPECT_NE(one.substr(0, 144), two.substr(0, 144));
  EXPECT_NE(one.substr(144), two.substr(144));
  EXPECT_TRUE(unsealed(one) == plainBook());
  EXPECT_TRUE(unsealed(two) == plainBook());
}

TEST(BooksealProgram, FailedWriteLeavesNothingBehind) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string big = bookBytes(1 << 20, 7);
  ASSERT_TRUE(writeFile(dir / "book", big));
  ASSERT_TRUE(writeFile(dir / "sealed", sealedBook(big)));
  ASSERT_TRUE(writeFile(dir / "out", "old"));
  RunOptions limited;
  limited.fileSizeLimit = 64 << 10;
  for (const char* mode : {"-e", "-d"}) {
    SCOPED_TRACE(mode);
    const RunResult run = runBookseal(
        dir.path(), {mode, mode[1] == 'e' ? "book" : "sealed", "out"}, limited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"book", "sealed"}));
  }
  EXPECT_TRUE(readFile(dir / "book") == big);
}

// What an ordinary user meets (nobody, when the suite runs as root): a
// source that is not a regular file the user may read fails before the
// old destination is touched, and nothing is written; the empty book
// seals and unseals like any other.
TEST(BooksealProgram, OrdinaryUserTable) {
  using C = Content;
  struct Step {
    std::vector<std::string> args;
    int status;
  };
  const struct {
    const char* name;
    Files before;
    const char* locked;  // Made unreadable (mode 0) for the runs, if set.
    std::vector<Step> steps;
    Files after;  // Everything in the folder afterwards.
  } kCases[] = {
      {"seal a book no one may read",
       {{"book", C::kPlain}, {"out", C::kOther}},
       "book",
       {{{"-e", "book", "out"}, 255}},
       {{"book", C::kPlain}, {"out", C::kOther}}},
      {"unseal a sealed book no one may read",
       {{"sealed", C::kSealed}, {"out", C::kOther}},
       "sealed",
       {{{"-d", "sealed", "out"}, 255}},
       {{"sealed", C::kSealed}, {"out", C::kOther}}},
      {"seal a folder",
       {{"folder", C::kFolder}, {"out", C::kOther}},
       nullptr,
       {{{"-e", "folder", "out"}, 255}},
       {{"folder", C::kFolder}, {"out", C::kOther}}},
      {"unseal a folder",
       {{"folder", C::kFolder}, {"out", C::kOther}},
       nullptr,
       {{{"-d", "folder", "out"}, 255}},
       {{"folder", C::kFolder}, {"out", C::kOther}}},
      {"seal a FIFO",
       {{"pipe", C::kFifo}, {"out", C::kOther}},
       nullptr,
       {{{"-e", "pipe", "out"}, 255}},
       {{"pipe", C::kFifo}, {"out", C::kOther}}},
      {"an empty book round-trips",
       {{"empty", C::kEmpty}},
       nullptr,
       {{{"-e", "empty", "sealed"}, 0}, {{"-d", "sealed", "back"}, 0}},
       {{"empty", C::kEmpty}, {"sealed", C::kHeaderOnly}, {"back", C::kEmpty}}},
      {"a book round-trips",
       {{"book", C::kPlain}},
       nullptr,
       {{{"-e", "book", "sealed"}, 0}, {{"-d", "sealed", "back"}, 0}},
       {{"book", C::kPlain}, {"sealed", C::kSealedAny}, {"back", C::kPlain}}},
  };
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // The unprivileged child must be able to enter and write the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    for (const auto& [name, content] : c.before) create(dir, name, content);
    if (c.locked) {
      ASSERT_EQ(::chmod((dir / c.locked).c_str(), 0), 0);
    }
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.args[0] + " " + step.args[1]);
      const RunResult run = runBookseal(dir.path(), step.args, unprivileged);
      EXPECT_EQ(run.status, step.status);
      EXPECT_EQ(run.output, "");
    }
    // Readable again, so that a test run by its owner can check it.
    if (c.locked) {
      ASSERT_EQ(::chmod((dir / c.locked).c_str(), 0644), 0);
    }
    std::set<std::string> expected;
    for (const auto& [name, content] : c.after) expected.insert(name);
    EXPECT_EQ(dir.listing(), expected);
    for (const auto& [name, content] : c.after) {
      expectContent(dir, name, content);
    }
  }
}

// The tool reads, ciphers and writes a book piece by piece; its products
// must be exactly those of one pass over the whole book, above all where
// pieces meet. The sealing helper fixes the key that the tool would take
// from the clock.
TEST(BooksealProgram, ProductsAreThoseOfOnePassOverTheWholeBook) {
  constexpr size_t kPiece = bookseal::kPieceSize;
  const size_t kSizes[] = {0,      1,          kPiece - 1,
                           kPiece, kPiece + 1, 3 * kPiece + 12345};
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string plain = bookBytes(size, static_cast<uint32_t>(size));
    ASSERT_TRUE(writeFile(dir / "book", plain));
    ChildOptions child;
    child.folder = dir.path();
    ASSERT_EQ(
        runToEnd(BOOKSEAL_SEAL_WITH_KEY, {kKeyText, "book", "sealed"}, child)
            .status,
        0);
    EXPECT_TRUE(readFile(dir / "sealed") == sealedBook(plain));
    const RunResult run = runBookseal(dir.path(), {"-d", "sealed", "back"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(readFile(dir / "back") == plain);
  }
}

}  // namespace
