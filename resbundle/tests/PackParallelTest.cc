// The pack writer on several threads: the same product (and the same
// progress figures) as on one, for fresh packs and merges; files that
// change after the scan or while the pack runs; and failures that stop
// every thread and leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/PackFiles.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/KXPack/ParallelPacker.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/tests/PackTestSupport.h"

using base::test::readFile;
using base::test::readTree;
using base::test::ScratchDir;
using base::test::writeFile;
using packtest::kManyThreads;
using packtest::PackThreads;

namespace {

const std::string kHost = "the host's own bytes\n";

using TreeMaker = std::function<void(const std::string& folder)>;

void writeFiles(const std::string& folder, int count, size_t maxSize,
                uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const size_t size = rng() % (maxSize + 1);
    // Half text, half noise, as a book's pages and images.
    const std::string bytes =
        i % 2 ? packtest::textBytes(size) : base::test::noiseBytes(size, rng());
    ASSERT_TRUE(writeFile(
        folder + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
        bytes));
  }
}

// The product of packing folder into a fresh copy of host on threads
// threads, or nullopt when the pack failed (the copy then must still hold
// host).
std::optional<std::string> packedWith(const ScratchDir& dir,
                                      const std::string& host,
                                      const std::string& folder, int threads) {
  const std::string destination = dir / ("product" + std::to_string(threads));
  EXPECT_TRUE(writeFile(destination, host));
  PackThreads setting(threads);
  if (!startPack(destination.c_str(), folder.c_str())) {
    EXPECT_TRUE(readFile(destination) == host);
    return std::nullopt;
  }
  return readFile(destination);
}

// The scan lists of folder; a scan that fails fails the test.
KXPackFiles::ScanLists scanned(const std::string& folder) {
  std::optional<KXPackFiles::ScanLists> lists =
      KXPackFiles::searchVecSingleFileListInFolder({folder});
  if (!lists) {
    ADD_FAILURE() << "the scan of " << folder << " failed";
    return {};
  }
  return std::move(*lists);
}

// What the assembled buffer holds.
std::string bufferBytes(MMapBuf* buffer) {
  const int length = buffer->getlen();
  if (length == 0) return "";
  const auto* bytes = static_cast<const char*>(buffer->get(0, length));
  std::string copy(bytes, static_cast<size_t>(length));
  buffer->release();
  return copy;
}

TEST(PackParallel, ManyThreadsGiveTheProductOfOne) {
  const struct {
    const char* name;
    TreeMaker make;
  } kTrees[] = {
      {"empty: only an empty folder",
       [](const std::string& f) {
         std::filesystem::create_directories(f + "/nothing");
       }},
      {"one file",
       [](const std::string& f) { writeFile(f + "/a.txt", "one file"); }},
      {"empty files only",
       [](const std::string& f) {
         for (int i = 0; i < 9; ++i)
           writeFile(f + "/e" + std::to_string(i), "");
       }},
      {"lengths around the piece size",
       [](const std::string& f) {
         for (size_t size : {65535, 65536, 65537, 131072, 1, 0}) {
           writeFile(f + "/s" + std::to_string(size),
                     base::test::noiseBytes(size, static_cast<uint32_t>(size)));
         }
       }},
      {"one large and many small",
       [](const std::string& f) {
         writeFile(f + "/large.bin", base::test::noiseBytes(3 << 20, 7) +
                                         packtest::textBytes(2 << 20));
         writeFiles(f, 300, 3000, 8);
       }},
      {"2,000 small",
       [](const std::string& f) { writeFiles(f, 2000, 4096, 9); }},
  };
  for (const auto& tree : kTrees) {
    SCOPED_TRACE(tree.name);
    ScratchDir dir;
    tree.make(dir / "src");
    const auto one = packedWith(dir, kHost, dir / "src", 1);
    const PackProgressFigures oneFigures = PackProgress::figures();
    const auto many = packedWith(dir, kHost, dir / "src", kManyThreads);
    ASSERT_EQ(one.has_value(), many.has_value());
    if (!one) continue;
    EXPECT_TRUE(*one == *many)
        << one->size() << " and " << many->size() << " bytes";
    // Every file and byte counted as done, once, on any number of threads.
    PackProgressFigures expected;
    expected.started = true;
    for (const auto& [path, bytes] : readTree(dir / "src")) {
      ++expected.filesTotal;
      expected.bytesTotal += bytes.size();
    }
    expected.filesDone = expected.filesTotal;
    expected.bytesDone = expected.bytesTotal;
    EXPECT_EQ(oneFigures, expected);
    EXPECT_EQ(PackProgress::figures(), expected);
    // Equal, and right: the product restores the tree.
    ASSERT_TRUE(
        startUnpack((dir / ("product" + std::to_string(kManyThreads))).c_str(),
                    (dir / "out").c_str()));
    EXPECT_TRUE(readTree(dir / "out") == readTree(dir / "src"));
  }
}

TEST(PackParallel, MergesGiveTheProductOfOne) {
  ScratchDir dir;
  writeFiles(dir / "first", 40, 20000, 1);
  writeFiles(dir / "second", 60, 20000, 2);
  writeFiles(dir / "third", 500, 3000, 3);
  // A host that already holds two groups, packed on one thread.
  ASSERT_TRUE(writeFile(dir / "host", kHost));
  {
    PackThreads one(1);
    ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "first").c_str()));
    ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "second").c_str()));
  }
  const std::string host = *readFile(dir / "host");
  const auto one = packedWith(dir, host, dir / "third", 1);
  const auto many = packedWith(dir, host, dir / "third", kManyThreads);
  ASSERT_TRUE(one && many);
  EXPECT_TRUE(*one == *many);
  uint64_t headerPos = 0;
  auto pack = KXPackFiles::searchAndRestorePackFiles(
      dir / ("product" + std::to_string(kManyThreads)), &headerPos);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(headerPos, kHost.size());
  EXPECT_EQ(pack->packGroupCount(), 3u);
}

// The data and index that lists give on threads threads.
struct Assembled {
  bool ok = false;
  std::string bytes;
  KXPackFiles pack;
};
void assemble(const KXPackFiles::ScanLists& lists, int threads,
              Assembled* out) {
  MMapBuf buffer;
  PackThreads setting(threads);
  out->ok =
      KXPackFiles::startPack_packFilesAndIndex(lists, &buffer, 0, &out->pack);
  out->bytes = bufferBytes(&buffer);
}

// A file that changes between the scan and its packing fails the run on
// one thread and on many: what was read would not be the file the scan
// found, and the product must not pass off a part of it, or something else,
// as the whole.
TEST(PackParallel, AFileThatChangesAfterTheScanFailsTheRun) {
  const std::string kOriginal = packtest::textBytes(200000);
  const struct {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool packs;
  } kChanges[] = {
      {"stays as it was", [](const std::string&) {}, true},
      {"is rewritten with its length",
       [](const std::string& p) {
         writeFile(p, base::test::noiseBytes(200000, 77));
       },
       true},
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 70000); },
       false},
      {"is emptied", [](const std::string& p) { ::truncate(p.c_str(), 0); },
       false},
      {"vanishes", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"grows",
       [&](const std::string& p) { writeFile(p, kOriginal + kOriginal); },
       false},
      {"becomes a folder",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0755);
       },
       false},
      {"becomes a FIFO",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0644);
       },
       false},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFiles(dir / "src", 50, 30000, 4);
    ASSERT_TRUE(writeFile(dir / "src/d3/changing", kOriginal));
    const KXPackFiles::ScanLists lists = scanned(dir / "src");
    c.change(dir / "src/d3/changing");

    Assembled one, many;
    assemble(lists, 1, &one);
    assemble(lists, kManyThreads, &many);
    EXPECT_EQ(one.ok, c.packs);
    EXPECT_EQ(many.ok, c.packs);
    if (c.packs) {
      EXPECT_TRUE(one.bytes == many.bytes);
    }
    EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
  }
}

// Files shrink and vanish while the pack runs: the run either fails,
// leaving the host file as it was and nothing beside it, or (when every
// change came before the scan measured the file) packs each file whole.
TEST(PackParallel, FilesChangingWhileThePackRunsFailItOrArePackedWhole) {
  ScratchDir dir;
  std::map<std::string, std::string> original;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    original[name] = packtest::textBytes(20000 + 97 * i);
    ASSERT_TRUE(writeFile(dir / ("src/" + name), original[name]));
  }
  ASSERT_TRUE(writeFile(dir / "host", kHost));
  std::atomic<bool> packing{true};
  std::thread changer([&] {
    std::mt19937 rng(5);
    while (packing.load()) {
      const std::string path = dir / ("src/f" + std::to_string(rng() % 200));
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      if (rng() % 4 == 0) {
        ::unlink(path.c_str());
      } else {
        ::truncate(path.c_str(), static_cast<off_t>(rng() % (st.st_size + 1)));
      }
    }
  });
  bool packed;
  {
    PackThreads setting(kManyThreads);
    packed = startPack((dir / "host").c_str(), (dir / "src").c_str());
  }
  packing.store(false);
  changer.join();
  EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
  const auto besideHost = base::test::listTree(dir.path());
  EXPECT_EQ(std::count_if(besideHost.begin(), besideHost.end(),
                          [](const std::string& name) {
                            return name.find('/') == std::string::npos;
                          }),
            2)
      << "host and src only";
  if (!packed) {
    EXPECT_EQ(readFile(dir / "host"), kHost);
    return;
  }
  ASSERT_TRUE(startUnpack((dir / "host").c_str(), (dir / "out").c_str()));
  // A file that was packed is a prefix of its original: the length it had
  // when the scan measured it, every byte its own.
  for (const auto& [name, content] : readTree(dir / "out")) {
    SCOPED_TRACE(name);
    ASSERT_EQ(original.count(name), 1u);
    EXPECT_TRUE(original[name].compare(0, content.size(), content) == 0);
  }
}

// A reader that goes wrong from one call on, counting every call.
struct FaultyReads {
  enum class Fault { kFailsOnce, kEndsEarly, kRunsOn };
  Fault fault;
  int fromCall;
  std::atomic<int> calls{0};
  FileDeflater::Reader reader() {
    return [this](int fd, void* data, size_t size) -> ssize_t {
      const int call = ++calls;
      if (call < fromCall) return ::read(fd, data, size);
      switch (fault) {
        case Fault::kFailsOnce:
          if (call > fromCall) return ::read(fd, data, size);
          errno = EIO;
          return -1;
        case Fault::kEndsEarly:
          return 0;
        case Fault::kRunsOn:
          std::memset(data, 'x', size);
          return static_cast<ssize_t>(size);
      }
      return -1;
    };
  }
};

TEST(PackParallel, AFileThatCannotBeReadWholeStopsEveryWorker) {
  ScratchDir dir;
  writeFiles(dir / "src", 60, 300000, 6);
  const KXPackFiles::ScanLists lists = scanned(dir / "src");
  const struct {
    const char* name;
    FaultyReads::Fault fault;
  } kFaults[] = {
      {"a read fails", FaultyReads::Fault::kFailsOnce},
      {"files end before their length", FaultyReads::Fault::kEndsEarly},
      {"files run on past their length", FaultyReads::Fault::kRunsOn},
  };
  for (const auto& f : kFaults) {
    // A tight bound keeps workers waiting for room when the failure comes.
    for (size_t backlog : {size_t{1}, ParallelPacker::kDefaultBacklogBytes}) {
      SCOPED_TRACE(std::string(f.name) + ", backlog " +
                   std::to_string(backlog));
      FaultyReads reads{f.fault, 40};
      MMapBuf buffer;
      KXPackFiles pack;
      ParallelPacker::Options options;
      options.threads = kManyThreads;
      options.backlogBytes = backlog;
      options.reader = reads.reader();
      ParallelPacker packer(options);
      EXPECT_FALSE(packer.run(lists, &buffer, 0, &pack));
      EXPECT_GE(reads.calls.load(), 40);
      // Every worker has finished: no file is open any more.
      EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
    }
  }
}

// Files may grow to at most limit bytes while it lives (a full disk for
// the product buffer's temporary file); writes beyond fail instead of
// raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
};

TEST(PackParallel, AProductBufferThatCannotGrowFailsAndLeavesNothing) {
  ScratchDir dir;
  ScratchDir tmp;
  // Past 16 MiB the product moves to a temporary file, which the limit
  // stops from growing.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeFile(dir / ("src/n" + std::to_string(i)),
                          base::test::noiseBytes(1 << 20, 40 + i)));
  }
  ASSERT_TRUE(writeFile(dir / "host", kHost));
  setenv("TMPDIR", tmp.path().c_str(), 1);
  for (int threads : {1, kManyThreads}) {
    SCOPED_TRACE(threads);
    PackThreads setting(threads);
    FileSizeLimit limit(20 << 20);
    EXPECT_FALSE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(readFile(dir / "host"), kHost);
  EXPECT_TRUE(base::test::listTree(tmp.path()).empty());
  for (const auto& [path, content] : readTree(dir.path())) {
    EXPECT_EQ(path.find(".kxpack-"), std::string::npos) << path;
  }
  EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
}

TEST(PackParallel, TightBacklogGivesTheSameBytes) {
  ScratchDir dir;
  // Large incompressible files in a row: each one's output outgrows the
  // bound while the one before it is still being appended.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(writeFile(dir / ("src/big" + std::to_string(i)),
                          base::test::noiseBytes(600000, 20 + i)));
  }
  writeFiles(dir / "src", 100, 20000, 10);
  const KXPackFiles::ScanLists lists = scanned(dir / "src");
  MMapBuf oneBuffer;
  KXPackFiles onePack;
  {
    PackThreads one(1);
    ASSERT_TRUE(KXPackFiles::startPack_packFilesAndIndex(lists, &oneBuffer, 0,
                                                         &onePack));
  }
  for (size_t backlog : {size_t{1}, size_t{3 << 16}}) {
    SCOPED_TRACE(backlog);
    MMapBuf buffer;
    KXPackFiles pack;
    ParallelPacker::Options options;
    options.threads = kManyThreads;
    options.backlogBytes = backlog;
    ASSERT_TRUE(ParallelPacker(options).run(lists, &buffer, 0, &pack));
    EXPECT_TRUE(bufferBytes(&buffer) == bufferBytes(&oneBuffer));
  }
}

}  // namespace
