/*
 * Finds a source's next stage by looking up the (stage, event) pair in a fixed table. move()
 * stores that stage and returns the one left, so the caller knows which transition took place.
 * Pairs missing from the table leave the stage unchanged.
 */
#include "dispatch/ReadinessSourceState.h"

#include <cassert>

namespace dispatch {

ReadinessSource::State::Stage ReadinessSource::State::after(Stage stage,
                                                            Event event) {
  // Every move from one stage to another: the transitions listed in
  // ReadinessSourceState.h.
  static constexpr struct {
    Stage from;
    Event event;
    Stage to;
  } kTransitions[] = {
      {Stage::kSuspended, Event::kResume, Stage::kArmed},
      {Stage::kQueuedSuspended, Event::kResume, Stage::kQueued},
      {Stage::kRunningSuspended, Event::kResume, Stage::kRunning},

      {Stage::kArmed, Event::kSuspend, Stage::kSuspended},
      {Stage::kQueued, Event::kSuspend, Stage::kQueuedSuspended},
      {Stage::kRunning, Event::kSuspend, Stage::kRunningSuspended},

      {Stage::kSuspended, Event::kCancel, Stage::kFinished},
      {Stage::kArmed, Event::kCancel, Stage::kFinished},
      {Stage::kQueued, Event::kCancel, Stage::kFinishedQueued},
      {Stage::kQueuedSuspended, Event::kCancel, Stage::kFinishedQueued},
      {Stage::kRunning, Event::kCancel, Stage::kCancelledRunning},
      {Stage::kRunningSuspended, Event::kCancel, Stage::kCancelledRunning},

      {Stage::kArmed, Event::kReported, Stage::kQueued},

      {Stage::kQueued, Event::kPickedUp, Stage::kRunning},
      {Stage::kQueuedSuspended, Event::kPickedUp, Stage::kSuspended},
      {Stage::kFinishedQueued, Event::kPickedUp, Stage::kFinished},

      {Stage::kRunning, Event::kReturned, Stage::kArmed},
      {Stage::kRunningSuspended, Event::kReturned, Stage::kSuspended},
      {Stage::kCancelledRunning, Event::kReturned, Stage::kFinished},
  };
  // A linear scan over 19 rows. Each (from, event) pair appears at most once, so the first match
  // is the only match. For example, kQueuedSuspended with kPickedUp yields kSuspended.
  for (const auto& transition : kTransitions) {
    if (transition.from == stage && transition.event == event) {
      return transition.to;
    }
  }
  // Resume, suspend and cancel may come at any time and change nothing
  // where no move applies; the reactor's own events always apply.
  assert((event == Event::kResume || event == Event::kSuspend ||
          event == Event::kCancel) &&
         "an event that cannot happen in this stage");
  // When NDEBUG is defined, the assert vanishes, and any unmatched pair, whatever its event,
  // returns the stage unchanged.
  return stage;
}

// Suppose cancel arrives in kQueued. It returns kQueued while stage becomes kFinishedQueued. A
// second cancel returns kFinishedQueued, which tells the caller the first cancel already counted.
ReadinessSource::State::Stage ReadinessSource::State::move(Event event) {
  const Stage left = stage;
  stage = after(stage, event);
  return left;
}

}  // namespace dispatch
