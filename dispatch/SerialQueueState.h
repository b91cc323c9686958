// SerialQueue::State: what a serial queue keeps behind its interface, shared
// by SerialQueue.cc (submitting, sync) and QueueRunner.cc (running the
// tasks). Internal to the dispatch library.
//
// A queue's turn belongs to one thread at a time: a worker or the main
// loop draining it, or a sync caller. RunState says who may take it next.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/QueueMutex.h"
#include "dispatch/RingQueue.h"
#include "dispatch/SerialQueue.h"

namespace dispatch {

enum class RunState {
  kIdle,       // No task waits; nobody runs the queue.
  kScheduled,  // Tasks wait; the pool (or main loop) will run the queue.
  kRunning,    // One thread owns the queue's turn: a worker, the main loop
               // or a sync caller.
};

// A sync caller parked in the queue's FIFO. Whoever reaches it hands the
// queue's turn over to the caller's thread.
struct SyncWaiter {
  std::condition_variable_any cv;
  bool granted = false;

  // Requires: the queue's mutex is held.
  void grant() {
    granted = true;
    cv.notify_one();
  }
};

// One entry of a queue's FIFO: a task, or a parked sync caller.
struct QueueItem {
  Task task;
  SyncWaiter* waiter = nullptr;  // Set for a sync caller, with no task.
};

struct SerialQueue::State {
  QueueMutex mutex;
  RingQueue<QueueItem> items;
  RunState run = RunState::kIdle;

  // Main queue only: its turn is taken by runMainLoop() on the main thread.
  bool mainThreadBound = false;
  std::condition_variable_any mainLoopCv;
  bool loopRunning = false;
  bool stopRequested = false;

  // Separate from `mutex` so that lookups never wait behind submissions.
  std::mutex specificsMutex;
  std::vector<std::pair<const void*, void*>> specifics;
};

// Runs task on the calling thread as part of queue (queue is the current
// queue while it runs), then destroys it: captures that release the last
// reference to an object whose destructor checks "am I on my queue?" must
// still see the queue. Defined in SerialQueue.cc, beside the record of the
// queues each thread runs.
void runTaskOn(SerialQueue* queue, Task& task);

}  // namespace dispatch
