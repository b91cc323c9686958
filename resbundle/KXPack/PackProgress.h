// PackProgress: how far the running pack or restore has come, for a front
// end that shows it to the host (resbundle's KXProgressReporter).
//
// The job states its totals once it knows them: a pack after its scan (the
// files found and their lengths), a restore once it has read the index (its
// records and their file lengths). Then it counts what is finished, never
// what is only queued: a pack's bytes once their compressed form is in the
// product, a restore's once they are written to their file; a file counts
// once it is whole, and its bytes then reach its length exactly. At the end
// of a job that succeeded the figures equal the totals, on one thread or
// several.
//
// Process-wide, like the cancel flags (one job at a time). Counting is a
// relaxed atomic addition, cheap enough for every piece on every thread;
// any thread may read. Each figure only grows during a job, so a reader
// never sees one go back; the figures of one reading may be a piece apart
// from each other.
#pragma once

#include <cstdint>

struct PackProgressFigures {
  // False until the running job has stated its totals.
  bool started = false;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;

  bool operator==(const PackProgressFigures&) const = default;
};

class PackProgress {
 public:
  // A job knows its totals: the figures start from nothing done. Called by
  // the job's own thread before it counts anything.
  static void begin(uint64_t filesTotal, uint64_t bytesTotal);
  // Bytes of a file that are finished. Any thread of the job.
  static void addBytes(uint64_t bytes);
  // A file that is finished, with the rest of its bytes not counted yet.
  static void addFile(uint64_t remainingBytes);
  // The figures now.
  static PackProgressFigures figures();
};
