#include "dispatch/SerialQueue.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "dispatch/QueueRunner.h"
#include "dispatch/SerialQueueState.h"
#include "dispatch/WorkerPool.h"

namespace dispatch {
namespace {

// The queues the calling thread runs, innermost first: a task of queue A
// that calls B.sync(...) runs B's task with B on top and A below it.
struct Frame {
  SerialQueue* queue;
  Frame* prev;
};
thread_local Frame* tlsTop = nullptr;

class FrameScope {
 public:
  explicit FrameScope(SerialQueue* queue) : frame_{queue, tlsTop} {
    tlsTop = &frame_;
  }
  ~FrameScope() { tlsTop = frame_.prev; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

[[maybe_unused]] bool isOnThisThread(const SerialQueue* queue) {
  for (Frame* f = tlsTop; f != nullptr; f = f->prev) {
    if (f->queue == queue) return true;
  }
  return false;
}

}  // namespace

void runTaskOn(SerialQueue* queue, Task& task) {
  FrameScope frame(queue);
  task();
  task = nullptr;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_unique<State>()) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::async(Task task) {
  bool wasIdle;
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back_empty().task = std::move(task);
    wasIdle = state_->run == RunState::kIdle;
    if (wasIdle) state_->run = RunState::kScheduled;
  }
  if (wasIdle) QueueRunner::schedule(*this);
}

void SerialQueue::asyncOrRunHere(Task&& task) {
  if (!takeTurnIfIdle()) {
    async(std::move(task));
    return;
  }
  runTaskOn(this, task);
  QueueRunner::finishTurn(*this);
}

bool SerialQueue::takeTurnIfIdle() {
  std::lock_guard lock(state_->mutex);
  // Idle means no earlier task is still to run, so none is overtaken.
  if (state_->mainThreadBound || state_->run != RunState::kIdle) return false;
  state_->run = RunState::kRunning;
  return true;
}

void SerialQueue::sync(const std::function<void()>& task) {
  assert(!isOnThisThread(this) && "sync onto a queue this thread runs on");
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.run == RunState::kIdle) {
      s.run = RunState::kRunning;
    } else {
      SyncWaiter waiter;
      s.items.push_back(QueueItem{Task(), &waiter});
      // A queue that waits for a worker is run right here instead, up to
      // our place in line, so that sync never needs a free worker.
      if (s.run == RunState::kScheduled && QueueRunner::canRunHere(*this)) {
        s.run = RunState::kRunning;
        QueueRunner::runUntilWaiter(*this, lock);
      }
      if (!waiter.granted) {
        // Lock order: queue, then pool.
        WorkerPool::BlockingScope blocking;
        waiter.cv.wait(lock, [&] { return waiter.granted; });
      }
    }
  }
  {
    FrameScope frame(this);
    task();
  }
  QueueRunner::finishTurn(*this);
}

bool SerialQueue::isCurrent() const {
  return tlsTop != nullptr && tlsTop->queue == this;
}

void SerialQueue::setSpecific(const void* key, void* value) {
  std::lock_guard lock(state_->specificsMutex);
  auto& specifics = state_->specifics;
  for (auto it = specifics.begin(); it != specifics.end(); ++it) {
    if (it->first != key) continue;
    if (value == nullptr) {
      specifics.erase(it);
    } else {
      it->second = value;
    }
    return;
  }
  if (value != nullptr) specifics.emplace_back(key, value);
}

void* SerialQueue::getSpecific(const void* key) {
  SerialQueue* queue = current();
  if (queue == nullptr) return nullptr;
  std::lock_guard lock(queue->state_->specificsMutex);
  for (const auto& [k, v] : queue->state_->specifics) {
    if (k == key) return v;
  }
  return nullptr;
}

SerialQueue* SerialQueue::current() {
  return tlsTop != nullptr ? tlsTop->queue : nullptr;
}

}  // namespace dispatch
