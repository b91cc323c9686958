// The cache of compressed variants: bounded, the least recently used out
// first, one job per variant however many ask, and nothing kept of a file
// that changed under the worker.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "pagehost/Core/CompressedVariantCache.h"
#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

// Incompressible bytes: a variant as large as its file.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

CompressedVariantCache::Key keyOf(const std::string& path) {
  struct stat attributes {};
  EXPECT_EQ(stat(path.c_str(), &attributes), 0) << path;
  return {FileValidator::of(attributes), ContentCoding::kGzip};
}

// Collects what done callbacks are told.
class Results {
 public:
  CompressedVariantCache::Done collector() {
    return [this](SharedBytes bytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      told_.push_back(std::move(bytes));
      changed_.notify_all();
    };
  }
  // Waits until count calls have come; what they were told.
  std::vector<SharedBytes> wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, dispatch::testing::kPatience,
                      [&] { return told_.size() >= count; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SharedBytes> told_;
};

TEST(CompressedVariantCacheTest, StaysWithinItsCapacity) {
  TempDir root;
  constexpr size_t kCapacity = 64 * 1024;
  auto cache = CompressedVariantCache::create(kCapacity);
  std::vector<CompressedVariantCache::Key> keys;
  Results results;
  // Ten variants of some 10 KiB each, one at a time.
  for (int i = 0; i < 10; ++i) {
    const std::string path =
        root.write("f" + std::to_string(i) + ".txt", noise(10000, i));
    keys.push_back(keyOf(path));
    cache->make(keys.back(), path, results.collector());
    ASSERT_EQ(results.wait(i + 1).size(), static_cast<size_t>(i + 1));
    EXPECT_LE(cache->keptBytes(), kCapacity);
    // The first is used each time, so it stays.
    EXPECT_TRUE(cache->find(keys.front()));
  }
  EXPECT_TRUE(cache->find(keys.back()));
  EXPECT_FALSE(cache->find(keys[1]));
  EXPECT_LT(cache->keptVariants(), 10u);
  for (const SharedBytes& told : results.wait(10)) EXPECT_TRUE(told);

  // Larger than the whole capacity: handed out, not kept.
  const std::string big = root.write("big.txt", noise(kCapacity, 99));
  cache->make(keyOf(big), big, results.collector());
  ASSERT_EQ(results.wait(11).size(), 11u);
  EXPECT_TRUE(results.wait(11).back());
  EXPECT_FALSE(cache->find(keyOf(big)));
  EXPECT_TRUE(cache->find(keys.back()));
}

TEST(CompressedVariantCacheTest, MakesEachVariantOnceForAllWhoAsk) {
  TempDir root;
  auto cache = CompressedVariantCache::create();
  const std::string path = root.write("page.txt", std::string(50000, 'a'));
  Results results;
  for (int i = 0; i < 5; ++i) {
    cache->make(keyOf(path), path, results.collector());
  }
  const std::vector<SharedBytes> told = results.wait(5);
  ASSERT_EQ(told.size(), 5u);
  for (const SharedBytes& bytes : told) {
    ASSERT_TRUE(bytes);
    // The same bytes, made once.
    EXPECT_EQ(bytes.get(), told.front().get());
  }
  EXPECT_EQ(cache->find(keyOf(path)).get(), told.front().get());
  EXPECT_EQ(cache->keptVariants(), 1u);
}

TEST(CompressedVariantCacheTest, MakesNothingOfAFileThatChanged) {
  TempDir root;
  auto cache = CompressedVariantCache::create();
  const std::string path = root.write("page.txt", std::string(5000, 'a'));
  const CompressedVariantCache::Key before = keyOf(path);
  // Written again before the worker comes to it (a new time or size).
  root.write("page.txt", std::string(6000, 'b'));
  Results results;
  cache->make(before, path, results.collector());
  ASSERT_EQ(results.wait(1).size(), 1u);
  EXPECT_FALSE(results.wait(1).front());
  EXPECT_EQ(cache->keptVariants(), 0u);
  // Nor of one that is gone.
  const std::string gone = root.write("gone.txt", std::string(5000, 'c'));
  const CompressedVariantCache::Key goneKey = keyOf(gone);
  ASSERT_EQ(std::remove(gone.c_str()), 0);
  cache->make(goneKey, gone, results.collector());
  ASSERT_EQ(results.wait(2).size(), 2u);
  EXPECT_FALSE(results.wait(2).back());
}

}  // namespace
}  // namespace httptest
