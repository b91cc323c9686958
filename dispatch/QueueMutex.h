// QueueMutex: the lock of a serial queue's state. Internal to the dispatch
// library.
//
// A queue's lock is taken for a few instructions at a time (a push, a pop,
// a change of run state), several times for every task, and is almost
// never contended. Taking and releasing it uncontended is one atomic
// operation each way; a thread that finds it held sleeps in the kernel
// until the holder lets go (a futex through std::atomic's wait), so a
// holder that is descheduled costs waiters no spinning.
//
// Usable with std::unique_lock, std::lock_guard and
// std::condition_variable_any.
#pragma once

#include <atomic>
#include <cstdint>

namespace dispatch {

class QueueMutex {
 public:
  QueueMutex() = default;
  QueueMutex(const QueueMutex&) = delete;
  QueueMutex& operator=(const QueueMutex&) = delete;

  void lock() {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lockContended(seen);
  }

  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(
        seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    // Somebody may sleep on the lock only when it was marked contended.
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      state_.notify_one();
    }
  }

 private:
  // kContended: held, and a thread may be waiting for it. A thread that
  // takes the lock after waiting keeps it marked contended (it cannot tell
  // whether others still wait), which costs at most one needless wake-up.
  enum : uint32_t { kFree = 0, kLocked = 1, kContended = 2 };

  void lockContended(uint32_t seen) {
    if (seen != kContended) {
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace dispatch
