/*
 * Keeps compressed copies of files in a bounded cache and makes missing ones on a single pool
 * worker. make records each asker in waiting_ and queues one Job per key. runJobs drains the
 * queue: it calls produce outside the lock, then keep to store the result, then each waiter's
 * callback. entries_ and uses_ together hold the recency order, and all of this state sits under
 * mutex_.
 */
#include "pagehost/Core/CompressedVariantCache.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/FileIO.h"
#include "dispatch/ConcurrentQueue.h"
#include "pagehost/Core/Compressor.h"

size_t CompressedVariantCache::KeyHash::operator()(const Key& key) const {
  // The inode and the time tell files apart; the rest rarely differs.
  uint64_t h = key.validator.inode * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(key.validator.modifiedSeconds) +
       0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= key.validator.modifiedNanoseconds + key.validator.size +
       static_cast<uint64_t>(key.coding) + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

CompressedVariantCache::CompressedVariantCache(size_t capacity)
    : capacity_(capacity) {}

// The constructor is private, so construction goes through new. Being owned by a shared_ptr is
// what lets make call shared_from_this.
std::shared_ptr<CompressedVariantCache> CompressedVariantCache::create(
    size_t capacity) {
  return std::shared_ptr<CompressedVariantCache>(
      new CompressedVariantCache(capacity));
}

bool CompressedVariantCache::compresses(
    std::optional<std::string_view> mediaType, uint64_t size) {
  if (!mediaType || size < kMinSourceBytes || size > kMaxSourceBytes) {
    return false;
  }
  constexpr std::string_view kTextTypes[] = {
      "application/x-javascript", "application/xml", "image/svg+xml"};
  return mediaType->substr(0, 5) == "text/" ||
         std::find(std::begin(kTextTypes), std::end(kTextTypes), *mediaType) !=
             std::end(kTextTypes);
}

SharedBytes CompressedVariantCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // Each Entry stores its list iterator, so splice moves the key to the front in constant time
  // without invalidating that iterator.
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return found->second.bytes;
}

void CompressedVariantCache::make(const Key& key, std::string path, Done done) {
  bool startWorker = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [waiters, isNew] = waiting_.try_emplace(key);
    waiters->second.push_back(std::move(done));
    // An existing entry in waiting_ means the key is already queued or being made; this asker is
    // simply told along with the others.
    if (!isNew) return;  // Being made already.
    jobs_.push_back(Job{key, std::move(path)});
    // running_ is flipped under the lock, so of several concurrent callers only one starts a
    // worker.
    startWorker = !running_;
    running_ = true;
  }
  if (!startWorker) return;
  dispatch::ConcurrentQueue::shared().async(
      [self = shared_from_this()] { self->runJobs(); });
}

void CompressedVariantCache::runJobs() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // running_ is cleared in the same locked step that finds the queue empty. A later make
      // therefore sees false and starts a fresh worker, so no job is left queued with nobody to
      // run it.
      if (jobs_.empty()) {
        running_ = false;
        break;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    SharedBytes variant = produce(job);
    std::vector<Done> waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (variant) keep(job.key, variant);
      auto found = waiting_.find(job.key);
      if (found != waiting_.end()) {
        waiters = std::move(found->second);
        waiting_.erase(found);
      }
    }
    // Callbacks run after the lock is released, so one that calls find or make does not deadlock
    // on mutex_. When a job fails, each waiter is told with null.
    for (Done& done : waiters) done(variant);
  }
  // The files read and the variants let go of were large: give their
  // memory back to the system now that the worker is idle, rather than
  // keep it beside the cache's bound.
  malloc_trim(0);
}

SharedBytes CompressedVariantCache::produce(const Job& job) {
  // Non-blocking: a FIFO put in place of the file must not hold the worker.
  base::UniqueFd fd = base::openFile(job.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return nullptr;
  struct stat attributes {};
  // The file is used only while it is still a regular file whose validator equals the key's. A
  // replaced or rewritten file yields null.
  if (fstat(fd.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode) ||
      !(FileValidator::of(attributes) == job.key.validator) ||
      job.key.validator.size > kMaxSourceBytes) {
    return nullptr;
  }
  Bytes source(static_cast<size_t>(job.key.validator.size));
  const std::optional<size_t> got = base::readFull(fd.get(), source, 0);
  if (!got || *got != source.size()) return nullptr;
  std::optional<Bytes> compressed =
      Compressor::compress(job.key.coding, source);
  if (!compressed) return nullptr;
  return std::make_shared<const Bytes>(std::move(*compressed));
}

void CompressedVariantCache::keep(const Key& key, SharedBytes bytes) {
  const size_t cost = costOf(*bytes);
  // A key already kept is left as it is. Example: with a 16 MiB capacity and 15.9 MiB kept, a 200
  // KiB variant evicts entries from the back of uses_, the least recently used, until it fits.
  if (cost > capacity_ || entries_.count(key) != 0) return;
  while (kept_ + cost > capacity_ && !uses_.empty()) {
    auto oldest = entries_.find(uses_.back());
    kept_ -= costOf(*oldest->second.bytes);
    entries_.erase(oldest);
    uses_.pop_back();
  }
  uses_.push_front(key);
  entries_.emplace(key, Entry{std::move(bytes), uses_.begin()});
  kept_ += cost;
}

size_t CompressedVariantCache::keptBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

size_t CompressedVariantCache::keptVariants() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
