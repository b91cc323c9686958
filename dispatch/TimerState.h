// Timer::State: what the reactor keeps for one timer: its target queue and
// period, its handler, its deadline and place in the reactor's heap, and
// whether it was cancelled or has a firing waiting. Internal to the
// dispatch library; the mutable part is guarded by the reactor's timer
// mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>

#include "dispatch/Timer.h"

namespace dispatch {

struct Timer::State {
  static constexpr size_t kNotInHeap = std::numeric_limits<size_t>::max();

  State(std::shared_ptr<SerialQueue> queue, Duration period,
        std::chrono::steady_clock::time_point first, Task task);

  bool isRepeating() const { return interval > Duration::zero(); }

  const std::shared_ptr<SerialQueue> target;
  const Duration interval;  // Zero for a one-shot timer.

  // Guarded by the reactor's timer mutex.
  std::shared_ptr<Task> handler;
  std::chrono::steady_clock::time_point deadline;
  size_t heapIndex = kNotInHeap;
  bool cancelled = false;
  bool firePending = false;  // A firing task waits on the target queue.
};

}  // namespace dispatch
