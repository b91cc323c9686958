#include "resbundle/KXPack/CancelWatch.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The live watches. The lock is held while callbacks run, so a watch being
// destroyed waits for its callback to return.
struct Watches {
  std::mutex mutex;
  std::vector<CancelWatch*> live;
};

Watches& watches() {
  // Never destroyed: a flag may be raised while the process exits.
  static Watches* all = new Watches();
  return *all;
}

}  // namespace

CancelWatch::CancelWatch(std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)) {
  std::lock_guard lock(watches().mutex);
  watches().live.push_back(this);
}

CancelWatch::~CancelWatch() {
  std::lock_guard lock(watches().mutex);
  std::erase(watches().live, this);
}

void CancelWatch::notifyAll() {
  std::lock_guard lock(watches().mutex);
  for (CancelWatch* watch : watches().live) watch->onCancel_();
}
