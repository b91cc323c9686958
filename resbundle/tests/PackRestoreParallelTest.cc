// The unpack reader on several threads: the same tree (and the same
// progress figures) as on one, for packs
// the writer made (merges too) and hand-built ones; files around the size
// of the output area; a failing record and a cancel that stop every
// worker and leave no file cut short.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackFiles.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/tests/PackTestSupport.h"

using base::test::readTree;
using base::test::ScratchDir;
using base::test::writeFile;
using packtest::FakePack;
using packtest::FakeRecord;
using packtest::kManyThreads;
using packtest::PackThreads;

namespace {

using Tree = std::map<std::string, std::string>;

// The result and tree of restoring the pack file into a fresh folder.
struct Restored {
  bool result = false;
  Tree tree;
};

Restored restoreWith(const ScratchDir& dir, const std::string& pack,
                     int threads, const Tree& before = {}) {
  const std::string out = dir / ("out" + std::to_string(threads));
  for (const auto& [path, content] : before) {
    EXPECT_TRUE(writeFile(out + "/" + path, content));
  }
  PackThreads setting(threads);
  Restored r;
  r.result = startUnpack(pack.c_str(), out.c_str());
  r.tree = readTree(out);
  EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
  return r;
}

// Sizes around the inflater's output area (1 MiB) and its input pieces
// (256 KiB), text and noise, in nested folders.
void writeMixedTree(const std::string& folder, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t kSizes[] = {0,         1,
                           4095,      (256 << 10) - 1,
                           256 << 10, (1 << 20) - 1,
                           1 << 20,   (1 << 20) + 1,
                           3 << 20};
  int i = 0;
  for (size_t size : kSizes) {
    for (bool text : {true, false}) {
      const std::string bytes = text ? packtest::textBytes(size)
                                     : base::test::noiseBytes(size, rng());
      ASSERT_TRUE(writeFile(folder + "/d" + std::to_string(i % 3) + "/e" +
                                std::to_string(i % 2) + "/f" +
                                std::to_string(i),
                            bytes));
      ++i;
    }
  }
  for (int k = 0; k < 300; ++k) {
    const std::string bytes = k % 2 ? packtest::textBytes(rng() % 5000)
                                    : base::test::noiseBytes(rng() % 5000, k);
    ASSERT_TRUE(writeFile(
        folder + "/small" + std::to_string(k % 5) + "/s" + std::to_string(k),
        bytes));
  }
}

TEST(PackRestoreParallel, ManyThreadsRestoreTheTreeOfOne) {
  ScratchDir dir;
  writeMixedTree(dir / "src", 1);
  ASSERT_TRUE(writeFile(dir / "host", "host"));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  // A second run merges changed files into the same pack: their paths are
  // then written twice, and the later content must win.
  ASSERT_TRUE(writeFile(dir / "src/d0/e0/f0", "changed"));
  ASSERT_TRUE(writeFile(dir / "src/small1/s1", packtest::textBytes(70000)));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));

  const Tree source = readTree(dir / "src");
  const Restored one = restoreWith(dir, dir / "host", 1);
  EXPECT_TRUE(one.result);
  EXPECT_TRUE(one.tree == source);
  // Every record of both groups counted as done, once.
  const PackProgressFigures oneFigures = PackProgress::figures();
  EXPECT_TRUE(oneFigures.started);
  EXPECT_EQ(oneFigures.filesTotal, 2 * source.size());
  EXPECT_EQ(oneFigures.filesDone, oneFigures.filesTotal);
  EXPECT_EQ(oneFigures.bytesDone, oneFigures.bytesTotal);
  for (int threads : {2, kManyThreads}) {
    SCOPED_TRACE(threads);
    const Restored many = restoreWith(dir, dir / "host", threads);
    EXPECT_TRUE(many.result);
    EXPECT_TRUE(many.tree == source);
    EXPECT_EQ(PackProgress::figures(), oneFigures);
  }
}

TEST(PackRestoreParallel, OnePathWrittenByManyRecordsKeepsTheLast) {
  FakePack fake;
  // Spellings of one path, with contents long enough that the records
  // overlap in time on several threads.
  const char* kSpellings[] = {"a/b", "a//b", "./a/b", "a/./b", "a/b"};
  for (int round = 0; round < 8; ++round) {
    for (const char* spelling : kSpellings) {
      fake.records.push_back(
          {spelling, packtest::textBytes(200000 + 1000 * fake.records.size())});
    }
    fake.records.push_back({"other" + std::to_string(round), "x"});
  }
  FakeRecord uncompressed{"a/b", "last, stored as is", false};
  fake.records.push_back(uncompressed);
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  // Into a fresh folder and into one that already holds the path.
  for (const Tree& before : {Tree{}, Tree{{"a/b", "old"}, {"kept", "k"}}}) {
    for (int threads : {1, kManyThreads}) {
      SCOPED_TRACE(threads);
      ScratchDir scratch;
      const Restored r = restoreWith(scratch, dir / "p", threads, before);
      EXPECT_TRUE(r.result);
      EXPECT_EQ(r.tree.at("a/b"), "last, stored as is");
      EXPECT_EQ(r.tree.size(), 9u + before.size() - (before.empty() ? 0 : 1));
    }
  }
}

TEST(PackRestoreParallel, AFailingRecordStopsEveryWorker) {
  FakePack fake;
  for (int i = 0; i < 40; ++i) {
    fake.records.push_back(
        {"before/" + std::to_string(i), packtest::textBytes(30000 + i)});
  }
  FakeRecord bad{"bad", "content"};
  bad.fileOffset = uint64_t{1} << 30;  // Past the end of the pack.
  fake.records.push_back(bad);
  for (int i = 0; i < 200; ++i) {
    fake.records.push_back(
        {"after/" + std::to_string(i), packtest::textBytes(100000 + i)});
  }
  // A sound record of the failing one's path waits for it to end, so it
  // sees the failure on whichever thread it runs and must give up.
  fake.records.push_back({"bad", "written again"});
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  int roundsStoppedEarly = 0;
  for (int round = 0; round < 3; ++round) {
    ScratchDir scratch;
    const Restored r = restoreWith(scratch, dir / "p", kManyThreads);
    EXPECT_FALSE(r.result);
    // Every record before the failing one is restored whole; of the rest
    // only files already complete when the failure came may stay.
    for (int i = 0; i < 40; ++i) {
      const std::string path = "before/" + std::to_string(i);
      ASSERT_EQ(r.tree.count(path), 1u) << path;
      EXPECT_TRUE(r.tree.at(path) == packtest::textBytes(30000 + i)) << path;
    }
    EXPECT_EQ(r.tree.count("bad"), 0u);
    size_t after = 0;
    for (const auto& [path, content] : r.tree) {
      if (path.rfind("after/", 0) != 0) continue;
      ++after;
      EXPECT_EQ(content.size(), 100000 + std::stoul(path.substr(6))) << path;
      EXPECT_TRUE(content == packtest::textBytes(content.size())) << path;
    }
    if (after < 200) ++roundsStoppedEarly;
  }
  // How many later files are done before the failure is seen depends on
  // when its thread runs: on a loaded machine the others may finish them
  // all first. Workers that never stopped would do so in every round.
  EXPECT_GT(roundsStoppedEarly, 0);
}

TEST(PackRestoreParallel, CancelStopsEveryWorkerAndLeavesWholeFiles) {
  FakePack fake;
  std::vector<std::string> contents;
  for (int i = 0; i < 32; ++i) {
    contents.push_back(base::test::noiseBytes(1 << 20, i));
    fake.records.push_back(
        {"f" + std::to_string(i), contents.back(), i % 2 == 0});
  }
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "p", packtest::buildPack(fake).bytes));
  for (auto delay :
       {std::chrono::microseconds(0), std::chrono::microseconds(2000),
        std::chrono::microseconds(10000)}) {
    ScratchDir scratch;
    std::thread canceller([delay] {
      std::this_thread::sleep_for(delay);
      setIsCanncelled(true);
    });
    const Restored r = restoreWith(scratch, dir / "p", kManyThreads);
    canceller.join();
    setIsCanncelled(false);
    if (r.result) {
      EXPECT_EQ(r.tree.size(), contents.size());
    }
    for (const auto& [path, content] : r.tree) {
      EXPECT_TRUE(content == contents.at(std::stoul(path.substr(1)))) << path;
    }
  }
}

TEST(PackRestoreParallel, OneProcessorInTheMaskMeansOneThread) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(KXPackFiles::packThreadCount(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(KXPackFiles::packThreadCount(), CPU_COUNT(&saved));
}

}  // namespace
