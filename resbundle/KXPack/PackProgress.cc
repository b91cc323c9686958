#include "resbundle/KXPack/PackProgress.h"

#include <atomic>
#include <limits>

namespace {

std::atomic<bool> started{false};
std::atomic<uint64_t> bytesDone{0};
std::atomic<uint64_t> bytesTotal{0};
std::atomic<uint64_t> filesDone{0};
std::atomic<uint64_t> filesTotal{0};

// Adds bytes to counter, stopping at the largest value: a damaged index may
// claim lengths that add up past it, and a figure that wrapped would go
// back.
void addStoppingAtLargest(std::atomic<uint64_t>* counter, uint64_t bytes) {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  uint64_t seen = counter->load(std::memory_order_relaxed);
  while (!counter->compare_exchange_weak(
      seen, bytes > kLargest - seen ? kLargest : seen + bytes,
      std::memory_order_relaxed)) {
  }
}

}  // namespace

void PackProgress::begin(uint64_t files, uint64_t bytes) {
  bytesDone.store(0, std::memory_order_relaxed);
  filesDone.store(0, std::memory_order_relaxed);
  bytesTotal.store(bytes, std::memory_order_relaxed);
  filesTotal.store(files, std::memory_order_relaxed);
  // A reader that sees the job started sees its totals too.
  started.store(true, std::memory_order_release);
}

void PackProgress::addBytes(uint64_t bytes) {
  if (bytes > 0) addStoppingAtLargest(&bytesDone, bytes);
}

void PackProgress::addFile(uint64_t remainingBytes) {
  addBytes(remainingBytes);
  filesDone.fetch_add(1, std::memory_order_relaxed);
}

PackProgressFigures PackProgress::figures() {
  PackProgressFigures figures;
  figures.started = started.load(std::memory_order_acquire);
  if (!figures.started) return figures;
  figures.bytesTotal = bytesTotal.load(std::memory_order_relaxed);
  figures.filesTotal = filesTotal.load(std::memory_order_relaxed);
  figures.bytesDone = bytesDone.load(std::memory_order_relaxed);
  figures.filesDone = filesDone.load(std::memory_order_relaxed);
  return figures;
}
