#include "dispatch/WorkerPool.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/FileIO.h"
#include "base/RetryOnEintr.h"
#include "dispatch/DetachedThread.h"
#include "dispatch/QueueRunner.h"
#include "dispatch/Reactor.h"

namespace dispatch {
namespace {

// The watchdog's period. A job left for a running worker waits at most
// about this long when that worker blocks outside the library.
constexpr auto kTick = std::chrono::milliseconds(10);
// Work that waited this many ticks while too few workers computed makes the
// pool grow: long enough that a burst of short tasks never does, short
// enough that a worker blocked on another queue's progress is soon
// relieved.
constexpr int kStallTicks = 5;
// A worker whose thread used less CPU than this over a stall window
// (kStallTicks ticks), and is not ready to run at its end, is waiting for
// something (stuck), not computing. A twentieth of the window: a computing
// thread gets more on a machine loaded several times over, a blocked one
// next to nothing; a computing thread that the machine starves (heavier
// load, a low priority) is still ready to run.
constexpr int64_t kComputingNanos =
    std::chrono::nanoseconds(kTick).count() * kStallTicks / 20;
// Jobs waiting per running worker before another worker is woken: a
// wake-up pays for itself only when a batch of work waits (a poll brings
// up to 64 events).
constexpr size_t kBacklogPerWorker = 64;
// A worker that never runs out of jobs polls the reactor (without
// blocking) before every this many jobs. Long enough that the events of
// one poll are handled in a batch (replies leave together, and a peer
// that is woken by the first finds the others when it looks), short
// enough that no event waits long.
constexpr int kPollEvery = 256;
// Extra threads (beyond the base) end after this long without work.
constexpr auto kRetireAfter = std::chrono::seconds(10);
// A hard bound, so that a program that blocks every worker forever cannot
// make the pool exhaust the process.
constexpr int kMaxThreads = 256;

// Set while the calling thread is the poller inside Reactor::poll: the jobs
// it submits are left for it.
thread_local bool tlsPolling = false;

bool watchdogWanted() {
  const char* setting = std::getenv("DISPATCH_WATCHDOG");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

int64_t cpuNanos(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Whether the thread tid of this process is ready to run: running, or
// waiting for a processor. A thread that waits for anything else (a lock,
// a read, a sleep) is not. Read from its state in /proc ("R"), which
// follows the last ')' of "tid (name) R ...".
bool readyToRun(pid_t tid) {
  const std::optional<std::string> stat =
      base::readWholeFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return false;
  const size_t end = stat->rfind(')');
  return end != std::string::npos && stat->compare(end, 3, ") R") == 0;
}

// Arms timer to expire every period, or disarms it for a zero period.
void setTimer(int timer, std::chrono::nanoseconds period) {
  const timespec every{static_cast<time_t>(period.count() / 1'000'000'000),
                       static_cast<long>(period.count() % 1'000'000'000)};
  const itimerspec setting{every, every};
  ::timerfd_settime(timer, 0, &setting, nullptr);
}

}  // namespace

thread_local WorkerPool::Worker* WorkerPool::currentWorker_ = nullptr;

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still use it during exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

WorkerPool::WorkerPool()
    : base_(
          std::max(2, static_cast<int>(std::thread::hardware_concurrency()))) {
  if (!watchdogWanted()) return;
  watchdogTimer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  // Without its watchdog the pool still works (invariant 7).
  if (watchdogTimer_ && !startDetachedThread([this] { watchdogLoop(); })) {
    watchdogTimer_.reset();
  }
}

int WorkerPool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::startPolling(Reactor* reactor) {
  std::lock_guard lock(mutex_);
  reactor_ = reactor;
  // Somebody must be there to poll.
  ensurePollerLocked();
}

void WorkerPool::submit(Task job, JobKind kind) {
  std::lock_guard lock(mutex_);
  pushLocked(Job{std::move(job), nullptr, kind});
}

void WorkerPool::submitDrain(std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(mutex_);
  pushLocked(Job{nullptr, std::move(queue), JobKind::kShort});
}

bool WorkerPool::needsWakeLocked() const {
  // The poller takes the jobs of its own poll, and one that only looks
  // between jobs is back for the FIFO at once; a poller blocked in
  // epoll_wait takes nothing until something wakes it.
  const bool pollerTakes = tlsPolling || (polling_ && !pollerBlocked_);
  const size_t runners = static_cast<size_t>(running_) + (pollerTakes ? 1 : 0);
  return jobs_.size() > runners * kBacklogPerWorker;
}

void WorkerPool::pushLocked(Job job) {
  const bool mayBlock = job.kind == JobKind::kMayBlock;
  jobs_.push_back(std::move(job));
  // A job that may block never waits behind a running one.
  if (mayBlock || needsWakeLocked()) wakeWorkerLocked();
  watchLocked();
}

void WorkerPool::wakeWorkerLocked() {
  if (idle_ > 0) {
    workCv_.notify_one();
  } else if (pollerBlocked_) {
    // Returns to the loop and finds the job.
    reactor_->interrupt();
    pollerBlocked_ = false;
  } else if (availableLocked() < base_) {
    spawnWorkerLocked();
  }
  // Otherwise every worker is busy; the watchdog grows the pool if they
  // are stuck.
}

void WorkerPool::ensurePollerLocked() {
  if (reactor_ == nullptr || polling_) return;
  if (idle_ > 0) {
    workCv_.notify_one();
  } else if (availableLocked() < base_) {
    spawnWorkerLocked();
  }
}

void WorkerPool::spawnWorkerLocked() {
  if (threads_ >= kMaxThreads) return;
  // A refused thread is tried again at the next submission or stall.
  if (startDetachedThread([this] { workerLoop(); })) ++threads_;
}

void WorkerPool::setRunningLocked(Worker& worker, bool running) {
  worker.running = running;
  running_ += running ? 1 : -1;
}

WorkerPool::BlockingScope::BlockingScope()
    : active_(currentWorker_ != nullptr && currentWorker_->running) {
  if (!active_) return;
  WorkerPool& pool = shared();
  std::lock_guard lock(pool.mutex_);
  pool.setRunningLocked(*currentWorker_, false);
  ++pool.waiting_;
  // The jobs left for this worker go to another one now.
  if (!pool.jobs_.empty() && pool.needsWakeLocked()) pool.wakeWorkerLocked();
  // Events must not wait for this worker either.
  pool.ensurePollerLocked();
  pool.watchLocked();
}

WorkerPool::BlockingScope::~BlockingScope() {
  if (!active_) return;
  WorkerPool& pool = shared();
  std::lock_guard lock(pool.mutex_);
  --pool.waiting_;
  pool.setRunningLocked(*currentWorker_, true);
  pool.watchLocked();
}

void WorkerPool::pollLocked(std::unique_lock<std::mutex>& lock, bool block) {
  polling_ = true;
  pollerBlocked_ = block;
  jobsSincePoll_ = 0;
  lock.unlock();
  tlsPolling = true;
  reactor_->poll(block);
  tlsPolling = false;
  lock.lock();
  polling_ = false;
  pollerBlocked_ = false;
  ++polls_;
}

void WorkerPool::workerLoop() {
  Worker self{};
  pthread_getcpuclockid(pthread_self(), &self.cpuClock);
  self.tid = ::gettid();
  currentWorker_ = &self;
  std::unique_lock lock(mutex_);
  workers_.push_back(&self);
  for (;;) {
    if (!jobs_.empty()) {
      if (reactor_ != nullptr && !polling_ && ++jobsSincePoll_ > kPollEvery) {
        pollLocked(lock, false);
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++taken_;
      const bool mayBlock = job.kind == JobKind::kMayBlock;
      if (mayBlock) {
        ++blocking_;
        // Keep `base_` workers for everything else while this one is gone.
        if (availableLocked() < base_) spawnWorkerLocked();
        // The jobs behind it and the events cannot count on this worker.
        if (!jobs_.empty() && needsWakeLocked()) wakeWorkerLocked();
        ensurePollerLocked();
      } else {
        setRunningLocked(self, true);
      }
      watchLocked();
      lock.unlock();
      if (job.drain) {
        QueueRunner::drain(*job.drain);
      } else {
        job.run();
      }
      // Captures and the queue reference die outside the lock.
      job = Job{};
      lock.lock();
      if (mayBlock) {
        --blocking_;
      } else {
        setRunningLocked(self, false);
      }
      continue;
    }
    if (reactor_ != nullptr && !polling_) {
      pollLocked(lock, true);
      continue;
    }
    const bool extra = availableLocked() > base_;
    ++idle_;
    if (!extra) {
      workCv_.wait(lock);
      --idle_;
      continue;
    }
    const bool timedOut =
        workCv_.wait_for(lock, kRetireAfter) == std::cv_status::timeout;
    --idle_;
    if (timedOut && jobs_.empty() && availableLocked() > base_) {
      --threads_;
      std::erase(workers_, &self);
      currentWorker_ = nullptr;
      return;
    }
  }
}

// The watchdog

bool WorkerPool::needsWatchLocked() const {
  return running_ > 0 || !jobs_.empty() || (reactor_ != nullptr && !polling_);
}

void WorkerPool::watchLocked() {
  if (watchdogArmed_ || !watchdogTimer_ || !needsWatchLocked()) return;
  watchdogArmed_ = true;
  seenTaken_ = taken_;
  seenPolls_ = polls_;
  stalledTicks_ = 0;
  unpolledTicks_ = 0;
  setTimer(watchdogTimer_.get(), kTick);
}

void WorkerPool::watchdogLoop() {
  for (;;) {
    uint64_t expirations = 0;
    if (base::retryOnEintr([&] {
          return ::read(watchdogTimer_.get(), &expirations, sizeof expirations);
        }) != sizeof expirations) {
      continue;
    }
    std::lock_guard lock(mutex_);
    // Disarmed after this expiry was due: there is nothing to watch.
    if (!watchdogArmed_) continue;
    tickLocked();
  }
}

void WorkerPool::markWorkersLocked() {
  for (Worker* worker : workers_) {
    worker->cpuAtMark = cpuNanos(worker->cpuClock);
  }
}

int WorkerPool::computingLocked() {
  int computing = 0;
  for (Worker* worker : workers_) {
    if (worker->running &&
        (cpuNanos(worker->cpuClock) - worker->cpuAtMark >= kComputingNanos ||
         readyToRun(worker->tid))) {
      ++computing;
    }
  }
  return computing;
}

void WorkerPool::tickLocked() {
  // The pool is at rest: sleep until something may stall again. Resting
  // here rather than the moment the pool comes to rest keeps the timer's
  // system calls off the way of every request of a busy server, for one
  // tick more per burst of work.
  if (!needsWatchLocked()) {
    watchdogArmed_ = false;
    setTimer(watchdogTimer_.get(), std::chrono::nanoseconds::zero());
    return;
  }
  // Nobody polled for a whole tick: the poller left to run a job that
  // blocks. Another worker takes over if one is free.
  const bool unpolled =
      reactor_ != nullptr && !polling_ && polls_ == seenPolls_;
  seenPolls_ = polls_;
  if (!unpolled) {
    unpolledTicks_ = 0;
  } else if (idle_ > 0 || availableLocked() < base_) {
    ensurePollerLocked();
    unpolledTicks_ = 0;
  } else {
    ++unpolledTicks_;
  }
  // Jobs wait, and none was taken for a whole tick: whoever they were left
  // for is blocked, or computes for long. A sleeping worker takes them if
  // there is one.
  const bool stalled = !jobs_.empty() && taken_ == seenTaken_;
  seenTaken_ = taken_;
  if (!stalled) {
    stalledTicks_ = 0;
  } else if (idle_ > 0 || pollerBlocked_) {
    wakeWorkerLocked();
    stalledTicks_ = 0;
  } else {
    ++stalledTicks_;
  }
  // Either has lasted the whole window: grow, unless enough workers
  // computed over it to keep the processors busy (another thread would
  // only share them).
  if (unpolledTicks_ >= kStallTicks || stalledTicks_ >= kStallTicks) {
    if (computingLocked() < base_) spawnWorkerLocked();
    unpolledTicks_ = 0;
    stalledTicks_ = 0;
  }
  // A new window starts at every tick that finds nothing stalled.
  if (unpolledTicks_ == 0 && stalledTicks_ == 0) markWorkersLocked();
}

}  // namespace dispatch
