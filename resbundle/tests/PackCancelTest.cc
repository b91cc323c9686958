// Cancelling a running job from another thread, as the front end does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/PackFiles.h"
#include "resbundle/tests/PackTestSupport.h"

using base::test::readFile;
using base::test::readTree;
using base::test::ScratchDir;
using base::test::writeFile;

namespace {

// Enough incompressible data that deflate at level 9 runs well past the
// moment the cancel arrives, on several threads too.
void makeLargeFolder(const ScratchDir& dir) {
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(
        writeFile(dir / ("src/f" + std::to_string(i)),
                  base::test::noiseBytes(1 << 20, static_cast<uint32_t>(i))));
  }
}

// Runs job on this thread while another thread raises the cancel flag as
// soon as the job is under way: when it holds a file open below one of
// the folders it works in (a source, its temporary product).
bool runAndCancel(const std::function<bool()>& job,
                  const std::vector<std::string>& folders) {
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    auto underWay = [&] {
      for (const std::string& folder : folders) {
        if (!packtest::descriptorsBelow(folder).empty()) return true;
      }
      return false;
    };
    while (!done && !underWay()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    setIsCanncelled(true);
  });
  const bool result = job();
  done = true;
  canceller.join();
  EXPECT_TRUE(isCanncelled());
  setIsCanncelled(false);
  return result;
}

TEST(PackCancel, CancelledPackLeavesDestinationUnchanged) {
  ScratchDir dir;
  ScratchDir tmp;
  makeLargeFolder(dir);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  for (int threads : {1, packtest::kManyThreads}) {
    SCOPED_TRACE(threads);
    packtest::PackThreads setting(threads);
    // The cancel must come while the pack runs: a round that a loaded
    // machine lets end first is made again.
    bool result = true;
    for (int round = 0; round < 5 && result; ++round) {
      ASSERT_TRUE(writeFile(dir / "host", "the host's own bytes"));
      result = runAndCancel(
          [&] {
            return startPack((dir / "host").c_str(), (dir / "src").c_str());
          },
          {dir.path(), tmp.path()});
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(readFile(dir / "host"), "the host's own bytes");
    for (const auto& [path, content] : readTree(dir.path())) {
      EXPECT_EQ(path.find(".kxpack-"), std::string::npos) << path;
    }
    // Every thread has stopped: nothing is open, nothing temporary is left.
    EXPECT_TRUE(packtest::descriptorsBelow(dir.path()).empty());
    EXPECT_TRUE(base::test::listTree(tmp.path()).empty());
  }
  unsetenv("TMPDIR");
}

TEST(PackCancel, CancelledUnpackLeavesOnlyWholeFiles) {
  ScratchDir dir;
  makeLargeFolder(dir);
  ASSERT_TRUE(writeFile(dir / "host", "h"));
  ASSERT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  // Restoring is fast; cancel right away and accept either an early stop
  // or none, but never a cut-short file.
  std::thread canceller([] { setIsCanncelled(true); });
  const bool result =
      startUnpack((dir / "host").c_str(), (dir / "out").c_str());
  canceller.join();
  setIsCanncelled(false);
  const auto source = readTree(dir / "src");
  const auto restored = readTree(dir / "out");
  if (result) {
    EXPECT_EQ(restored.size(), source.size());
  }
  for (const auto& [path, content] : restored) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(source.at(path) == content);
  }
}

TEST(PackCancel, FlagStaysUpUntilLowered) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir / "src/a", "a"));
  ASSERT_TRUE(writeFile(dir / "host", "h"));
  setIsCanncelled(true);
  EXPECT_FALSE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  EXPECT_FALSE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
  setIsCanncelled(false);
  EXPECT_TRUE(startPack((dir / "host").c_str(), (dir / "src").c_str()));
}

}  // namespace
