// ParallelPacker: the pack writer's files and index on several threads,
// with the same product as the one-thread writer: the same bytes at the
// same offsets, the same records, the same index and checksums.
//
// Workers (tasks on the queue library's concurrent queue) take the files in
// packing order, one at a time, and deflate each into chunks of their own;
// a large file keeps one worker busy while the others go on with the files
// after it. The calling thread, the assembler, appends the chunks to the
// product file by file in packing order, makes each file's record once its
// stream has ended, and prints the record into the index stream, which it
// compresses on the way into a side buffer; the stored index follows the
// last file's data.
//
// Progress (PackProgress.h): the assembler counts a file's bytes as its
// chunks reach the product and the file once its record is made, so the
// figures tell what is written, not what is compressed; the workers count
// nothing.
//
// Memory: compressed data waiting for its turn is bounded by
// Options::backlogBytes. A worker that needs room waits until the
// assembler has appended earlier chunks; the worker of the file being
// appended may go kHeadReserve chunks beyond the bound, so it never waits
// for the files behind it.
//
// Stops: a cancel, a file that cannot be read or has changed since the
// scan, a chunk that cannot be allocated and a product buffer that cannot grow
// stop every thread; run() returns only after all workers have finished. A
// running thread sees a cancel at its next piece. A waiting thread always waits
// for a running one (the assembler for the worker of the head file, a worker
// for the assembler), and a thread that stops wakes every waiting one, so a
// cancel reaches them all within one piece's compression.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dispatch/TaskGroup.h"
#include "resbundle/KXPack/FileDeflater.h"
#include "resbundle/KXPack/KXPackFiles.h"

class MMapBuf;
class PackIndexWriter;

class ParallelPacker {
 public:
  // Room for about 0.2 s of compression of incompressible data on two
  // processors: a large file that is being appended then holds up the
  // worker behind it little. With the product's own 16 MiB in memory before
  // it moves to its temporary file, the peak stays well below 64 MiB.
  static constexpr size_t kDefaultBacklogBytes = 24 << 20;
  // Chunks the worker of the file being appended may take beyond the bound.
  static constexpr size_t kHeadReserve = 4;

  struct Options {
    int threads = 2;  // Workers; at least 1.
    size_t backlogBytes = kDefaultBacklogBytes;
    FileDeflater::Reader reader;  // How files are read; unset: read(2).
  };

  explicit ParallelPacker(Options options);
  ~ParallelPacker();
  ParallelPacker(const ParallelPacker&) = delete;
  ParallelPacker& operator=(const ParallelPacker&) = delete;

  // Packs each list as a new group of pack: the files' data, then the index
  // of the pack's old and new groups, appended to buffer, with positions
  // counted from headerPos; sets the pack's index fields. True when every
  // file and the index were stored and no cancel came. Call once.
  bool run(const KXPackFiles::ScanLists& lists, MMapBuf* buffer,
           uint64_t headerPos, KXPackFiles* pack);

 private:
  struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    size_t used = 0;
    // The file's bytes handed to the compressor when the chunk was handed
    // over: once it is appended, they count as packed (PackProgress).
    uint64_t inputEnd = 0;
  };
  // One file of the run, in packing order.
  struct Item {
    const KXSingleFileInFolder* file;
    KXPackGroup* group;
    size_t groupFiles;  // Files of its group.
    bool firstOfGroup;
    bool lastOfGroup;
  };
  // A file a worker has taken, until the assembler is done with it.
  struct Slot {
    std::vector<Chunk> ready;  // Filled chunks, in stream order.
    bool done = false;         // The stream has ended; packed is set.
    PackedFile packed;
  };
  class SlotOutput;

  // Run steps, on the assembler.
  bool addGroups(const KXPackFiles::ScanLists& lists, KXPackFiles* pack);
  void startWorkers();
  // Appends every file's data in packing order and prints the index (the
  // pack's first oldGroups groups, then the new records) on the way.
  bool assembleAll(size_t oldGroups, MMapBuf* buffer, uint64_t headerPos,
                   const KXPackFiles* pack, PackIndexWriter* index);
  bool assemble(size_t item, MMapBuf* buffer, uint64_t headerPos,
                PackIndexWriter* index);
  void stopWorkers();
  void stop();

  // The assembler's side of the hand-over.
  bool awaitOutput(size_t item, std::vector<Chunk>* chunks,
                   std::optional<PackedFile>* packed);
  void giveBack(std::vector<Chunk> chunks);
  void advanceHead();

  // The workers' side.
  void work();
  std::optional<size_t> takeItem();
  Chunk takeChunk(size_t item);
  void publish(size_t item, Chunk chunk);
  void endItem(size_t item, const PackedFile& packed);

  bool stoppedLocked() const;

  const Options options_;
  const size_t capacity_;  // The bound, in chunks.
  std::vector<Item> items_;

  std::mutex mutex_;
  // A chunk or the end of the head file's stream, or a stop.
  std::condition_variable assemblerWake_;
  // Room in the backlog, a new head file, or a stop.
  std::condition_variable workersWake_;
  std::vector<std::unique_ptr<Slot>> slots_;  // By item; null when not taken.
  size_t next_ = 0;                           // The next item a worker takes.
  size_t head_ = 0;                           // The item the assembler appends.
  size_t chunksOut_ = 0;  // Chunks held by workers or waiting.
  std::vector<std::unique_ptr<unsigned char[]>> freeChunks_;
  // Raised under mutex_ (so that waiters see it), read anywhere.
  std::atomic<bool> stopping_{false};

  dispatch::TaskGroup workers_;
  bool workersRunning_ = false;
};
