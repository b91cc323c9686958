// KXProgressReporter: resbundle's progress lines on standard output, for a
// host that asked for them through its environment (kProgressVariable in
// pagebook/HostProtocol.h). A run without the request writes none of them.
//
// One line per update, written whole and flushed at once through the same
// stream as the pack core's buffer messages, so the two never cut into
// each other:
//   progress pack working 1048576/4194304 bytes 3/12 files
//   progress pack done 4194304/4194304 bytes 12/12 files
// (the job is "pack" or "restore"; the figures are the pack core's,
// PackProgress.h).
//
// Rules:
// 1. Nothing is written before the job has stated its totals: a pack after
//    its scan, a restore once its index is read.
// 2. While the job runs, a repeating timer on the reporter's own queue
//    reads the figures every kTick and writes a line when one has changed,
//    or when kHeartbeat has passed since the last line: at most one line a
//    tick, at least one a heartbeat. Between ticks nothing runs.
// 3. The figures of consecutive lines never go back (each only grows in
//    the core, and one thread reads them).
// 4. finish() stops the timer; for a job that succeeded it writes the last
//    line, in state "done". A failed or cancelled job ends without it.
// 5. The timer's queue is not the main queue: a host that reads slowly
//    holds up the reporter, never the control channel.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "resbundle/KXPack/PackProgress.h"

namespace dispatch {
class SerialQueue;
class Timer;
}  // namespace dispatch

class KXProgressReporter {
 public:
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr std::chrono::seconds kHeartbeat{1};

  enum class Job { kPack, kRestore };

  // Whether value, the text of the progress variable (null when it is not
  // set), asks for progress: only kProgressWanted does.
  static bool isRequested(const char* value);
  // The same for this process's environment.
  static bool isRequestedByEnvironment();

  // The text of one line, with its line break.
  static std::string line(Job job, bool done,
                          const PackProgressFigures& figures);

  // Reports job on out, which must stay open for the process's life.
  KXProgressReporter(Job job, std::FILE* out);
  ~KXProgressReporter();
  KXProgressReporter(const KXProgressReporter&) = delete;
  KXProgressReporter& operator=(const KXProgressReporter&) = delete;

  // Starts the timer. Call once, before the job starts.
  void start();
  // Stops the timer and, when succeeded, writes the done line; returns once
  // it is written. Call once, after the job has ended (its figures are
  // final then). Requires: not on the reporter's queue.
  void finish(bool succeeded);

 private:
  // On the reporter's queue.
  void tick();
  void write(bool done, const PackProgressFigures& figures);

  const Job job_;
  std::FILE* const out_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::shared_ptr<dispatch::Timer> timer_;
  // The last line written, on the reporter's queue.
  bool written_ = false;
  PackProgressFigures last_;
  std::chrono::steady_clock::time_point lastAt_;
};
