/*
 * Builds a timer's state: the task is moved into a shared handler, and the first deadline is the
 * given time point.
 */
#include "dispatch/TimerState.h"

#include <utility>

namespace dispatch {

Timer::State::State(std::shared_ptr<SerialQueue> queue, Duration period,
                    std::chrono::steady_clock::time_point first, Task task)
    : target(std::move(queue)),
      interval(period),
      handler(std::make_shared<Task>(std::move(task))),
      deadline(first) {}

}  // namespace dispatch
