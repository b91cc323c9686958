#include "resbundle/KXPack/PackRestorer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/RetryOnEintr.h"
#include "dispatch/ConcurrentQueue.h"
#include "dispatch/TaskGroup.h"
#include "resbundle/KXPack/DZlib.h"
#include "resbundle/KXPack/KXPackSingleFile.h"
#include "resbundle/KXPack/PackCancel.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/KXPack/store/mycrc32.h"

namespace pf = packformat;

namespace {

// Stored bytes are read in pieces of this size, each checked and inflated
// while it is still in the processor's cache.
constexpr size_t kInputSize = 256 << 10;
// Inflated bytes are gathered up to this size before they are written. The
// two areas and the decompressor's window fit in a core's own cache (1 MiB
// here): restoring the bench's book on two threads took 0.065-0.074 s with
// this, 0.069-0.073 s with 1 MiB, alike on one (bench/resbundle/run's
// corpus, pack_driver -j 2 unpack).
constexpr size_t kOutputSize = 256 << 10;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// A worker takes consecutive records of one folder up to this many stored
// bytes at once.
constexpr uint64_t kBatchBytes = 1 << 20;

using kxpack::cancelled;

// Adds without wrapping; false when the sum exceeds limit.
bool addWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t* sum) {
  if (a > limit || b > limit - a) return false;
  *sum = a + b;
  return true;
}

// The components of a sub-path that stays below the folder: relative, no
// "..", a real name last. Empty and "." components are skipped, so two
// spellings of one path give the same components.
bool splitSubPath(const std::string& subPath,
                  std::vector<std::string_view>* parts) {
  parts->clear();
  if (subPath.empty() || subPath.front() == '/') return false;
  std::string_view rest(subPath);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return false;
    if (slash == std::string_view::npos) {
      if (part.empty() || part == ".") return false;
      parts->push_back(part);
      return true;
    }
    if (!part.empty() && part != ".") parts->push_back(part);
    rest.remove_prefix(slash + 1);
  }
}

// The first count parts joined by single slashes, into *path.
void join(const std::vector<std::string_view>& parts, size_t count,
          std::string* path) {
  path->clear();
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path->push_back('/');
    path->append(parts[i]);
  }
}

std::string joined(const std::vector<std::string_view>& parts, size_t count) {
  std::string path;
  join(parts, count, &path);
  return path;
}

base::UniqueFd openFolderAt(int at, const std::string& name) {
  return base::UniqueFd(base::retryOnEintr([&] {
    return openat(at, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

// Whether the folder open as fd has no entry.
bool folderIsEmpty(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

// For each record, the index of the latest earlier record that writes the
// same path, or kNone.
std::vector<size_t> earlierWritersOfSamePath(
    const std::vector<const KXPackSingleFile*>& records) {
  std::vector<size_t> earlier(records.size(), kNone);
  // Keyed by the path's components joined by single slashes: the record's
  // own sub-path where it is written so (as a packer writes it), else a
  // copy kept in respelled.
  std::unordered_map<std::string_view, size_t> lastWriter;
  lastWriter.reserve(records.size());
  std::deque<std::string> respelled;
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i] == nullptr ||
        !splitSubPath(records[i]->subFilePath(), &parts)) {
      continue;
    }
    std::string_view key = records[i]->subFilePath();
    if (parts.size() !=
        static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1) {
      key = respelled.emplace_back(joined(parts, parts.size()));
    }
    auto [at, added] = lastWriter.try_emplace(key, i);
    if (!added) earlier[i] = std::exchange(at->second, i);
  }
  return earlier;
}

// The folder part of a record's sub-path as written ("" for none).
std::string_view folderOf(const KXPackSingleFile* record) {
  if (record == nullptr) return {};
  const std::string_view path = record->subFilePath();
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash);
}

// Where each batch of records starts, and records.size() last. A batch is
// a run of consecutive records of one folder holding at most kBatchBytes
// of stored bytes: one worker restores it, so that two workers seldom
// create files in one folder at once (the file system locks the folder
// for each creation, and a waiting worker spins).
std::vector<size_t> batchStarts(
    const std::vector<const KXPackSingleFile*>& records) {
  std::vector<size_t> starts;
  uint64_t bytes = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const KXPackSingleFile* record = records[i];
    const uint64_t stored = record == nullptr ? 0
                            : record->isCompressed()
                                ? record->compressedLength()
                                : record->fileLength();
    if (starts.empty() || folderOf(record) != folderOf(records[i - 1]) ||
        stored > kBatchBytes - std::min(bytes, kBatchBytes)) {
      starts.push_back(i);
      bytes = 0;
    }
    bytes += std::min(stored, kBatchBytes);
  }
  starts.push_back(records.size());
  return starts;
}

}  // namespace

// The destination folder, shared by the workers: created when the first
// record with a usable path is written, as on one thread.
class PackRestorer::Destination {
 public:
  explicit Destination(const std::string& folder) : folder_(folder) {}

  // The folder's descriptor, or -1 when it cannot be created or opened.
  int root() {
    std::lock_guard lock(mutex_);
    if (root_.valid() || failed_) return root_.get();
    const bool existed = base::pathExists(folder_);
    base::createFolders(folder_);
    root_ = base::openFile(folder_, O_RDONLY | O_DIRECTORY);
    failed_ = !root_.valid();
    heldEntries_ = existed && !failed_ && !folderIsEmpty(root_.get());
    return root_.get();
  }

  // Whether the folder held entries when it was first opened: only then
  // can a name the run has not written exist in it. Requires: root() was
  // called on this thread.
  bool heldEntries() {
    std::lock_guard lock(mutex_);
    return heldEntries_;
  }

 private:
  const std::string folder_;
  std::mutex mutex_;
  base::UniqueFd root_;
  bool failed_ = false;
  bool heldEntries_ = true;
};

// What the workers of one run share.
struct PackRestorer::Run {
  Run(const std::vector<const KXPackSingleFile*>& all,
      const std::string& folder)
      : records(all),
        earlier(earlierWritersOfSamePath(all)),
        batches(batchStarts(all)),
        done(all.size(), false),
        destination(folder) {}

  // The next batch of records to restore, [first, end), or an empty one
  // once every record is taken or the run has stopped.
  std::pair<size_t, size_t> take() {
    const size_t batch = nextBatch.fetch_add(1);
    if (batch + 1 >= batches.size() || batches[batch] > stopAt.load() ||
        cancelled()) {
      return {0, 0};
    }
    return {batches[batch], batches[batch + 1]};
  }

  // Whether work on record index is to be given up.
  bool abandoned(size_t index) const {
    return cancelled() || stopAt.load() < index;
  }

  // Waits until record index has ended, restored or not. It was taken
  // before the caller's record, so it is being worked on.
  void awaitEnd(size_t index) {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done[index]; });
  }

  void end(size_t index, bool restored) {
    {
      std::lock_guard lock(mutex);
      done[index] = true;
      if (!restored) {
        size_t seen = stopAt.load();
        while (index < seen && !stopAt.compare_exchange_weak(seen, index)) {
        }
      }
    }
    ended.notify_all();
  }

  const std::vector<const KXPackSingleFile*>& records;
  const std::vector<size_t> earlier;
  const std::vector<size_t> batches;
  std::atomic<size_t> nextBatch{0};
  // The first record that failed, or kNone.
  std::atomic<size_t> stopAt{kNone};
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<bool> done;  // Guarded by mutex.
  Destination destination;
};

// One thread's means: buffers, a decompressor, the folder it last wrote
// into.
class PackRestorer::Worker {
 public:
  Worker(const PackRestorer& owner, Run* run)
      : owner_(owner),
        run_(run),
        input_(new unsigned char[kInputSize]),
        output_(new unsigned char[kOutputSize]) {}

  void work() {
    for (auto [first, end] = run_->take(); first < end;
         std::tie(first, end) = run_->take()) {
      readAheadEnd_ = contiguousEnd(first, end);
      // Every record taken is ended, restored or given up, since a later
      // record of the same path waits for it.
      for (size_t index = first; index < end; ++index) {
        run_->end(index, restore(index));
      }
    }
  }

 private:
  bool restore(size_t index) {
    const KXPackSingleFile* record = run_->records[index];
    if (record == nullptr) return false;
    if (record->isCompressed() && !startDecompressor()) return false;
    std::vector<std::string_view>& parts = parts_;
    if (!splitSubPath(record->subFilePath(), &parts)) return false;
    const size_t earlier = run_->earlier[index];
    if (earlier != kNone) run_->awaitEnd(earlier);
    if (run_->abandoned(index)) return false;
    const int parent = openParent(parts);
    if (parent < 0) return false;
    const std::string name(parts.back());
    if ((earlier != kNone || run_->destination.heldEntries()) &&
        unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
    base::UniqueFd out(base::retryOnEintr([&] {
      return openat(parent, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }));
    if (!out.valid()) return false;
    written_ = 0;
    bool ok =
        record->fileLength() == 0 || writeContent(*record, index, out.get());
    ok = (close(out.release()) == 0) && ok;
    // A file cut short by a failure or a cancel is not left behind.
    if (!ok) {
      unlinkat(parent, name.c_str(), 0);
      return false;
    }
    // A file restored is whole: every byte of it has been counted.
    PackProgress::addFile(record->fileLength() - written_);
    return true;
  }

  // Bytes of the current record that are in its file now.
  void wrote(size_t bytes) {
    written_ += bytes;
    PackProgress::addBytes(bytes);
  }

  // The decompressor is set up once per worker and reset for every record.
  bool startDecompressor() {
    const int ready =
        decompressorReady_ ? decompressor_.Reset() : decompressor_.Init(0, 0);
    decompressorReady_ = ready == Z_OK;
    return decompressorReady_;
  }

  // The folder holding the last part, created as needed below the
  // destination, never through a link. Consecutive records of one folder
  // reuse the descriptor.
  int openParent(const std::vector<std::string_view>& parts) {
    const int root = run_->destination.root();
    if (root < 0) return -1;
    if (parts.size() == 1) return root;
    std::string& key = key_;
    join(parts, parts.size() - 1, &key);
    if (parent_.valid() && key == parentKey_) return parent_.get();
    base::UniqueFd current;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const int at = current.valid() ? current.get() : root;
      const std::string part(parts[i]);
      base::UniqueFd next = openFolderAt(at, part);
      if (!next.valid() && errno == ENOENT) {
        // Another worker may make it at the same time.
        if (mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        next = openFolderAt(at, part);
      }
      if (!next.valid()) return -1;
      current = std::move(next);
    }
    parent_ = std::move(current);
    parentKey_ = key;
    return parent_.get();
  }

  // Writes the record's file from its stored bytes, which must lie inside
  // the pack file and carry the record's stored checksum. A compressed
  // record's bytes must be one whole deflate stream that gives exactly the
  // record's file length; an uncompressed record's are the file itself.
  bool writeContent(const KXPackSingleFile& record, size_t index, int out) {
    const bool compressed = record.isCompressed();
    const uint64_t stored =
        compressed ? record.compressedLength() : record.fileLength();
    uint64_t start = 0, end = 0;
    if (!addWithin(owner_.headerPos_, record.fileOffset(), INT64_MAX, &start) ||
        !addWithin(start, stored, owner_.packSize_, &end)) {
      return false;
    }
    uint32_t crc = 0;
    const bool written =
        compressed
            ? inflateStored(start, end, record.fileLength(), index, out, &crc)
            : copyStored(start, end, index, out, &crc);
    return written && crc == record.fileContextCompressedCrc32() &&
           !run_->abandoned(index);
  }

  // Copies the stored bytes [start, end) to out, adding them to crc.
  bool copyStored(uint64_t start, uint64_t end, size_t index, int out,
                  uint32_t* crc) {
    for (uint64_t at = start; at < end;) {
      if (run_->abandoned(index)) return false;
      const std::span<const unsigned char> piece = storedBytes(at, end);
      if (piece.empty() || !base::writeAll(out, piece)) return false;
      wrote(piece.size());
      *crc = myCRC32(*crc, piece.data(), piece.size());
      at += piece.size();
    }
    return true;
  }

  // Where the stored bytes of records [first, end) stop following one
  // another without a gap, from the first one's on (as a packer writes a
  // run of one folder's files); 0 when the first has none.
  uint64_t contiguousEnd(size_t first, size_t end) const {
    uint64_t reach = 0;
    for (size_t index = first; index < end; ++index) {
      const KXPackSingleFile* record = run_->records[index];
      if (record == nullptr) break;
      const uint64_t stored = record->isCompressed()
                                  ? record->compressedLength()
                                  : record->fileLength();
      if (stored == 0) continue;
      uint64_t start = 0, stop = 0;
      if (!addWithin(owner_.headerPos_, record->fileOffset(), INT64_MAX,
                     &start) ||
          !addWithin(start, stored, owner_.packSize_, &stop) ||
          (reach != 0 && start != reach)) {
        break;
      }
      reach = stop;
    }
    return reach;
  }

  // The pack file's bytes from `from` on, as many as the input buffer
  // holds of [from, end) (at least one), valid until the next call; empty
  // when they cannot be read. Every stored byte is read once: a read
  // starts where the buffer's bytes end and reaches ahead to the end of
  // the batch's run of records (readAheadEnd_), so the small records that
  // follow one another come from one read, and none of another worker's
  // records is read. Requires: from < end <= the pack file's size.
  std::span<const unsigned char> storedBytes(uint64_t from, uint64_t end) {
    if (from < inputStart_ || from >= inputStart_ + inputLength_) {
      const uint64_t reach = std::max(end, readAheadEnd_);
      const auto want =
          static_cast<size_t>(std::min<uint64_t>(kInputSize, reach - from));
      const std::optional<size_t> got =
          base::readFull(owner_.pack_.get(), {input_.get(), want}, from);
      inputStart_ = from;
      inputLength_ = got ? *got : 0;
      if (inputLength_ == 0) return {};
    }
    const size_t offset = static_cast<size_t>(from - inputStart_);
    const auto size = static_cast<size_t>(
        std::min<uint64_t>(inputLength_ - offset, end - from));
    return {input_.get() + offset, size};
  }

  // Inflates the stored bytes [start, end) into out, adding them to crc.
  // True when they hold a deflate stream that ends after exactly length
  // bytes: a damaged stream, one that ends early and one that would give
  // more fail, and nothing beyond length is ever written. Bytes after the
  // stream's end are only added to crc.
  bool inflateStored(uint64_t start, uint64_t end, uint64_t length,
                     size_t index, int out, uint32_t* crc) {
    uint64_t remaining = length;  // Bytes still to come out.
    size_t filled = 0;            // Bytes in the output area.
    bool streamEnded = false;
    for (uint64_t at = start; at < end;) {
      if (run_->abandoned(index)) return false;
      const std::span<const unsigned char> piece = storedBytes(at, end);
      if (piece.empty()) return false;
      at += piece.size();
      *crc = myCRC32(*crc, piece.data(), piece.size());
      if (streamEnded) continue;
      decompressor_.SetNextIn(piece.data(),
                              static_cast<unsigned>(piece.size()));
      for (;;) {
        const size_t room = static_cast<size_t>(
            std::min<uint64_t>(kOutputSize - filled, remaining));
        decompressor_.SetNextOut(output_.get() + filled,
                                 static_cast<unsigned>(room));
        // When the rest of the file fits, the decompressor is told so and
        // keeps no copy of it for later matches.
        const int result = room == remaining ? decompressor_.DecompressToEnd()
                                             : decompressor_.Decompress(false);
        const size_t produced = room - decompressor_.GetAvailOut();
        filled += produced;
        remaining -= produced;
        if (filled == kOutputSize || (remaining == 0 && filled > 0)) {
          if (!base::writeAll(out, {output_.get(), filled})) return false;
          wrote(filled);
          filled = 0;
        }
        if (result == Z_STREAM_END) {
          streamEnded = true;
          break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) return false;
        // Room left over, or none given once the file is whole, means the
        // decompressor wants more input.
        if (decompressor_.GetAvailOut() > 0 || remaining == 0) break;
        if (run_->abandoned(index)) return false;
      }
    }
    return streamEnded && remaining == 0;
  }

  const PackRestorer& owner_;
  Run* run_;
  std::unique_ptr<unsigned char[]> input_;
  uint64_t inputStart_ = 0;  // The pack's bytes held in input_.
  size_t inputLength_ = 0;
  uint64_t readAheadEnd_ = 0;  // See contiguousEnd and storedBytes.
  std::unique_ptr<unsigned char[]> output_;
  DZlib decompressor_;  // Its destructor ends the stream.
  bool decompressorReady_ = false;
  base::UniqueFd parent_;
  std::string parentKey_;
  // Reused for every record: its path's components, its folder's key.
  std::vector<std::string_view> parts_;
  std::string key_;
  uint64_t written_ = 0;  // Bytes of the current record in its file.
};

PackRestorer::PackRestorer(uint64_t headerPos, std::string folder, int threads)
    : headerPos_(headerPos),
      folder_(std::move(folder)),
      threads_(std::max(1, threads)) {}

PackRestorer::~PackRestorer() = default;

bool PackRestorer::open(const std::string& packPath) {
  pack_ = base::openFile(packPath, O_RDONLY);
  struct stat st;
  if (!pack_.valid() || fstat(pack_.get(), &st) != 0 || st.st_size <= 0 ||
      st.st_size > pf::kMaxProductSize) {
    pack_.reset();
    return false;
  }
  packSize_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool PackRestorer::run(const std::vector<const KXPackSingleFile*>& records) {
  if (!pack_.valid()) return false;
  Run run(records, folder_);
  const size_t batches = run.batches.size() - 1;
  const size_t helpers =
      std::min<size_t>(static_cast<size_t>(threads_), batches) -
      (batches == 0 ? 0 : 1);
  dispatch::TaskGroup group;
  for (size_t i = 0; i < helpers; ++i) {
    group.enter();
    // A worker may run for as long as the largest file takes: the
    // concurrent queue gives each such task a thread of its own.
    dispatch::ConcurrentQueue::shared().async([this, &run, &group] {
      Worker(*this, &run).work();
      group.leave();
    });
  }
  Worker(*this, &run).work();
  group.wait();
  return run.stopAt.load() == kNone && !cancelled();
}
