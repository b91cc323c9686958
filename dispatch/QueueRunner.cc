#include "dispatch/QueueRunner.h"

#include <sys/types.h>
#include <unistd.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <utility>

#include "dispatch/SerialQueueState.h"
#include "dispatch/WorkerPool.h"

namespace dispatch {
namespace {

// How many tasks one queue runs per turn on a worker before it goes to the
// back of the pool's line, so that a busy queue cannot starve the others.
constexpr int kBatch = 16;

bool isMainThread() { return gettid() == getpid(); }

}  // namespace

std::shared_ptr<SerialQueue> QueueRunner::createMainQueue(std::string label) {
  std::shared_ptr<SerialQueue> queue(new SerialQueue(std::move(label)));
  queue->state_->mainThreadBound = true;
  return queue;
}

bool QueueRunner::canRunHere(SerialQueue& queue) {
  return !queue.state_->mainThreadBound || isMainThread();
}

void QueueRunner::schedule(SerialQueue& queue) {
  SerialQueue::State& s = *queue.state_;
  if (s.mainThreadBound) {
    // The state change was made under s.mutex, so the loop cannot miss it.
    s.mainLoopCv.notify_all();
    return;
  }
  WorkerPool::shared().submitDrain(queue.shared_from_this());
}

void QueueRunner::drain(SerialQueue& queue) {
  SerialQueue::State& s = *queue.state_;
  std::unique_lock lock(s.mutex);
  // A sync caller may have taken the turn since this run was scheduled.
  if (s.run != RunState::kScheduled) return;
  s.run = RunState::kRunning;
  for (int n = 0; n < kBatch; ++n) {
    if (s.items.empty()) {
      s.run = RunState::kIdle;
      return;
    }
    if (s.mainThreadBound && s.stopRequested) break;
    QueueItem item = std::move(s.items.front());
    s.items.pop_front();
    if (item.waiter != nullptr) {
      item.waiter->grant();  // The turn now belongs to the sync caller.
      return;
    }
    lock.unlock();
    runTaskOn(&queue, item.task);
    lock.lock();
  }
  // The lock is held already: hand the turn on without taking it again.
  finishTurnLocked(queue, lock);
}

void QueueRunner::runUntilWaiter(SerialQueue& queue,
                                 std::unique_lock<QueueMutex>& lock) {
  SerialQueue::State& s = *queue.state_;
  for (;;) {
    // Our own waiter is in the FIFO, so it is never empty here.
    QueueItem item = std::move(s.items.front());
    s.items.pop_front();
    if (item.waiter != nullptr) {
      item.waiter->grant();  // Ours, or another caller's who is ahead of us.
      return;
    }
    lock.unlock();
    runTaskOn(&queue, item.task);
    lock.lock();
  }
}

void QueueRunner::finishTurn(SerialQueue& queue) {
  std::unique_lock lock(queue.state_->mutex);
  finishTurnLocked(queue, lock);
}

void QueueRunner::finishTurnLocked(SerialQueue& queue,
                                   std::unique_lock<QueueMutex>& lock) {
  SerialQueue::State& s = *queue.state_;
  if (s.items.empty()) {
    s.run = RunState::kIdle;
    return;
  }
  if (s.items.front().waiter != nullptr) {
    // Hand the turn straight to the waiting sync caller.
    SyncWaiter* waiter = s.items.front().waiter;
    s.items.pop_front();
    waiter->grant();
    return;
  }
  s.run = RunState::kScheduled;
  lock.unlock();
  schedule(queue);
}

void QueueRunner::runMainLoop(SerialQueue& queue) {
  SerialQueue::State& s = *queue.state_;
  std::unique_lock lock(s.mutex);
  assert(!s.loopRunning && "runMainLoop() is not reentrant");
  s.loopRunning = true;
  for (;;) {
    s.mainLoopCv.wait(
        lock, [&] { return s.stopRequested || s.run == RunState::kScheduled; });
    if (s.stopRequested) break;
    lock.unlock();
    drain(queue);
    lock.lock();
  }
  s.stopRequested = false;
  s.loopRunning = false;
}

void QueueRunner::stopMainLoop(SerialQueue& queue) {
  SerialQueue::State& s = *queue.state_;
  std::lock_guard lock(s.mutex);
  s.stopRequested = true;
  s.mainLoopCv.notify_all();
}

}  // namespace dispatch
