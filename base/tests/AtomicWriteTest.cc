// The atomic replacement of a file: the new content arrives whole or not
// at all, and no temporary file is left behind, whichever step fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "base/AtomicWrite.h"
#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/TempFile.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace {

using base::bytesOf;
using base::test::readFile;
using base::test::ScratchDir;
using base::test::writeFile;

TEST(AtomicWrite, WritesPiecesInOrderAndCleansUpAfterFailure) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = "head", c(100000, 'c');
  const std::span<const uint8_t> pieces[] = {bytesOf(a), {}, bytesOf(c)};
  base::ErrorValue error;
  ASSERT_TRUE(base::writeFileAtomically(dir / "out", pieces, {}, &error))
      << error.toString();
  EXPECT_EQ(readFile(dir / "out"), a + c);
  EXPECT_FALSE(
      base::writeFileAtomically(dir / "missing/out", pieces, {}, &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_NE(error.failureReason->find("missing"), std::string::npos);
  EXPECT_EQ(dir.listing(), std::set<std::string>{"out"});
}

// Every way the replacement can stop before the rename leaves the old
// content and nothing else.
TEST(AtomicWrite, AStopBeforeTheRenameLeavesTheOldFile) {
  const struct {
    const char* name;
    bool contentWritten;
    bool stillWanted;
  } kCases[] = {
      {"content fails", false, true},
      {"no longer wanted", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(writeFile(dir / "out", "old"));
    bool asked = false;
    base::AtomicWriteOptions options;
    options.tempPrefix = ".test-";
    options.stillWanted = [&] {
      asked = true;
      return c.stillWanted;
    };
    const bool replaced = base::replaceFileAtomically(
        dir / "out",
        [&](int fd, const std::string& tempPath, base::ErrorValue*) {
          EXPECT_EQ(base::folderOf(tempPath), dir.path());
          EXPECT_EQ(tempPath.find(dir.path() + "/.test-"), 0u);
          return base::writeAll(fd, bytesOf("new")) && c.contentWritten;
        },
        options, nullptr);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(asked, c.contentWritten);
    EXPECT_EQ(readFile(dir / "out"), "old");
    EXPECT_EQ(dir.listing(), std::set<std::string>{"out"});
  }
}

// Until it is committed, the temporary file is no entry of its folder (or
// one that goes with its owner); committed, it is the target, whether the
// target existed or not, and nothing else is left.
TEST(TempFile, LeavesNothingButTheCommittedTarget) {
  for (const bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists ? "over an existing target" : "no target yet");
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    if (targetExists) {
      ASSERT_TRUE(writeFile(dir / "target", "old"));
    }
    const std::set<std::string> before = dir.listing();
    {
      std::optional<base::TempFile> temp =
          base::TempFile::createBeside(dir / "target", ".x-", nullptr);
      ASSERT_TRUE(temp.has_value());
      EXPECT_EQ(base::folderOf(temp->path()), dir.path());
      ASSERT_TRUE(base::writeAll(temp->fd(), bytesOf("dropped")));
      base::TempFile moved = std::move(*temp);  // The owner changes hands.
      if (moved.isUnnamed()) {
        EXPECT_EQ(dir.listing(), before);
      }
    }
    EXPECT_EQ(dir.listing(), before);
    {
      std::optional<base::TempFile> temp =
          base::TempFile::createBeside(dir / "target", ".x-", nullptr);
      ASSERT_TRUE(temp.has_value());
      ASSERT_TRUE(base::writeAll(temp->fd(), bytesOf("kept")));
      base::ErrorValue error;
      ASSERT_TRUE(temp->commitAs(dir / "target", &error)) << error.toString();
    }
    EXPECT_EQ(readFile(dir / "target"), "kept");
    EXPECT_EQ(dir.listing(), std::set<std::string>{"target"});
  }
}

// A file that is never put in place leaves no entry from the start, and a
// free name is one that nothing in the folder bears.
TEST(TempFile, UnnamedFilesAndFreeNames) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "kept", "x"));
  {
    const base::UniqueFd unnamed = base::openUnnamedFileIn(dir.path());
    ASSERT_TRUE(unnamed);
    ASSERT_TRUE(base::writeAll(unnamed.get(), bytesOf("scratch")));
    EXPECT_EQ(dir.listing(), std::set<std::string>{"kept"});
  }
  for (const std::string& folder : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(folder);
    const std::string path = base::unusedPathIn(folder, "temp_", 6);
    ASSERT_EQ(path.size(), dir.path().size() + 1 + 5 + 6);
    EXPECT_EQ(path.substr(0, dir.path().size() + 6), dir.path() + "/temp_");
    EXPECT_FALSE(base::pathExists(path));
  }
  EXPECT_EQ(base::openUnnamedFileIn(dir / "missing").valid(), false);
}

}  // namespace
