// Path helpers and the folder scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/utils/KXUtility.h"
#include "resbundle/tests/PackTestSupport.h"

namespace {

using base::test::ScratchDir;

// Both '/' and '\' count as separators. A name without one comes back unchanged, a trailing
// separator drops only itself, and "/a" gives an empty parent.
TEST(PackUtility, PathSplitting) {
  const struct {
    const char* in;
    const char* parent;
  } kCases[] = {{"/home/x/book.bin", "/home/x"},
                {"book.bin", "book.bin"},
                {"dir/", "dir"},
                {"/a", ""},
                {"a\\b\\c", "a\\b"},
                {"a/b\\c", "a/b"},
                {"", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(KXUtility::pathByRemoveLastComponent(c.in), c.parent);
  }
  EXPECT_EQ(KXUtility::lastPathSeparator(""), nullptr);
  EXPECT_EQ(KXUtility::lastPathSeparator("name"), nullptr);
  const char* trailing = "a/b/";
  // The separator at the end still counts; it is index 3 of "a/b/".
  EXPECT_EQ(KXUtility::lastPathSeparator(trailing), trailing + 3);
}

TEST(PackUtility, CreateMultiDir) {
  ScratchDir dir;
  const std::string deep = dir / "a/b/c";
  EXPECT_TRUE(KXUtility::createMultiDir(deep.c_str()));
  EXPECT_TRUE(KXUtility::folderExist(deep));
  // A folder that already exists counts as success. A bare name, an empty string, null, or a path
  // ending at a regular file fail.
  EXPECT_TRUE(KXUtility::createMultiDir(deep.c_str()));
  EXPECT_FALSE(KXUtility::createMultiDir("bare-name"));
  EXPECT_FALSE(KXUtility::createMultiDir(""));
  EXPECT_FALSE(KXUtility::createMultiDir(nullptr));
  ASSERT_TRUE(base::test::writeFile(dir / "file", "x"));
  EXPECT_FALSE(KXUtility::createMultiDir((dir / "file").c_str()));

  // Far longer than 260 bytes: every level is still made.
  std::string longPath = dir.path();
  // 30 levels of "/level-N" take the path well past 260 bytes.
  for (int i = 0; i < 30; ++i) longPath += "/level-" + std::to_string(i);
  EXPECT_TRUE(KXUtility::createMultiDir(longPath.c_str()));
  EXPECT_TRUE(KXUtility::folderExist(longPath));
}

TEST(PackUtility, ExistenceAndSize) {
  ScratchDir dir;
  ASSERT_TRUE(base::test::writeFile(dir / "f", "12345"));
  ASSERT_TRUE(base::test::writeFile(dir / "empty", ""));
  EXPECT_TRUE(KXUtility::fileExist(dir / "f"));
  EXPECT_FALSE(KXUtility::fileExist(dir / "missing"));
  EXPECT_FALSE(KXUtility::folderExist(dir / "f"));
  EXPECT_EQ(KXUtility::fileSize(dir / "f"), 5u);
  EXPECT_EQ(KXUtility::fileSize(dir / "empty"), 0u);
  // Missing, empty and unreadable files all give 0, so the size alone cannot tell them apart.
  EXPECT_EQ(KXUtility::fileSize(dir / "missing"), 0u);
  if (geteuid() != 0) {  // root reads anything
    chmod((dir / "f").c_str(), 0);
    // With every permission removed, the size read fails and comes back as 0.
    EXPECT_EQ(KXUtility::fileSize(dir / "f"), 0u);
  }
  KXUtility::deleteFile(dir / "f");
  EXPECT_FALSE(base::test::exists(dir / "f"));
}

TEST(PackUtility, TempPaths) {
  ScratchDir dir;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  const struct {
    std::string tmpdir;
    std::string prefix;
  } kCases[] = {{dir.path() + "/", dir.path() + "/temp_"},
                {dir.path() + "/sub", dir.path() + "/sub/temp_"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpdir);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const std::string path = KXUtility::tempFileFullPath();
    // The name is the prefix plus 6 more characters. The trailing '/' of the first case is not
    // doubled, and no file is created.
    ASSERT_EQ(path.size(), c.prefix.size() + 6);
    EXPECT_EQ(path.substr(0, c.prefix.size()), c.prefix);
    EXPECT_FALSE(base::test::exists(path));
  }
  setenv("TMPDIR", "", 1);
  // An empty TMPDIR falls back to /tmp.
  EXPECT_EQ(KXUtility::tempDir(), "/tmp");
  // Restores TMPDIR as it was, or removes it, so later tests see the same environment.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The sub-paths the scan finds below folder, each with the length it
// measured ("a.txt:1"), sorted.
std::vector<std::string> scan(const std::string& folder) {
  // An empty optional means the scan failed, which differs from a scan that found no files.
  auto lists = KXPackFiles::searchVecSingleFileListInFolder({folder});
  std::vector<std::string> subs;
  if (!lists) {
    ADD_FAILURE() << "the scan of " << folder << " failed";
    return subs;
  }
  for (const auto& list : *lists) {
    for (size_t i = 0; i < list->singleFileCount(); ++i) {
      const auto* f = list->singleFileAtIndex(i);
      // Each record keeps the folder exactly as passed, trailing '/' included.
      EXPECT_EQ(f->folderFullPath(), folder);
      subs.push_back(f->subFilePath() + ":" + std::to_string(f->fileLength()));
    }
  }
  std::sort(subs.begin(), subs.end());
  return subs;
}

TEST(PackScan, FindsRegularFilesOnly) {
  ScratchDir dir;
  ASSERT_TRUE(base::test::writeFile(dir / "src/a.txt", "a"));
  ASSERT_TRUE(base::test::writeFile(dir / "src/sub/b.txt", "bb"));
  ASSERT_TRUE(base::test::writeFile(dir / "src/.DS_Store", ""));
  ASSERT_TRUE(base::test::writeFile(dir / "outside.txt", "o"));
  mkdir((dir / "src/emptydir").c_str(), 0777);
  symlink((dir / "outside.txt").c_str(), (dir / "src/link").c_str());
  symlink(dir.path().c_str(), (dir / "src/dirlink").c_str());
  mkfifo((dir / "src/pipe").c_str(), 0600);

  const std::vector<std::string> expected = {".DS_Store:0", "a.txt:1",
                                             "sub/b.txt:2"};
  // The file link, the folder link, the pipe and the empty folder are all left out. The dotfile is
  // kept with length 0.
  EXPECT_EQ(scan(dir / "src"), expected);
  EXPECT_EQ(scan(dir / "src/"), expected);  // Same sub-paths.
  const auto lists =
      KXPackFiles::searchVecSingleFileListInFolder({"", dir / "src"});
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->size(), 1u);
}

// A tree without regular files gives no list; a folder that cannot be
// listed fails the scan (the process tests run the cases that need an
// ordinary user: folders without permission).
TEST(PackScan, EmptyTreesGiveNoListAndUnlistableOnesFail) {
  ScratchDir dir;
  mkdir((dir / "empty").c_str(), 0777);
  ASSERT_TRUE(base::test::writeFile(dir / "target", "t"));
  ASSERT_TRUE(base::test::writeFile(dir / "onlydirs/x/placeholder", ""));
  // Removing the file leaves the x folder, a tree of folders with no files.
  unlink((dir / "onlydirs/x/placeholder").c_str());
  mkdir((dir / "links").c_str(), 0777);
  symlink((dir / "target").c_str(), (dir / "links/l").c_str());
  const struct {
    const char* name;
    bool listed;
  } kCases[] = {{"empty", true},
                {"onlydirs", true},
                {"links", true},
                {"missing", false},
                {"target", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lists =
        KXPackFiles::searchVecSingleFileListInFolder({dir / c.name});
    // Trees with no regular files still give a value with no lists. A missing path or a plain file
    // gives none.
    EXPECT_EQ(lists.has_value(), c.listed);
    if (lists) {
      EXPECT_TRUE(lists->empty());
    }
  }
}

TEST(PackScan, CancelledScanMakesNoList) {
  ScratchDir dir;
  ASSERT_TRUE(base::test::writeFile(dir / "src/a.txt", "a"));
  // The flag is shared state, so it must be cleared before the second scan, or that scan would
  // fail too.
  KXPackFiles::setIsCanncelled(true);
  EXPECT_FALSE(
      KXPackFiles::searchVecSingleFileListInFolder({dir / "src"}).has_value());
  KXPackFiles::setIsCanncelled(false);
  const auto lists =
      KXPackFiles::searchVecSingleFileListInFolder({dir / "src"});
  ASSERT_TRUE(lists.has_value());
  EXPECT_FALSE(lists->empty());
}

TEST(PackScan, Filters) {
  using L = KXSingleFileListInFolder;
  const struct {
    L::FilterList list;
    const char* sub;
    bool ext;
    bool file;
  } kCases[] = {
      {{"txt"}, "a/b.txt", true, false}, {{"txt"}, "a/b.TXT", false, false},
      {{"txt"}, "a/b", false, false},    {{"txt"}, "a/b.", false, false},
      {{}, "a/b.txt", false, false},     {{"a/b.txt"}, "a/b.txt", false, true},
      {{"a/b.txt"}, "", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sub);
    // The extension match is case-sensitive and needs text after the dot. fileIsFiltered matches
    // only the whole sub-path, and an empty sub-path matches nothing.
    EXPECT_EQ(L::pathExtIsFiltered(c.list, c.sub), c.ext);
    EXPECT_EQ(L::fileIsFiltered(c.list, c.sub), c.file);
  }
}

}  // namespace
