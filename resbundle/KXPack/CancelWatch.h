// CancelWatch: lets a part of the pack core that waits (for a free buffer,
// for another thread's output) learn at once that the cancel flags went up,
// instead of finding out at its next check. While a watch lives, its
// callback runs each time the flags are raised, on the thread that raises
// them (KXPackFiles::setIsCanncelled), after they are up.
//
// The callback must be short and must not raise the flags, nor create or
// destroy a watch. Once the destructor has returned, the callback is not
// running and never runs again.
#pragma once

#include <functional>

class CancelWatch {
 public:
  explicit CancelWatch(std::function<void()> onCancel);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Runs the callback of every live watch; called by setIsCanncelled.
  static void notifyAll();

 private:
  std::function<void()> onCancel_;
};
