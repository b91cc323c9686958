// How the worker pool hands work out: who is woken when, what the
// watchdog does and when it rests. Every case here must also hold with the
// watchdog switched off (the suite runs once more with DISPATCH_WATCHDOG=0),
// except those of WatchdogTest, which are about what only it can rescue.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/ConcurrentQueue.h"
#include "dispatch/Reactor.h"
#include "dispatch/Semaphore.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TaskGroup.h"
#include "dispatch/Timer.h"
#include "dispatch/WorkerPool.h"
#include "dispatch/tests/TestSupport.h"
#include "dispatch/tests/ThreadStats.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using testing::kPatience;

// Keeps the reactor alive with a timer far away, so that a worker sleeps
// in epoll_wait: the state in which work from elsewhere must still wake
// somebody at once.
class WorkerPoolTest : public testing::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    farTimer_ = Timer::oneShot(std::chrono::hours(1),
                               SerialQueue::create("far"), [] {});
  }
  void TearDown() override {
    farTimer_->cancel();
    farTimer_.reset();
    LeakCheckedTest::TearDown();
  }

  // Lets the pool come to rest: the poller blocks, the others sleep.
  static void settle() { std::this_thread::sleep_for(milliseconds(20)); }

 private:
  std::shared_ptr<Timer> farTimer_;
};

// Without the watchdog, a job that nobody is woken for never runs: each
// round would wait for the patience to run out.
TEST_F(WorkerPoolTest, WorkFromOutsideThePoolRunsWhileThePollerSleeps) {
  auto queue = SerialQueue::create("target");
  for (int round = 0; round < 20; ++round) {
    settle();
    Semaphore ran(0);
    queue->async([&] { ran.signal(); });
    ASSERT_TRUE(ran.waitFor(kPatience)) << "round " << round;
  }
  // The same from a job that may block (it is not a running worker).
  settle();
  Semaphore ran(0);
  Semaphore done(0);
  ConcurrentQueue::shared().async([&] {
    queue->async([&] { ran.signal(); });
    EXPECT_TRUE(ran.waitFor(kPatience));
    done.signal();
  });
  EXPECT_TRUE(done.waitFor(kPatience));
}

// A job submits work and then waits for it in one of the library's waits:
// the work it left for its own worker goes to another at once.
TEST_F(WorkerPoolTest, LibraryWaitsHandTheirWorkOverAtOnce) {
  enum class Wait { kSemaphore, kSemaphoreFor, kGroup, kGroupFor, kSync };
  for (Wait wait : {Wait::kSemaphore, Wait::kSemaphoreFor, Wait::kGroup,
                    Wait::kGroupFor, Wait::kSync}) {
    SCOPED_TRACE(static_cast<int>(wait));
    settle();
    auto waiter = SerialQueue::create("waiter");
    auto helper = SerialQueue::create("helper");
    Semaphore done(0);
    waiter->async([&] {
      Semaphore signalled(0);
      TaskGroup group;
      switch (wait) {
        case Wait::kSemaphore:
          helper->async([&] { signalled.signal(); });
          signalled.wait();
          break;
        case Wait::kSemaphoreFor:
          helper->async([&] { signalled.signal(); });
          EXPECT_TRUE(signalled.waitFor(kPatience));
          break;
        case Wait::kGroup:
          group.async(helper, [] {});
          group.wait();
          break;
        case Wait::kGroupFor:
          group.async(helper, [] {});
          EXPECT_TRUE(group.waitFor(kPatience));
          break;
        case Wait::kSync: {
          // helper's earlier task waits for a third queue's task.
          auto third = SerialQueue::create("third");
          helper->async([&] { signalled.wait(); });
          third->async([&] { signalled.signal(); });
          helper->sync([] {});
          break;
        }
      }
      done.signal();
    });
    ASSERT_TRUE(done.waitFor(kPatience));
  }
}

// Jobs that compute keep the processors busy; the pool must not add
// threads that would only share them.
TEST_F(WorkerPoolTest, ComputationDoesNotGrowThePool) {
  const int processors =
      std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  const int before = std::max(WorkerPool::shared().threadCount(), processors);
  TaskGroup group;
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < 6 * processors; ++i) {
    queues.push_back(SerialQueue::create("compute"));
    group.async(queues.back(), [] {
      // 100 ms of this thread's own CPU time, however loaded the machine.
      timespec start{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec -
                start.tv_nsec >=
            100000000L)
          return;
      }
    });
  }
  ASSERT_TRUE(group.waitFor(kPatience));
  EXPECT_LE(WorkerPool::shared().threadCount(), before + 1);
}

// An idle process sleeps: a repeating timer costs its own firings and
// nearly nothing besides.
TEST_F(WorkerPoolTest, IdleProcessWakesOnlyForItsTimers) {
  auto queue = SerialQueue::create("ticking");
  std::atomic<int> firings{0};
  auto timer = Timer::repeating(milliseconds(100), queue, [&] { ++firings; });
  settle();
  const long before = testing::contextSwitches(/*voluntaryOnly=*/true);
  const int firedBefore = firings.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long woken = testing::contextSwitches(/*voluntaryOnly=*/true) - before;
  const int fired = firings.load() - firedBefore;
  timer->cancel();
  // About two wake-ups per firing (the poller, the watchdog's last tick)
  // and one for this thread's sleep; ThreadSanitizer's run-time has a
  // thread of its own that wakes ten times a second, and a loaded machine
  // adds a few. A watchdog ticking all along would add a hundred.
  EXPECT_LE(woken, 4 * fired + 20) << fired << " firings";
}

// A job that waits outside the library (here on a std::future, which the
// pool cannot see) after submitting work: only the watchdog can tell that
// the worker it left that work for is stuck, and hand it to another.
TEST(WatchdogTest, WorkLeftBehindAForeignWaitStillRuns) {
  for (bool withReactor : {false, true}) {
    SCOPED_TRACE(withReactor);
    std::shared_ptr<Timer> far;
    if (withReactor) {
      far = Timer::oneShot(std::chrono::hours(1), SerialQueue::create("far"),
                           [] {});
    }
    auto waiter = SerialQueue::create("waiter");
    auto helper = SerialQueue::create("helper");
    Semaphore done(0);
    waiter->async([&] {
      std::promise<void> promise;
      helper->async([&] { promise.set_value(); });
      EXPECT_EQ(promise.get_future().wait_for(kPatience),
                std::future_status::ready);
      done.signal();
    });
    EXPECT_TRUE(done.waitFor(kPatience));
    if (far) far->cancel();
  }
}

}  // namespace
}  // namespace dispatch
