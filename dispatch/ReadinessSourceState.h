// ReadinessSource::State: what the reactor keeps for one source: its target
// queue, its handlers, its registration, and the stage of its life, one
// value with the transitions allowed between stages written down below.
// Internal to the dispatch library; guarded by the reactor's source mutex.
//
// Stages (below), and what moves a source from one to the next:
//   resume:    Suspended -> Armed, QueuedSuspended -> Queued,
//              RunningSuspended -> Running
//   suspend:   Armed -> Suspended, Queued -> QueuedSuspended,
//              Running -> RunningSuspended
//   cancel:    Suspended or Armed -> Finished, Queued or QueuedSuspended ->
//              FinishedQueued, Running or RunningSuspended ->
//              CancelledRunning
//   reported:  Armed -> Queued (epoll reported its event; the event task
//              is queued on the target queue)
//   picked up: Queued -> Running, QueuedSuspended -> Suspended,
//              FinishedQueued -> Finished (the event task starts; only from
//              Queued does the handler run, the others drop the event)
//   returned:  Running -> Armed, RunningSuspended -> Suspended,
//              CancelledRunning -> Finished (the event handler returned)
// Any other resume, suspend or cancel leaves the stage as it is; any other
// report, pick-up or return cannot happen.
#pragma once

#include <cstdint>
#include <memory>

#include "dispatch/ReadinessSource.h"

namespace dispatch {

struct ReadinessSource::State {
  enum class Stage {
    kSuspended,         // Not resumed yet, or suspended; no event pending.
    kArmed,             // Resumed and waiting: counted in epoll's interest.
    kQueued,            // An event task waits on the target queue.
    kQueuedSuspended,   // The same, suspended since: the task drops it.
    kRunning,           // The event handler runs.
    kRunningSuspended,  // The same, suspended since: not re-armed after.
    kCancelledRunning,  // Cancelled while the handler runs: finishes as it
                        // returns.
    kFinished,          // Unregistered; the cancellation handler was
                        // submitted (or has run).
    kFinishedQueued,    // The same, with an event task still waiting (it
                        // drops the event).
  };
  enum class Event {
    kResume,
    kSuspend,
    kCancel,
    kReported,
    kPickedUp,
    kReturned,
  };

  // The stage that event leads to from stage (the transitions above).
  // Requires: event can happen in stage (asserted).
  static Stage after(Stage stage, Event event);

  explicit State(std::shared_ptr<SerialQueue> queue)
      : target(std::move(queue)) {}
  const std::shared_ptr<SerialQueue> target;

  // Moves to the stage event leads to; returns the stage left.
  Stage move(Event event);

  bool isArmed() const { return stage == Stage::kArmed; }
  bool isCancelled() const {
    return stage == Stage::kCancelledRunning || isFinished();
  }
  bool isFinished() const {
    return stage == Stage::kFinished || stage == Stage::kFinishedQueued;
  }

  // The handlers are held through shared pointers so that a running
  // handler survives a concurrent reset.
  std::shared_ptr<EventHandler> handler;
  std::shared_ptr<Task> cancelHandler;
  Stage stage = Stage::kSuspended;
  uint64_t entryId = 0;  // The descriptor's registration.
};

}  // namespace dispatch
