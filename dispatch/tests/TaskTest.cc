// Task and RingQueue, the two containers under every queue: callables of
// every size and kind run once and release what they hold, and a ring that
// wraps and grows keeps its order.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/RingQueue.h"
#include "dispatch/Task.h"
#include "gtest/gtest.h"

namespace dispatch {
namespace {

TEST(TaskTest, RunsAndReleasesItsCallableWhateverItsSize) {
  auto held = std::make_shared<int>(0);
  std::array<char, Task::kInlineSize * 2> large{};
  std::vector<Task> tasks;
  tasks.emplace_back([held] { ++*held; });                       // Inline.
  tasks.emplace_back([held, large] { *held += 1 + large[0]; });  // On the heap.
  tasks.emplace_back([owned = std::make_unique<int>(1), held] {
    *held += *owned;  // Move-only.
  });
  EXPECT_EQ(held.use_count(), 4);

  // Moving keeps one callable; the moved-from task is empty.
  std::vector<Task> moved;
  for (Task& task : tasks) {
    moved.push_back(std::move(task));
    EXPECT_FALSE(task);
  }
  for (Task& task : moved) task();
  EXPECT_EQ(*held, 3);
  moved.clear();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(TaskTest, EmptyCallablesMakeEmptyTasks) {
  EXPECT_FALSE(Task());
  EXPECT_FALSE(Task(nullptr));
  EXPECT_FALSE(Task(std::function<void()>()));
  void (*none)() = nullptr;
  EXPECT_FALSE(Task(none));
  EXPECT_TRUE(Task([] {}));
}

TEST(TaskTest, RingKeepsOrderAcrossWrapsAndGrowth) {
  RingQueue<std::unique_ptr<std::string>> ring;
  int next = 0;
  int expected = 0;
  // Rounds of pushes and pops of uneven sizes wrap the ring at every
  // capacity it passes through, up to a burst that grows it past its kept
  // size and then empties it.
  for (int round : {3, 5, 9, 2, 17, 40, 1, 200, 3000, 7}) {
    for (int i = 0; i < round; ++i) {
      ring.push_back(std::make_unique<std::string>(std::to_string(next++)));
    }
    while (ring.size() > static_cast<size_t>(round / 3)) {
      EXPECT_EQ(*ring.front(), std::to_string(expected++));
      ring.pop_front();
    }
  }
  while (!ring.empty()) {
    EXPECT_EQ(*ring.front(), std::to_string(expected++));
    ring.pop_front();
  }
  EXPECT_EQ(expected, next);
}

}  // namespace
}  // namespace dispatch
