#include "resbundle/KXPack/ParallelPacker.h"

#include <algorithm>
#include <new>
#include <utility>

#include "dispatch/ConcurrentQueue.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/PackIndexWriter.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/KXPack/store/mmap.h"

namespace pf = packformat;

namespace {

constexpr size_t kChunkSize = pf::kPieceSize;

}  // namespace

// A worker's output for one file: fills one chunk at a time and hands each
// full one to the assembler, the last one when the stream has ended.
class ParallelPacker::SlotOutput : public DeflateOutput {
 public:
  // deflater is the one that compresses the file; it must outlive the
  // output.
  SlotOutput(ParallelPacker* packer, size_t item, const FileDeflater* deflater)
      : packer_(packer), item_(item), deflater_(deflater) {}

  // A chunk still held when the file failed goes back to the pool.
  ~SlotOutput() override {
    if (chunk_.bytes) {
      std::vector<Chunk> unused;
      unused.push_back(std::move(chunk_));
      packer_->giveBack(std::move(unused));
    }
  }

  std::span<unsigned char> space() override {
    if (!chunk_.bytes) chunk_ = packer_->takeChunk(item_);
    if (!chunk_.bytes) return {};
    return {chunk_.bytes.get() + chunk_.used, kChunkSize - chunk_.used};
  }

  bool keep(size_t used) override {
    chunk_.used += used;
    if (chunk_.used == kChunkSize) hand();
    return true;
  }

  // Hands over the last, partly filled chunk.
  void flush() {
    if (chunk_.bytes && chunk_.used > 0) hand();
  }

 private:
  void hand() {
    chunk_.inputEnd = deflater_->result().length;
    packer_->publish(item_, std::exchange(chunk_, Chunk{}));
  }

  ParallelPacker* packer_;
  size_t item_;
  const FileDeflater* deflater_;
  Chunk chunk_;
};

ParallelPacker::ParallelPacker(Options options)
    : options_(std::move(options)),
      capacity_(std::max<size_t>(1, options_.backlogBytes / kChunkSize)) {}

ParallelPacker::~ParallelPacker() {
  if (!workersRunning_) return;
  stop();
  stopWorkers();
}

bool ParallelPacker::run(const KXPackFiles::ScanLists& lists, MMapBuf* buffer,
                         uint64_t headerPos, KXPackFiles* pack) {
  if (pack == nullptr || buffer == nullptr || lists.empty()) return false;
  // A name the index cannot carry fails the run before any work, old ones
  // (merged from the destination) as much as new ones.
  if (!PackIndexWriter::canCarry(*pack)) return false;
  const size_t oldGroups = pack->packGroupCount();
  if (!addGroups(lists, pack)) return false;

  startWorkers();
  MMapBuf storedIndex;
  BufferOutput indexOutput(&storedIndex);
  PackIndexWriter index(&indexOutput, &stopping_);
  DeflatedStream stream;
  const bool ok = assembleAll(oldGroups, buffer, headerPos, pack, &index) &&
                  index.finish(&stream);
  if (!ok) stop();
  stopWorkers();
  if (!ok) return false;

  // The stored index follows the last file's data.
  const int start = buffer->getlen();
  if (!buffer->appendRange(&storedIndex, 0, storedIndex.getlen())) return false;
  pack->setStoredIndex(stream, static_cast<uint64_t>(start) - headerPos,
                       static_cast<uint64_t>(storedIndex.getlen()));
  return !KXPackFiles::isCanncelled();
}

bool ParallelPacker::addGroups(const KXPackFiles::ScanLists& lists,
                               KXPackFiles* pack) {
  for (const auto& list : lists) {
    if (!list || list->singleFileCount() == 0) continue;
    auto group = std::make_unique<KXPackGroup>();
    const size_t count = list->singleFileCount();
    for (size_t i = 0; i < count; ++i) {
      const KXSingleFileInFolder* file = list->singleFileAtIndex(i);
      // A sub-path is never cut: one that does not fit fails the run.
      if (!subPathFitsIndex(file->subFilePath())) return false;
      items_.push_back(Item{file, group.get(), count, i == 0, i + 1 == count});
    }
    pack->addPackGroup(std::move(group));
  }
  slots_.resize(items_.size());
  return true;
}

void ParallelPacker::startWorkers() {
  const size_t count = std::min<size_t>(
      static_cast<size_t>(std::max(1, options_.threads)), items_.size());
  workersRunning_ = true;
  for (size_t i = 0; i < count; ++i) {
    workers_.enter();
    // A worker may run for as long as the largest file takes: the
    // concurrent queue gives each such task a thread of its own.
    dispatch::ConcurrentQueue::shared().async([this] {
      work();
      workers_.leave();
    });
  }
}

void ParallelPacker::stopWorkers() {
  if (!workersRunning_) return;
  // Workers end on their own once no file is left, or at the stop.
  workers_.wait();
  workersRunning_ = false;
}

void ParallelPacker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  assemblerWake_.notify_all();
  workersWake_.notify_all();
}

bool ParallelPacker::stoppedLocked() const {
  return stopping_.load(std::memory_order_relaxed) ||
         KXPackFiles::isCanncelled();
}

// The assembler

bool ParallelPacker::assembleAll(size_t oldGroups, MMapBuf* buffer,
                                 uint64_t headerPos, const KXPackFiles* pack,
                                 PackIndexWriter* index) {
  // The index starts with the old groups, known already, while the workers
  // compress the first files.
  if (!index->begin()) return false;
  for (size_t g = 0; g < oldGroups && index->ok(); ++g) {
    index->addGroup(*pack->packGroupAtIndex(g));
  }
  for (size_t item = 0; item < items_.size(); ++item) {
    if (!assemble(item, buffer, headerPos, index)) return false;
  }
  return true;
}

bool ParallelPacker::assemble(size_t item, MMapBuf* buffer, uint64_t headerPos,
                              PackIndexWriter* index) {
  const Item& what = items_[item];
  const int start = buffer->getlen();
  std::optional<PackedFile> packed;
  uint64_t counted = 0;  // The file's bytes counted as packed.
  while (!packed) {
    std::vector<Chunk> chunks;
    if (!awaitOutput(item, &chunks, &packed)) return false;
    bool appended = true;
    for (const Chunk& chunk : chunks) {
      appended = appended && buffer->append(chunk.bytes.get(), chunk.used);
    }
    const uint64_t inputEnd = chunks.empty() ? 0 : chunks.back().inputEnd;
    giveBack(std::move(chunks));
    if (!appended) return false;
    if (inputEnd > counted) {
      PackProgress::addBytes(inputEnd - counted);
      counted = inputEnd;
    }
  }
  if (!packed->ok) return false;
  std::unique_ptr<KXPackSingleFile> record =
      packedFileRecord(*what.file, packed->stream, static_cast<uint64_t>(start),
                       static_cast<uint64_t>(buffer->getlen()), headerPos);
  if (what.firstOfGroup) {
    index->beginGroup(*what.group, what.groupFiles);
  }
  index->addRecord(*record);
  if (what.lastOfGroup) index->endGroup();
  what.group->addFileRecord(std::move(record));
  PackProgress::addFile(packed->stream.length - counted);
  advanceHead();
  return index->ok();
}

bool ParallelPacker::awaitOutput(size_t item, std::vector<Chunk>* chunks,
                                 std::optional<PackedFile>* packed) {
  std::unique_lock lock(mutex_);
  assemblerWake_.wait(lock, [&] {
    const Slot* slot = slots_[item].get();
    return stoppedLocked() ||
           (slot != nullptr && (!slot->ready.empty() || slot->done));
  });
  if (stoppedLocked()) return false;
  Slot& slot = *slots_[item];
  chunks->swap(slot.ready);
  // Taken together with the chunks: the stream's last chunk was handed
  // over before it was marked done.
  if (slot.done) *packed = slot.packed;
  return true;
}

void ParallelPacker::giveBack(std::vector<Chunk> chunks) {
  if (chunks.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (Chunk& chunk : chunks) freeChunks_.push_back(std::move(chunk.bytes));
    chunksOut_ -= chunks.size();
  }
  workersWake_.notify_all();
}

void ParallelPacker::advanceHead() {
  {
    std::lock_guard lock(mutex_);
    slots_[head_].reset();
    ++head_;
  }
  // The new head's worker may be waiting for its reserve.
  workersWake_.notify_all();
}

// The workers

void ParallelPacker::work() {
  FileDeflater deflater(&stopping_);
  if (options_.reader) deflater.setReader(options_.reader);
  for (std::optional<size_t> item = takeItem(); item; item = takeItem()) {
    PackedFile packed;
    {
      SlotOutput output(this, *item, &deflater);
      packed = deflateScannedFile(*items_[*item].file, &deflater, &output);
      if (packed.ok) output.flush();
    }
    endItem(*item, packed);
    if (!packed.ok) return;
  }
  // Left because of a stop: the assembler may be waiting for a file this
  // worker would have taken.
  if (KXPackFiles::isCanncelled()) stop();
}

std::optional<size_t> ParallelPacker::takeItem() {
  std::lock_guard lock(mutex_);
  if (stoppedLocked() || next_ == items_.size()) return std::nullopt;
  slots_[next_] = std::make_unique<Slot>();
  return next_++;
}

ParallelPacker::Chunk ParallelPacker::takeChunk(size_t item) {
  std::unique_lock lock(mutex_);
  workersWake_.wait(lock, [&] {
    const size_t limit = capacity_ + (item == head_ ? kHeadReserve : 0);
    return stoppedLocked() || chunksOut_ < limit;
  });
  if (stoppedLocked()) return {};
  Chunk chunk;
  if (!freeChunks_.empty()) {
    chunk.bytes = std::move(freeChunks_.back());
    freeChunks_.pop_back();
  } else {
    chunk.bytes.reset(new (std::nothrow) unsigned char[kChunkSize]);
    if (!chunk.bytes) return {};  // The file fails, and with it the run.
  }
  ++chunksOut_;
  return chunk;
}

void ParallelPacker::publish(size_t item, Chunk chunk) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    slots_[item]->ready.push_back(std::move(chunk));
    wake = item == head_;
  }
  if (wake) assemblerWake_.notify_one();
}

void ParallelPacker::endItem(size_t item, const PackedFile& packed) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = *slots_[item];
    slot.done = true;
    slot.packed = packed;
    wake = item == head_;
  }
  // A file that failed fails the run: every thread stops.
  if (!packed.ok) {
    stop();
  } else if (wake) {
    assemblerWake_.notify_one();
  }
}
