// CompressedVariantCache: the compressed variants of files that the server
// has sent, kept so that a file is compressed once per content and coding
// however often it is asked for, and made off the connection queue.
//
// Keyed by the file's validator (device, inode, size, modification time)
// and the coding: a changed file has another key, so a kept variant is
// never stale. Bounded: the variants' bytes and their bookkeeping stay
// within the capacity (16 MiB unless told otherwise); the one used longest
// ago goes first, and a variant larger than the whole capacity is handed
// out but not kept.
//
// Variants are made on a worker of the dispatch pool (a background job that
// may take a while), one file at a time, in the order asked; a variant
// already being made is not made twice: every asker of it is told when it
// is ready. The worker reads the file itself and makes nothing of a file
// that is no longer the one of the key (it was replaced or written since
// the request looked at it).
//
// Threads: every call from any thread; done callbacks run on the worker.
// Ownership: shared by the server and its connections' configurations; a
// job in progress keeps the cache alive until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pagehost/Core/ContentCoding.h"
#include "pagehost/Core/FileValidator.h"
#include "pagehost/Socket/Bytes.h"

class CompressedVariantCache
    : public std::enable_shared_from_this<CompressedVariantCache> {
 public:
  static constexpr size_t kDefaultCapacity = 16 << 20;
  // Files outside these sizes go out as they are: below the least, the
  // saving is smaller than a packet; above the most, a file would take
  // too much memory while it is compressed.
  static constexpr uint64_t kMinSourceBytes = 1024;
  static constexpr uint64_t kMaxSourceBytes = 8 << 20;
  // What each kept variant costs beside its bytes.
  static constexpr size_t kEntryOverhead = 160;

  struct Key {
    FileValidator validator;
    ContentCoding coding = ContentCoding::kGzip;
    bool operator==(const Key&) const = default;
  };
  // Told once, with the variant, or null when none could be made.
  using Done = std::function<void(SharedBytes)>;

  static std::shared_ptr<CompressedVariantCache> create(
      size_t capacity = kDefaultCapacity);

  // Whether a file of mediaType (of the media table, by the file's
  // extension) and size is one the cache compresses: text (html, css,
  // JavaScript, json, svg, xml, plain text), within the sizes above.
  // Media files are compressed already.
  static bool compresses(std::optional<std::string_view> mediaType,
                         uint64_t size);
  CompressedVariantCache(const CompressedVariantCache&) = delete;
  CompressedVariantCache& operator=(const CompressedVariantCache&) = delete;

  // The kept variant of key, now the last used; null when none is kept.
  SharedBytes find(const Key& key);
  // Makes the variant of key from the file at path on the worker and keeps
  // it, then calls done on the worker. done must not wait for anything and
  // should only hand the variant on (to a queue).
  // Requires: key.coding is not identity; the file is within the sizes
  // above.
  void make(const Key& key, std::string path, Done done);

  size_t capacity() const { return capacity_; }
  // What the kept variants cost now, bookkeeping included.
  size_t keptBytes();
  size_t keptVariants();

 private:
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Entry {
    SharedBytes bytes;
    std::list<Key>::iterator use;  // Its place in uses_.
  };
  struct Job {
    Key key;
    std::string path;
  };

  explicit CompressedVariantCache(size_t capacity);
  void runJobs();
  static SharedBytes produce(const Job& job);
  // Requires: mutex_ held.
  void keep(const Key& key, SharedBytes bytes);
  static size_t costOf(const Bytes& bytes) {
    return bytes.capacity() + kEntryOverhead;
  }

  const size_t capacity_;
  std::mutex mutex_;
  // Everything below under mutex_.
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> uses_;  // The most recently used first.
  size_t kept_ = 0;
  // Variants being made or waiting to be, with those waiting for each.
  std::unordered_map<Key, std::vector<Done>, KeyHash> waiting_;
  std::deque<Job> jobs_;
  bool running_ = false;  // A worker runs the jobs.
};
