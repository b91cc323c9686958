// WorkerPool: the process-wide pool of worker threads behind every
// SerialQueue and the ConcurrentQueue. Internal to the dispatch library.
//
// The pool keeps a base of max(2, number of processors) threads. Jobs start
// in submission order; several run at once. Threads beyond the base retire
// after a while without work.
//
// Invariants (check a change against each):
// 1. Running workers. `running_` counts the workers running a short job
//    outside a BlockingScope, and nothing else: a worker blocked in the
//    library's own waits (sync, Semaphore, TaskGroup), a worker running a
//    kMayBlock job and the poller are not running workers.
// 2. Who polls. When a reactor exists, at most one worker polls it at a
//    time. A worker that finds no job becomes the poller and blocks in
//    epoll_wait; a worker that never runs out of jobs polls without
//    blocking every kPollEvery jobs. The events and timers a poll finds
//    become jobs that the poller runs itself once the poll returns, so an
//    event usually reaches its handler without a thread hand-off.
// 3. Somebody polls. A worker that leaves for a kMayBlock job or enters a
//    BlockingScope first makes sure that somebody polls (an idle worker,
//    else a new one while fewer than the base are available).
// 4. When a worker is woken. A job is left for the running workers (waking
//    a sleeping thread costs about as much as a short job) until more than
//    kBacklogPerWorker jobs each wait; the poller counts as a running
//    worker only for the jobs its own poll submits. So a job submitted
//    while no worker runs (from any thread: the main loop, a test, a
//    kMayBlock job) always wakes one. Woken means: an idle worker, else the
//    blocked poller is interrupted, else a new thread while fewer than the
//    base are available. A kMayBlock job is never left waiting, and a worker
//    entering a BlockingScope hands the jobs left for it to another at once.
// 5. Available workers. Workers running a kMayBlock job or waiting in a
//    BlockingScope are not available; the pool starts threads so that
//    `base_` are available whenever work or polling needs them. So the
//    library's own waits never run the pool out of workers.
// 6. The watchdog ticks (every kTick) only while it may be needed: a
//    worker runs a short job, jobs wait, or nobody polls; the first tick
//    that finds none of these disarms its timer, and an idle process
//    sleeps. At a tick: jobs that waited a whole tick while none was taken
//    wake a worker; a reactor nobody polled for a whole tick gets a
//    poller; either lasting kStallTicks ticks while fewer than the base of
//    workers compute (a worker whose thread used next to no CPU over those
//    ticks, and is not waiting for a processor either, is stuck, not
//    busy) adds a thread, up to kMaxThreads. On a machine that other work
//    keeps busy, computing workers get little CPU but stay ready to run:
//    the pool does not grow for them.
// 7. The watchdog only rescues work left behind a worker that blocks
//    outside the library (a slow system call, user code on its own
//    primitives). Everything the library does itself works without it:
//    DISPATCH_WATCHDOG=0 in the environment switches it off (tests run the
//    library that way too).
#pragma once

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/UniqueFd.h"
#include "dispatch/RingQueue.h"
#include "dispatch/Task.h"

namespace dispatch {

class Reactor;
class SerialQueue;

class WorkerPool {
 public:
  enum class JobKind { kShort, kMayBlock };

  // The shared pool, created on first use and never destroyed (its threads
  // may still run while the process exits).
  static WorkerPool& shared();

  // Queues job to run on some worker thread.
  void submit(Task job, JobKind kind = JobKind::kShort);
  // Queues a turn of queue's tasks (QueueRunner::drain); the most frequent
  // job, so it is kept without an allocation.
  void submitDrain(std::shared_ptr<SerialQueue> queue);

  // Number of worker threads alive now (for tests and diagnostics).
  int threadCount();

  // Makes the workers poll reactor from now on; called once, by the
  // reactor itself.
  void startPolling(Reactor* reactor);

  // Marks the calling thread as blocked for its lifetime, when it is a
  // worker running a short job: the jobs left for that worker go to another
  // one at once, and somebody else polls. Elsewhere it does nothing.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    bool active_;
  };

 private:
  // Either a function, or a turn of a queue's tasks.
  struct Job {
    Task run;
    std::shared_ptr<SerialQueue> drain;
    JobKind kind = JobKind::kShort;
  };

  // What the watchdog knows of one worker thread.
  struct Worker {
    clockid_t cpuClock;     // The thread's CPU-time clock.
    pid_t tid = 0;          // The thread's id, for its scheduling state.
    bool running = false;   // Counted in running_.
    int64_t cpuAtMark = 0;  // Nanoseconds, at the window's start.
  };

  // The calling thread's record while it is a worker.
  static thread_local Worker* currentWorker_;

  WorkerPool();
  void workerLoop();
  void watchdogLoop();
  void spawnWorkerLocked();
  void pushLocked(Job job);
  void setRunningLocked(Worker& worker, bool running);
  // Makes one more thread take jobs: an idle one, else the poller, else a
  // new one.
  void wakeWorkerLocked();
  // Makes a worker come and poll when nobody does: an idle one, else a new
  // one while the pool is below its base.
  void ensurePollerLocked();
  // Polls the reactor on the calling worker (the lock is released around
  // the poll).
  void pollLocked(std::unique_lock<std::mutex>& lock, bool block);
  // Threads that neither run a kMayBlock job nor wait in a BlockingScope.
  int availableLocked() const { return threads_ - blocking_ - waiting_; }
  // True when the FIFO holds more than the running workers will take soon.
  bool needsWakeLocked() const;

  // The watchdog's timer: armed (ticking) while needsWatchLocked() holds.
  bool needsWatchLocked() const;
  void watchLocked();  // Arms the timer if the watch is needed now.
  void tickLocked();
  // Records every worker's CPU time: a stall window starts.
  void markWorkersLocked();
  // Workers running a short job that used the CPU since the mark.
  int computingLocked();

  std::mutex mutex_;
  std::condition_variable workCv_;
  RingQueue<Job> jobs_;
  const int base_;
  int threads_ = 0;
  int idle_ = 0;
  int blocking_ = 0;  // Workers running a kMayBlock job.
  int waiting_ = 0;   // Workers inside a BlockingScope.
  int running_ = 0;   // See invariant 1.
  std::vector<Worker*> workers_;
  Reactor* reactor_ = nullptr;
  bool polling_ = false;        // A worker polls the reactor now.
  bool pollerBlocked_ = false;  // ... and may block in it.
  int jobsSincePoll_ = 0;

  // The watchdog. Its counters compare one tick with the next (no clock is
  // read on the way of a job): jobs taken from the FIFO, polls.
  base::UniqueFd watchdogTimer_;  // A timerfd; none when switched off.
  bool watchdogArmed_ = false;
  uint64_t taken_ = 0;
  uint64_t polls_ = 0;
  uint64_t seenTaken_ = 0;
  uint64_t seenPolls_ = 0;
  int stalledTicks_ = 0;
  int unpolledTicks_ = 0;
};

}  // namespace dispatch
