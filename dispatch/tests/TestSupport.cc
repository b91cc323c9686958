/*
 * Polls a predicate until kPatience runs out, blocks a serial queue with its own task while given
 * steps run, counts open descriptors, and backs a fixture that records live sources, timers and
 * descriptors in SetUp and waits in TearDown for the same counts.
 */
#include "dispatch/tests/TestSupport.h"

#include <dirent.h>

#include <thread>

#include "dispatch/Reactor.h"
#include "dispatch/ReadinessSource.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Timer.h"

namespace dispatch::testing {

bool eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void whileHeld(const std::shared_ptr<SerialQueue>& queue,
               const std::function<void()>& steps) {
  // Shared with the task, which may still be inside a call of either
  // when this function returns.
  auto held = std::make_shared<Semaphore>(0);
  auto release = std::make_shared<Semaphore>(0);
  queue->async([held, release] {
    held->signal();
    release->wait();
  });
  // Steps start only once the queue's task is running and blocked on release.
  held->wait();
  steps();
  release->signal();
}

int openFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // The count includes ".", ".." and the descriptor opendir holds, but SetUp and TearDown both
  // count them, so they cancel out.
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

void LeakCheckedTest::SetUp() {
  // The reactor opens its descriptors once, on first use.
  Reactor::shared();
  fds_ = openFdCount();
  sources_ = ReadinessSource::liveCount();
  timers_ = Timer::liveCount();
}

void LeakCheckedTest::TearDown() {
  // Polled because cancellations can complete after the test body returns.
  EXPECT_TRUE(eventually([&] {
    return ReadinessSource::liveCount() == sources_ &&
           Timer::liveCount() == timers_ && openFdCount() == fds_;
  })) << "left behind: "
      << ReadinessSource::liveCount() - sources_ << " sources, "
      << Timer::liveCount() - timers_ << " timers, " << openFdCount() - fds_
      << " descriptors";
}

}  // namespace dispatch::testing
