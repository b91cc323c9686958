// The pack writer through its entry point: the product's layout, merging,
// special files, and that a failed run leaves the destination alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackFiles.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/tests/PackTestSupport.h"

namespace pf = packformat;
using base::test::readFile;
using base::test::ScratchDir;
using base::test::writeFile;

namespace {

// The pack of a product, read back through the reader's first half.
std::unique_ptr<KXPackFiles> restore(const std::string& path,
                                     uint64_t* headerPos) {
  // Hands back, through headerPos, the offset where the pack starts in the file; the tests compare
  // it with the number of host bytes in front of it.
  return KXPackFiles::searchAndRestorePackFiles(path, headerPos);
}

// A 1000-byte host gets one folder of one ten-byte file. The pack is appended after the untouched
// host bytes, so the header position and the signature both sit at 1000.
TEST(PackWriter, FreshProductLayout) {
  ScratchDir dir;
  const std::string host = base::test::noiseBytes(1000, 1);
  ASSERT_TRUE(writeFile(dir / "host", host));
  ASSERT_TRUE(writeFile(dir / "src/ten.txt", "0123456789"));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));

  const std::string product = *readFile(dir / "host");
  EXPECT_TRUE(product.substr(0, 1000) == host);
  EXPECT_TRUE(KXPackFiles::isValidFilesSignature(
      reinterpret_cast<const unsigned char*>(product.data()) + 1000));
  uint64_t h = 0;
  auto pack = restore(dir / "host", &h);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(h, 1000u);
  ASSERT_EQ(pack->packGroupCount(), 1u);
  const KXPackSingleFile* r = pack->packGroupAtIndex(0)->fileRecordAtIndex(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->subFilePath(), "ten.txt");
  // Record offsets count from the pack's start, not the file's. The stored bytes of ten.txt begin
  // at 1000 + 460 = 1460 in the product, which is where the next lines read them.
  EXPECT_EQ(r->fileOffset(), 460u);
  EXPECT_TRUE(r->isCompressed());
  EXPECT_EQ(r->fileLength(), 10u);
  const std::string stored = product.substr(1460, r->compressedLength());
  EXPECT_EQ(packtest::rawInflate(stored), "0123456789");
  // The first checksum is taken over the original ten bytes, the second over the deflated bytes
  // exactly as stored at 1460.
  EXPECT_EQ(r->fileContextCrc32(), myCRC32(0, "0123456789", 10));
  EXPECT_EQ(r->fileContextCompressedCrc32(),
            myCRC32(0, stored.data(), stored.size()));
  // The index follows the data and ends the product.
  EXPECT_EQ(pack->filesXMLOffset(), 460 + r->compressedLength());
  EXPECT_EQ(1000 + pack->filesXMLOffset() + pack->filesXMLCompressLength(),
            product.size());
  EXPECT_TRUE(pack->filesXMLIsCompressed());
  // The group count sits little-endian at kOffGroupCount within the header, counted from the
  // pack's start at 1000.
  EXPECT_EQ(pf::loadLE32(reinterpret_cast<const unsigned char*>(
                product.data() + 1000 + pf::kOffGroupCount)),
            1u);
}

TEST(PackWriter, MergeKeepsHeaderAndAppends) {
  ScratchDir dir;
  ASSERT_TRUE(
      writeFile(dir / "host", std::string(1001, 'h')));  // Odd host length.
  ASSERT_TRUE(writeFile(dir / "src/a.txt", "first"));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  const std::string first = *readFile(dir / "host");
  uint64_t h1 = 0;
  auto before = restore(dir / "host", &h1);
  ASSERT_NE(before, nullptr);

  // The second run changes a.txt and adds an empty b.txt, then packs the same folder into the
  // already packed host.
  ASSERT_TRUE(writeFile(dir / "src/a.txt", "second"));
  ASSERT_TRUE(writeFile(dir / "src/b.txt", ""));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  const std::string second = *readFile(dir / "host");
  uint64_t h2 = 0;
  auto after = restore(dir / "host", &h2);
  ASSERT_NE(after, nullptr);

  EXPECT_EQ(h1, 1001u);
  EXPECT_EQ(h2, 1001u);
  // Everything after the header block is kept byte for byte.
  EXPECT_TRUE(second.compare(1001 + 460, first.size() - 1461, first, 1461,
                             first.size() - 1461) == 0);
  EXPECT_EQ(after->packGroupCount(), 2u);
  // The new index lies past everything the first run wrote, since first.size() - 1001 is the
  // length of the first pack.
  EXPECT_GT(after->filesXMLOffset(), before->filesXMLOffset());
  EXPECT_GE(after->filesXMLOffset(), first.size() - 1001);
  EXPECT_EQ(pf::loadLE32(reinterpret_cast<const unsigned char*>(
                second.data() + 1001 + pf::kOffGroupCount)),
            2u);

  ASSERT_TRUE(startUnpack((dir / "host").c_str(), (dir / "out").c_str()));
  EXPECT_EQ(readFile(dir / "out/a.txt"), "second");  // The later copy wins.
  EXPECT_EQ(readFile(dir / "out/b.txt"), "");
}

// Covers empty and one-byte files, sizes of 65536, twice 65536 and 65536 + 1 bytes, and a
// 300000-byte noise file; every file must come back byte for byte.
TEST(PackWriter, FileSizesAroundThePiece) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string content;
  } kFiles[] = {
      {"empty", ""},
      {"one", "x"},
      {"piece", base::test::noiseBytes(65536, 2)},
      {"two-pieces", packtest::textBytes(131072)},
      {"piece-plus-one", base::test::noiseBytes(65537, 3)},
      {"random-large", base::test::noiseBytes(300000, 4)},
  };
  for (const auto& f : kFiles) writeFile(dir / "src/" + f.name, f.content);
  ASSERT_TRUE(writeFile(dir / "host", "H"));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  uint64_t h = 0;
  auto pack = restore(dir / "host", &h);
  ASSERT_NE(pack, nullptr);
  const KXPackGroup* group = pack->packGroupAtIndex(0);
  ASSERT_EQ(group->fileRecordCount(), std::size(kFiles));
  for (size_t i = 0; i < group->fileRecordCount(); ++i) {
    const KXPackSingleFile* r = group->fileRecordAtIndex(i);
    SCOPED_TRACE(r->subFilePath());
    if (r->subFilePath() == "empty") {
      EXPECT_FALSE(r->isCompressed());
      // An empty file is stored uncompressed, with offset, stored length and both checksums zero;
      // their sum is checked against 0.
      EXPECT_EQ(r->compressedLength() + r->fileOffset() +
                    r->fileContextCrc32() + r->fileContextCompressedCrc32(),
                0u);
    }
    if (r->subFilePath() == "random-large") {
      // Noise does not shrink, so its deflate output outgrows the 300000 input bytes.
      EXPECT_GT(r->compressedLength(), r->fileLength());  // Still deflated.
    }
  }
  ASSERT_TRUE(startUnpack((dir / "host").c_str(), (dir / "out").c_str()));
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(readFile(dir / "out/" + f.name) == f.content);
  }
}

TEST(PackWriter, MissingDestinationGetsPackAlone) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "src/a", "abc"));
  ASSERT_TRUE(startPack((dir / "new/dest.bin").c_str(), (dir / "src").c_str()));
  // Set to 99 so the restore must overwrite it. With no host file the pack starts at 0, and the
  // missing folder new/ has been made.
  uint64_t h = 99;
  ASSERT_NE(restore(dir / "new/dest.bin", &h), nullptr);
  EXPECT_EQ(h, 0u);
}

// Each case gets a fresh scratch folder whose host holds "original host" before its setUp runs. A
// failed startPack must leave the destination's bytes as they were, with no path containing
// ".kxpack-" anywhere in the tree.
TEST(PackWriter, FailuresLeaveDestinationUnchanged) {
  const std::string longName(300, 'n');
  const struct {
    const char* name;
    std::function<void(const ScratchDir&)> setUp;
    std::string destination;
    std::string folder;
  } kCases[] = {
      {"only empty subfolders",
       [](const ScratchDir& d) {
         // A folder holding only an empty subfolder gives no file to pack.
         mkdir((d / "src").c_str(), 0777);
         mkdir((d / "src/x").c_str(), 0777);
       },
       "host", "src"},
      {"missing folder", [](const ScratchDir&) {}, "host", "nothing"},
      {"sub-path longer than 259 bytes",
       [&](const ScratchDir& d) {
         // One acceptable file sits beside the long one, so only the long path can fail; its
         // sub-path is 200 + 1 + 100 = 301 bytes.
         ASSERT_TRUE(writeFile(d / "src/ok", "1"));
         ASSERT_TRUE(writeFile(d / ("src/" + longName.substr(0, 200) + "/" +
                                    longName.substr(0, 100)),
                               "2"));
       },
       "host", "src"},
      {"name that CDATA cannot carry",
       [](const ScratchDir& d) { writeFile(d / "src/a]]>b", "x"); }, "host",
       "src"},
      {"old index holds a name a new index cannot carry",
       [](const ScratchDir& d) {
         // The hand-built old index names a file containing a carriage return, written as the XML
         // character reference "&#13;". The merge would have to carry that name into the new
         // index.
         ASSERT_TRUE(writeFile(d / "src/a", "x"));
         packtest::FakePack fake;
         fake.host = "host bytes";
         fake.document =
             "<fileGroupList><filegroup><singleFile><subFilePath>a&#13;b"
             "</subFilePath></singleFile></filegroup></fileGroupList>";
         ASSERT_TRUE(writeFile(d / "host", packtest::buildPack(fake).bytes));
       },
       "host", "src"},
      {"damaged pack in the destination",
       [](const ScratchDir& d) {
         ASSERT_TRUE(writeFile(d / "src/a", "x"));
         packtest::FakePack fake;
         fake.host = "host bytes";
         fake.records = {{"f", "content"}};
         // The host is a built pack whose index checksum is wrong, so the merge must refuse it.
         fake.breakIndexChecksum = true;
         ASSERT_TRUE(writeFile(d / "host", packtest::buildPack(fake).bytes));
       },
       "host", "src"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir / "host", "original host"));
    c.setUp(dir);
    const auto before = readFile(dir / c.destination);
    EXPECT_FALSE(
        startPack((dir / c.destination).c_str(), (dir / c.folder).c_str()));
    EXPECT_TRUE(readFile(dir / c.destination) == before);
    for (const auto& [path, content] : base::test::readTree(dir.path())) {
      EXPECT_EQ(path.find(".kxpack-"), std::string::npos) << path;
    }
  }
}

TEST(PackWriter, NoTemporaryFilesLeftBehind) {
  ScratchDir dir;
  ScratchDir tmp;
  // TMPDIR points at a scratch folder of its own, so any temporary file the writer leaves there is
  // seen. 20 << 20 is 20971520 bytes.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(writeFile(dir / "src/a",
                        base::test::noiseBytes(20 << 20, 9)));  // File mode.
  ASSERT_TRUE(writeFile(dir / "host", "h"));
  EXPECT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  unsetenv("TMPDIR");
  EXPECT_TRUE(base::test::readTree(tmp.path()).empty());
  auto files = base::test::readTree(dir.path());
  EXPECT_EQ(files.size(), 2u);  // host and src/a only.
}

TEST(PackWriter, RelativePaths) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "src/a", "relative"));
  ASSERT_TRUE(writeFile(dir / "sub/host", "h1"));
  ASSERT_TRUE(writeFile(dir / "bare", "h2"));
  // The working folder is saved and restored so that the relative paths resolve inside the scratch
  // folder; "bare" has no folder part at all.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_TRUE(startPack("sub/host", "src"));
  EXPECT_TRUE(startPack("bare", "src"));
  EXPECT_TRUE(startUnpack("sub/host", "out"));
  EXPECT_TRUE(startUnpack("bare", "sub/out"));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(readFile(dir / "out/a"), "relative");
  EXPECT_EQ(readFile(dir / "sub/out/a"), "relative");
}

TEST(PackWriter, MapBufToFileWritesARange) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "out", "old"));
  MMapBuf buffer;
  buffer.add("hello world", 11);
  uint32_t crc = 1;
  // Six bytes from offset 6 would reach byte 12 of an 11-byte buffer. The call fails, zeroes crc
  // and leaves the old file alone.
  EXPECT_FALSE(
      KXPackFiles::mapBufToFile(dir / "out", &buffer, 6, 6, &crc));  // Past.
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(readFile(dir / "out"), "old");
  // Offset 6 with length 5 is "world"; the file is replaced, and crc is the checksum of those five
  // bytes.
  ASSERT_TRUE(KXPackFiles::mapBufToFile(dir / "out", &buffer, 6, 5, &crc));
  EXPECT_EQ(readFile(dir / "out"), "world");
  EXPECT_EQ(crc, myCRC32(0, "world", 5));
  // Missing parent folders are created, and a null crc pointer is accepted.
  ASSERT_TRUE(
      KXPackFiles::mapBufToFile(dir / "new/sub/f", &buffer, 0, 5, nullptr));
  EXPECT_EQ(readFile(dir / "new/sub/f"), "hello");
}

// Null or empty host and folder arguments are refused without touching the host file.
TEST(PackWriter, ArgumentChecks) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "src/a", "x"));
  ASSERT_TRUE(writeFile(dir / "host", "h"));
  EXPECT_FALSE(startPack(nullptr, (dir / "src").c_str()));
  EXPECT_FALSE(startPack((dir / "host").c_str(), ""));
  EXPECT_FALSE(startPack("", (dir / "src").c_str()));
  EXPECT_TRUE(startPack_debug("a", "b"));
  EXPECT_FALSE(startPack_debug("a", nullptr));
  EXPECT_FALSE(startPack_debug("", "b"));
  EXPECT_EQ(readFile(dir / "host"), "h");
}

}  // namespace
