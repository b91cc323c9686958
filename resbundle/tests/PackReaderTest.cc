// The unpack reader: finding the header, checking the index, and restoring
// records, including damaged and hostile packs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackFiles.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/tests/PackTestSupport.h"

namespace pf = packformat;
using base::test::readFile;
using base::test::readTree;
using base::test::ScratchDir;
using base::test::writeFile;
using packtest::BuiltPack;
using packtest::FakePack;
using packtest::FakeRecord;

namespace {

// The first header-sized bytes of a pack built from an empty FakePack; cases below cut prefixes
// from it so that only part of a header is present.
std::string validHeaderBytes() {
  return packtest::buildPack(FakePack{}).bytes.substr(0, pf::kHeaderSize);
}

// Each case writes its bytes to a file and expects searchPackOffset to report where the pack
// starts, or to fail. The offsets probe the 65536-byte steps the case names treat as windows: just
// before, at and across a step, several steps in, and two packs, where the lower offset is
// reported.
TEST(PackReader, HeaderSearchAcrossWindows) {
  const std::string pack = packtest::buildPack(FakePack{}).bytes;
  const struct {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> expected;
  } kCases[] = {
      {"at 0", pack, 0},
      {"odd host", std::string(1001, 'x') + pack, 1001},
      {"straddling the first boundary",
       std::string(65500, '0') + pack + std::string(10, 'z'), 65500},
      {"starting at the last byte of a window", std::string(65535, 'a') + pack,
       65535},
      {"starting exactly at a window", std::string(65536, 'a') + pack, 65536},
      {"far into the file", std::string(3 * 65536 + 123, '\0') + pack,
       3 * 65536 + 123},
      {"two blocks: the lower wins",
       std::string(70000, 'q') + pack + std::string(5, 'r') + pack, 70000},
      {"block ending exactly at the end", std::string(10, 'a') + pack, 10},
      {"shorter than a block", validHeaderBytes().substr(0, 459), std::nullopt},
      {"one byte cut off the end",
       std::string(65500, 'b') + validHeaderBytes().substr(0, 459),
       std::nullopt},
      {"only signature texts",
       std::string(100, 'x') + validHeaderBytes().substr(0, 456) +
           std::string(100, 'x'),
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir / "f", c.bytes));
    // 12345 is a sentinel: a search that finds nothing must leave the output untouched, which
    // value_or(12345u) checks.
    uint64_t h = 12345;
    const bool found = KXPackFiles::searchPackOffset(dir / "f", &h);
    EXPECT_EQ(found, c.expected.has_value());
    EXPECT_EQ(h, c.expected.value_or(12345u));
  }
}

// A pack with an empty index, only a header from packHeader, unpacks successfully yet must not
// even create the destination folder.
TEST(PackReader, HeaderOnlyPackRestoresNothing) {
  ScratchDir dir;
  KXPackFiles empty;
  auto block = KXPackFiles::packHeader(&empty);
  // packHeader returns an owning block; exactly kHeaderSize bytes of it form the whole file.
  ASSERT_TRUE(writeFile(
      dir / "p",
      std::string(reinterpret_cast<char*>(block.get()), pf::kHeaderSize)));
  EXPECT_TRUE(startUnpack((dir / "p").c_str(), (dir / "out").c_str()));
  EXPECT_FALSE(base::test::exists(dir / "out"));
}

// Intermediate folders are made, an empty record gives an empty file, and a record with the third
// field false is stored as is. Of the two "same" records the later one wins. Files already in the
// destination that the pack does not name are kept, and those it names are overwritten.
TEST(PackReader, RestoresRecordsAndFolders) {
  ScratchDir dir;
  FakePack fake;
  fake.host = "HOST";
  fake.records = {{"a/b/c.txt", "deep"},
                  {"empty", ""},
                  {"plain.bin", "stored as is", false},
                  {"same", "old"},
                  {"same", "new"}};
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  ASSERT_TRUE(writeFile(dir / "out/existing", "kept"));
  ASSERT_TRUE(writeFile(dir / "out/same", "overwritten"));
  ASSERT_TRUE(startUnpack((dir / "p").c_str(), (dir / "out").c_str()));
  const std::map<std::string, std::string> expected = {
      {"a/b/c.txt", "deep"},
      {"empty", ""},
      {"plain.bin", "stored as is"},
      {"existing", "kept"},
      {"same", "new"}};
  EXPECT_EQ(readTree(dir / "out"), expected);
}

TEST(PackReader, MissingDestinationIsCreated) {
  ScratchDir dir;
  FakePack fake;
  fake.records = {{"f", "x"}};
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  // Two missing parent folders above the destination must be created.
  ASSERT_TRUE(startUnpack((dir / "p").c_str(), (dir / "x/y/out").c_str()));
  EXPECT_EQ(readFile(dir / "x/y/out/f"), "x");
}

// Every damaged variant must fail before anything is written, so the destination folder is never
// created.
TEST(PackReader, BadPacksWriteNothing) {
  FakePack good;
  good.records = {{"f", "content"}};
  const std::string goodBytes = packtest::buildPack(good).bytes;
  auto withIndexByteFlipped = [&] {
    std::string b = goodBytes;
    // Flips one bit three bytes from the end, where this case places the index, leaving the header
    // unchanged.
    b[b.size() - 3] ^= 0x40;
    return b;
  };
  FakePack badCrc = good;
  badCrc.breakIndexChecksum = true;
  FakePack pastEnd = good;
  // 2^40 lies far beyond any pack built here, so the index cannot be read at that offset.
  pastEnd.indexOffset = uint64_t{1} << 40;
  FakePack wrapping = good;
  // Eleven bytes short of the largest uint64, so adding the index length to this offset overflows
  // instead of landing past the end.
  wrapping.indexOffset = ~uint64_t{0} - 10;
  FakePack notXml = good;
  // Unterminated XML, so the index cannot be parsed.
  notXml.document = "<fileGroupList><filegroup>";
  FakePack otherRoot = good;
  otherRoot.document = "<root/>";
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"index byte altered", withIndexByteFlipped()},
      {"wrong index checksum", packtest::buildPack(badCrc).bytes},
      {"index past the end", packtest::buildPack(pastEnd).bytes},
      {"index offset wraps around", packtest::buildPack(wrapping).bytes},
      {"index is not XML", packtest::buildPack(notXml).bytes},
      {"other root element", packtest::buildPack(otherRoot).bytes},
      {"no pack", std::string(5000, 'x')},
      {"empty file", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir / "p", c.bytes));
    EXPECT_FALSE(startUnpack((dir / "p").c_str(), (dir / "out").c_str()));
    EXPECT_FALSE(base::test::exists(dir / "out"));
  }
}

// Runs a pack whose records are given and reports the result and what was
// written below the destination and beside it.
struct UnpackOutcome {
  // The value startUnpack returned.
  bool result;
  // The files below out, keyed by path relative to out.
  std::map<std::string, std::string> inside;
  // The files in the whole scratch folder except the pack itself: what the unpack wrote plus
  // anything prepare planted.
  std::map<std::string, std::string> everywhere;
};

UnpackOutcome unpackRecords(
    const std::vector<FakeRecord>& records,
    const std::function<void(const ScratchDir&)>& prepare =
        [](const ScratchDir&) {}) {
  ScratchDir dir;
  FakePack fake;
  fake.records = records;
  EXPECT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  // out is created before prepare runs, so prepare can place links inside it.
  mkdir((dir / "out").c_str(), 0777);
  prepare(dir);
  UnpackOutcome o;
  o.result = startUnpack((dir / "p").c_str(), (dir / "out").c_str());
  o.inside = readTree(dir / "out");
  o.everywhere = readTree(dir.path());
  // The pack file is dropped so that a count of one means the run wrote nothing outside its single
  // expected file.
  o.everywhere.erase("p");
  return o;
}

// Each hostile subPath comes after a good record. The run must fail, keep out/first, and leave it
// as the only file in the scratch folder.
TEST(PackReader, RecordsStayBelowTheDestination) {
  const struct {
    const char* name;
    std::string subPath;
  } kCases[] = {
      {"absolute", "/tmp/escaped-by-pack-test"},
      {"parent", "../escaped"},
      {"parent inside", "a/../../escaped"},
      {"only parent", ".."},
      {"empty", ""},
      {"trailing separator", "dir/"},
      {"dot", "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UnpackOutcome o = unpackRecords({{"first", "1"}, {c.subPath, "evil"}});
    EXPECT_FALSE(o.result);
    // The record before stays; nothing else appears anywhere.
    EXPECT_EQ(o.inside, (std::map<std::string, std::string>{{"first", "1"}}));
    EXPECT_EQ(o.everywhere.size(), 1u);
  }
  // The absolute case would land outside the scratch folder, so that path is checked on its own.
  EXPECT_FALSE(base::test::exists("/tmp/escaped-by-pack-test"));
}

TEST(PackReader, PlantedLinksAreNotFollowed) {
  // A link inside the destination pointing out of it, as an earlier run or
  // another program may have left there.
  auto plantLink = [](const ScratchDir& d) {
    // victim lies beside out, so anything written into it has escaped the destination.
    mkdir((d / "victim").c_str(), 0777);
    // A link to a folder outside out: a record named link/x would reach victim/x through it.
    symlink((d / "victim").c_str(), (d / "out/link").c_str());
    // A dangling link to a file outside out: writing through it would create victim/target.
    symlink((d / "victim/target").c_str(), (d / "out/filelink").c_str());
  };
  UnpackOutcome through = unpackRecords({{"link/x", "evil"}}, plantLink);
  // The run must refuse to pass through the link, not merely avoid the write.
  EXPECT_FALSE(through.result);
  EXPECT_EQ(through.everywhere.count("victim/x"), 0u);

  // A link as the file itself is replaced, never written through.
  UnpackOutcome onto = unpackRecords({{"filelink", "data"}}, plantLink);
  // When a record names the link itself, the link is replaced by a regular file, so the run
  // succeeds.
  EXPECT_TRUE(onto.result);
  EXPECT_EQ(onto.everywhere.count("victim/target"), 0u);
  EXPECT_EQ(onto.inside["filelink"], "data");
}

// A record is written only when its stored bytes carry its checksum and
// give exactly its length; any other stops the run there, and its file is
// not left behind, so no damaged file passes for a restored one. Nothing
// beyond a record's length is ever written, even for a stream that would
// inflate far past it.
TEST(PackReader, DamagedRecordsFailTheRun) {
  // One MiB of text; deflated once below and shared by the cut and wrong-checksum records.
  const std::string big = packtest::textBytes(1 << 20);
  FakeRecord bomb{"bomb", big};
  bomb.fileLength = 1000;  // The stream inflates to a whole MiB.
  FakeRecord plain{"plain", "0123456789", false};
  plain.fileLength = 4;  // The checksum covers all ten bytes.
  FakeRecord shortStream{"short", "abc"};
  shortStream.fileLength = 10;  // The stream ends after three.
  FakeRecord garbage{"garbage", "content"};
  garbage.stored = "\xff\xff\xff\xff not deflate";
  const std::string deflated = rawDeflate(big);
  FakeRecord cut{"cut", big};
  cut.stored = deflated.substr(0, 2000);  // Ends early.
  FakeRecord trailing{"trailing", "content"};
  trailing.stored = rawDeflate("content") + "more";
  FakeRecord wrongCrc{"wrong-crc", big};
  // The checksum is taken over the stored deflate stream and then changed in its lowest bit, so it
  // misses by exactly one bit.
  wrongCrc.storedCrc = myCRC32(0, deflated.data(), deflated.size()) ^ 1;
  FakeRecord plainWrongCrc{"plain-wrong-crc", "0123456789", false};
  plainWrongCrc.storedCrc = 1;
  // The order of one thread (PackRestoreParallelTest has the others').
  packtest::PackThreads oneThread(1);
  // Each damaged record sits between two good ones. Only "before" may remain: the damaged file is
  // removed and "after" is never written.
  for (const FakeRecord& r : {bomb, plain, shortStream, garbage, cut,
                              wrongCrc, plainWrongCrc}) {
    SCOPED_TRACE(r.subPath);
    UnpackOutcome o = unpackRecords({{"before", "b"}, r, {"after", "a"}});
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.inside, (std::map<std::string, std::string>{{"before", "b"}}));
  }
  // Bytes after the stream's end, covered by the checksum, are not read
  // as part of the file.
  UnpackOutcome o = unpackRecords({trailing});
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.inside["trailing"], "content");
}

// Offsets and lengths that point outside the pack: 2^30 is past the end of a small pack, ~0 - 100
// overflows when its length is added, and the largest compressLength cannot fit.
TEST(PackReader, InterruptedFiles) {
  FakeRecord pastEnd{"past-end", "content"};
  pastEnd.fileOffset = 1u << 30;
  FakeRecord wraps{"wraps", "content"};
  wraps.fileOffset = ~uint64_t{0} - 100;
  FakeRecord hugeLength{"huge", "content"};
  hugeLength.compressLength = ~uint64_t{0};
  // One thread restores records in order, so "after" is never reached once the middle record
  // fails.
  packtest::PackThreads oneThread(1);
  for (const FakeRecord& r : {pastEnd, wraps, hugeLength}) {
    SCOPED_TRACE(r.subPath);
    UnpackOutcome o = unpackRecords({{"before", "b"}, r, {"after", "a"}});
    EXPECT_FALSE(o.result);
    // The interrupted file is removed; later records are not attempted.
    EXPECT_EQ(o.inside, (std::map<std::string, std::string>{{"before", "b"}}));
  }
}

// "a" is restored as a file. "a/b" then needs "a" to be a folder, which stops the run and leaves
// the file as it was.
TEST(PackReader, FileInTheWayOfAFolderStopsTheRun) {
  packtest::PackThreads oneThread(1);
  UnpackOutcome o = unpackRecords({{"a", "file"}, {"a/b", "x"}});
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.inside, (std::map<std::string, std::string>{{"a", "file"}}));
}

TEST(PackReader, ArgumentChecks) {
  // A null pack path fails, as does an empty destination.
  EXPECT_FALSE(startUnpack(nullptr, "/tmp"));
  EXPECT_FALSE(startUnpack("/nonexistent", ""));
  // startUnpack_debug succeeds for these plain arguments and fails on a null pack path.
  EXPECT_TRUE(startUnpack_debug("a", "b"));
  EXPECT_FALSE(startUnpack_debug(nullptr, "b"));
  // A pack that cannot be opened must fail before the destination is created.
  EXPECT_FALSE(startUnpack("/nonexistent/pack", "/tmp/never-made-by-pack"));
  EXPECT_FALSE(base::test::exists("/tmp/never-made-by-pack"));
}

TEST(PackReader, CancelledBeforeStartWritesNothing) {
  ScratchDir dir;
  FakePack fake;
  fake.records = {{"f", "x"}};
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  // The cancellation flag is process-wide: set before the start, it makes the unpack refuse and
  // write nothing.
  setIsCanncelled(true);
  EXPECT_TRUE(isCanncelled());
  EXPECT_FALSE(startUnpack((dir / "p").c_str(), (dir / "out").c_str()));
  // Cleared again so the final unpack, and any later test, runs normally; the same pack then
  // restores.
  setIsCanncelled(false);
  EXPECT_FALSE(base::test::exists(dir / "out"));
  EXPECT_TRUE(startUnpack((dir / "p").c_str(), (dir / "out").c_str()));
}

}  // namespace
