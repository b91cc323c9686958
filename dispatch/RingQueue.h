// RingQueue: a FIFO kept in one ring of slots that grows by doubling, so
// that a queue pushed and popped one item at a time (the usual life of a
// task queue) allocates nothing once warm. A ring that empties after a
// burst far beyond the usual lets its large buffer go. Internal to the
// dispatch library; not thread-safe (its owners hold their own locks).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace dispatch {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // Requires: not empty.
  T& front() { return slots_[head_]; }

  void push_back(T&& item) { push_back_empty() = std::move(item); }

  // Appends an empty item (as T() makes) and returns it, for the caller to
  // fill in place: an item that is costly to move is moved once, into its
  // slot.
  T& push_back_empty() {
    if (count_ == slots_.size()) grow();
    T& slot = slots_[(head_ + count_) & mask()];
    ++count_;
    return slot;
  }

  // Requires: not empty. What the front slot still holds is released here
  // (slots not in use hold what T() makes).
  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) & mask();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptCapacity) slots_ = std::vector<T>();
    }
  }

 private:
  static constexpr size_t kFirstCapacity = 8;
  // A queue that many sources feed (a server's connection queue, the
  // pool's jobs) fills to a few hundred items and empties with every round
  // of events; letting the buffer go at each empty made every round
  // allocate and clear it again. Beyond this the memory goes back.
  static constexpr size_t kKeptCapacity = 1024;

  size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<T> larger(std::max(kFirstCapacity, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) {
      larger[i] = std::move(slots_[(head_ + i) & mask()]);
    }
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;  // Its size is 0 or a power of two.
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace dispatch
