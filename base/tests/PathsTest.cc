// The folder of a path, in its two forms, for the shapes a path can take.
#include <gtest/gtest.h>

#include "base/Paths.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace {

// Both forms agree wherever a folder is named; where none is, as for "", "name" and "dir/",
// folderPartOf gives "" and folderOf gives ".". A trailing slash is dropped before the last part
// is cut, so "a/b/" gives "a", and a backslash is no separator.
TEST(Paths, FolderOfTable) {
  const struct {
    const char* path;
    const char* part;    // folderPartOf
    const char* folder;  // folderOf
  } kCases[] = {
      {"", "", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"name", "", "."},
      {"dir/", "", "."},
      {"a//b", "a", "a"},
      {"a/b/", "a", "a"},
      {"/a/b/c", "/a/b", "/a/b"},
      {"/a/b/c/", "/a/b", "/a/b"},
      {"/book", "/", "/"},
      {"//book", "/", "/"},
      {"./x", ".", "."},
      {"../x", "..", ".."},
      {"a\\b", "", "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::folderPartOf(c.path), c.part);
    EXPECT_EQ(base::folderOf(c.path), c.folder);
  }
}

// createFolders succeeds again on a folder that is already there, but fails when the path or any
// folder on its way is a regular file.
TEST(Paths, CreateFoldersMakesParentsAndRefusesFiles) {
  base::test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(base::createFolders(dir / "a/b/c"));
  EXPECT_TRUE(base::pathExists(dir / "a/b/c"));
  EXPECT_TRUE(base::createFolders(dir / "a/b/c"));  // Already there.
  ASSERT_TRUE(base::test::writeFile(dir / "file", "x"));
  EXPECT_FALSE(base::createFolders(dir / "file"));
  EXPECT_FALSE(base::createFolders(dir / "file/below"));
  // A name never made must not exist, so the earlier true answers of pathExists carry meaning.
  EXPECT_FALSE(base::pathExists(dir / "missing"));
}

}  // namespace
