// PackRestorer: writes the records of a pack back below a destination
// folder, on one thread or several, with the same tree either way.
//
// Each record is one file: its stored bytes are read from the pack file
// once (pread, into a buffer of each worker's own, reading ahead only
// within the worker's own run of records), checked and inflated from there
// into an output area, which is written to the new file as it
// fills; a file that ends within one area costs one write, and the
// decompressor copies nothing of it into its window. An uncompressed
// record is copied through the same buffer. (Seeing the pack through a
// mapping instead saves the read's copy but costs more where each page
// first touched through a new mapping traps to the hypervisor, as on the
// virtual machines this was measured on: the checksum pass over mapped
// pages ran at 1.1 GB/s against 3.4 GB/s for read and checksum.)
//
// Damage: a record is written only from stored bytes that carry its stored
// checksum, and a compressed one only when they inflate to exactly its
// file length; any other record fails the run, and its file is removed.
//
// Safety, the same on every thread: a file is only ever created below the
// destination, one component at a time through descriptors and never
// through a symbolic link (Destination); a record's stored bytes must lie
// inside the pack file, and at most its recorded length is written. A name
// is removed before it is created only where it can exist: in a
// destination that held entries before the run, or when an earlier record
// of the run wrote the same path.
//
// Threads: workers (the calling thread and tasks on the queue library's
// concurrent queue) take the records in order, a batch at a time: the
// records that follow one another in one folder, up to 1 MiB of stored
// bytes, so that two workers seldom create files in one folder at once
// (the file system serialises that, and the waiting worker spins). A record
// whose path an earlier record also writes waits until that one is done,
// so the later content remains, as on one thread. Memory is a fixed amount
// per worker, whatever the files' sizes.
//
// Progress (PackProgress.h): each worker counts the bytes it has written,
// and a record once its file is complete and closed.
//
// Stops: a cancel or a failing record stops every worker within one
// buffer's work. The records before the first failing one are all
// restored (none of them is abandoned); a record after it that is still
// being written is abandoned and its file removed, one already complete
// stays. A file cut short by a cancel is removed. run() returns only after
// every worker has finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

class KXPackSingleFile;

class PackRestorer {
 public:
  // headerPos: where the pack's header block lies in the pack file (the
  // records' offsets count from it). threads: workers, at least 1.
  PackRestorer(uint64_t headerPos, std::string folder, int threads);
  ~PackRestorer();
  PackRestorer(const PackRestorer&) = delete;
  PackRestorer& operator=(const PackRestorer&) = delete;

  // Opens the pack file for reading. False when it cannot be opened, is
  // empty, or is 2 GiB or more.
  bool open(const std::string& packPath);

  // Restores the records, in this order (a later record of the same path
  // wins). True when every record was written and no cancel came.
  // Requires: open() succeeded; the records outlive the call.
  bool run(const std::vector<const KXPackSingleFile*>& records);

 private:
  class Destination;
  class Worker;
  struct Run;

  uint64_t headerPos_;
  std::string folder_;
  int threads_;
  base::UniqueFd pack_;
  uint64_t packSize_ = 0;
};
