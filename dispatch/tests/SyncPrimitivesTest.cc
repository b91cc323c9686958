#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/QueueMutex.h"
#include "dispatch/Semaphore.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TaskGroup.h"
#include "dispatch/tests/TestSupport.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using testing::kPatience;

TEST(SemaphoreTest, CountsSignalsAndTimesOutWhenEmpty) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.waitFor(milliseconds(0)));
  sem.wait();
  EXPECT_FALSE(sem.waitFor(milliseconds(10)));
  sem.signal();
  sem.signal();
  EXPECT_TRUE(sem.waitFor(milliseconds(0)));
  EXPECT_TRUE(sem.waitFor(milliseconds(0)));
  EXPECT_FALSE(sem.waitFor(milliseconds(0)));
}

// A negative start: that many signals must come before a wait returns.
TEST(SemaphoreTest, NegativeStartNeedsThatManySignalsFirst) {
  Semaphore sem(-2);
  for (int signals = 0; signals < 2; ++signals) {
    EXPECT_FALSE(sem.waitFor(milliseconds(5))) << signals;
    sem.signal();
  }
  EXPECT_FALSE(sem.waitFor(milliseconds(5)));
  sem.signal();
  EXPECT_TRUE(sem.waitFor(milliseconds(0)));
  // And across threads: the waiter returns after the third signal.
  Semaphore late(-2);
  std::atomic<int> sent{0};
  std::thread signaller([&] {
    for (int i = 0; i < 3; ++i) {
      ++sent;
      late.signal();
    }
  });
  late.wait();
  EXPECT_EQ(sent.load(), 3);
  signaller.join();
}

TEST(SemaphoreTest, BoundsWorkInFlightAcrossThreads) {
  constexpr int kLimit = 3;
  Semaphore slots(kLimit);
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        slots.wait();
        int now = ++inFlight;
        int seen = maxInFlight.load();
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inFlight;
        slots.signal();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(maxInFlight.load(), kLimit);
  EXPECT_GE(maxInFlight.load(), 1);
}

TEST(TaskGroupTest, WaitReturnsAfterEveryTaskOnEveryQueue) {
  TaskGroup group;
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < 8; ++i) queues.push_back(SerialQueue::create("g"));
  for (int n = 0; n < 100; ++n) {
    for (auto& q : queues) group.async(q, [&] { ++ran; });
  }
  group.wait();
  EXPECT_EQ(ran.load(), 800);
}

TEST(TaskGroupTest, NotifyRunsOnceAfterTheLastTask) {
  TaskGroup group;
  auto work = SerialQueue::create("work");
  auto done = SerialQueue::create("done");
  Semaphore gate(0);
  Semaphore notified(0);
  int ran = 0;  // Written on "work", read on "done" after the group ended.
  int seenByNotify = -1;
  group.async(work, [&] { gate.wait(); });
  for (int i = 0; i < 10; ++i) group.async(work, [&] { ++ran; });
  group.notify(done, [&] {
    seenByNotify = ran;
    notified.signal();
  });
  EXPECT_FALSE(group.waitFor(milliseconds(10)));
  gate.signal();
  ASSERT_TRUE(notified.waitFor(kPatience));
  done->sync([&] { EXPECT_EQ(seenByNotify, 10); });
  // An empty group notifies at once, and earlier notifications are spent.
  group.notify(done, [&] { notified.signal(); });
  ASSERT_TRUE(notified.waitFor(kPatience));
  EXPECT_FALSE(notified.waitFor(milliseconds(10)));
}

TEST(TaskGroupTest, ManualEnterAndLeave) {
  TaskGroup group;
  group.enter();
  group.enter();
  EXPECT_FALSE(group.waitFor(milliseconds(0)));
  group.leave();
  EXPECT_FALSE(group.waitFor(milliseconds(0)));
  std::thread leaver([&] { group.leave(); });
  EXPECT_TRUE(group.waitFor(kPatience));
  leaver.join();
}

// The queue's lock under contention: threads that find it held sleep and
// are woken, none enters while another is inside (the unguarded counter
// would lose increments, and ThreadSanitizer would see the race), and
// try_lock fails exactly while it is held.
TEST(QueueMutexTest, ExcludesAndWakesContendingThreads) {
  QueueMutex mutex;
  long counter = 0;
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        if (++inside != 1) overlapped = true;
        ++counter;
        // Now and then the holder lingers, so that others go to sleep on
        // the lock and must be woken by its release.
        if ((i + t) % 4096 == 0) std::this_thread::sleep_for(milliseconds(1));
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_FALSE(overlapped);

  ASSERT_TRUE(mutex.try_lock());
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
  other.join();
  mutex.unlock();
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace dispatch
