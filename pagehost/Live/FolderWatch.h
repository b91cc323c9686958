// FolderWatch: tells when anything changes in a folder tree: a file
// written, made, removed, renamed or touched, in the folder or in any folder
// below it, folders made later included. Used by LivePreview to reload
// the pages a browser shows.
//
// One notice per burst: editors save in several steps (a temporary file, a
// rename, a change of mode), so a notice comes once no event has followed
// the last one for the settle time (about 100 ms).
//
// Nothing polls: the kernel's inotify descriptor is watched by a
// ReadinessSource and the settle time is a one-shot Timer, both on the
// queue given at creation. An idle watch wakes nobody.
//
// Bounded work per turn, so that a burst of file events never holds up
// the other work of the queue (the server's connections): one readiness
// event reads at most kReadsPerEvent pieces of events (the source comes
// back for the rest), and folders to be watched (a new folder's tree, or
// the whole tree again after the kernel's queue of events overflowed and
// events were lost) are walked kFoldersPerTurn at a time, each turn a task
// of its own at the back of the queue. After an overflow the tree is
// walked once, from its root.
//
// The system limits the watches of a user (fs.inotify.max_user_watches)
// and its inotify instances. When a folder cannot be watched for either
// reason, a warning is logged (as the HTTP classes log, one line on
// standard error), every watch is dropped and no notice comes until the
// next watch(); a folder that cannot be read for other reasons (no
// permission, removed meanwhile) is left out silently.
//
// Threads: every call, and the handler, on the queue given at creation.
// Ownership: the creator owns the watch; cancel() before letting it go, so
// that its source and timer are released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/UniqueFd.h"
#include "dispatch/ReadinessSource.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"

class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSettleTime{100};
  static constexpr int kReadsPerEvent = 4;
  static constexpr size_t kFoldersPerTurn = 32;

  // A watch that watches nothing yet. onChange runs on queue once per
  // burst of changes, settle after its last event.
  static std::shared_ptr<FolderWatch> create(
      std::shared_ptr<dispatch::SerialQueue> queue,
      std::function<void()> onChange, Clock::duration settle = kSettleTime);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches folder and every folder below it instead of what was watched
  // before; a notice still settling for the old folder is dropped. True
  // when the whole tree is watched; false after the warning above, or
  // when folder itself cannot be watched.
  // Requires: on the queue.
  bool watch(const std::string& folder);
  // Stops watching; no notice comes after it. Requires: on the queue.
  void cancel();

  // Folders watched now, and whether folders still wait to be walked
  // (for tests).
  size_t watchedFolders() const { return folders_.size(); }
  bool walking() const { return !unwalked_.empty(); }

 private:
  FolderWatch(std::shared_ptr<dispatch::SerialQueue> queue,
              std::function<void()> onChange, Clock::duration settle);
  enum class Added { kWatched, kSkipped, kOutOfWatches };
  // Watches folder and the folders below it, leaving out those that cannot
  // be read; kOutOfWatches (after the warning) at the system's limit.
  Added addTree(const std::string& folder);
  Added addFolder(const std::string& folder);
  // Walks folder and the folders below it in later turns.
  void walkLater(std::string folder);
  void queueWalk();
  void walkSome();
  void readEvents();
  void changed();
  void settled();
  void outOfWatches(const std::string& folder, int error);
  void stopWatching();

  const std::shared_ptr<dispatch::SerialQueue> queue_;
  const std::function<void()> onChange_;
  const Clock::duration settle_;
  // The inotify descriptor, shared with the cancellation handler of the
  // source that watches it, which closes it.
  std::shared_ptr<base::UniqueFd> inotify_;
  std::shared_ptr<dispatch::ReadinessSource> source_;
  std::shared_ptr<dispatch::Timer> settleTimer_;
  Clock::time_point lastEvent_{};
  // Watch descriptor to the folder's path.
  std::unordered_map<int, std::string> folders_;
  std::string root_;  // The folder watch() was given.
  // Folders to watch and list in the next turns, and whether a turn waits
  // on the queue.
  std::vector<std::string> unwalked_;
  bool walkQueued_ = false;
};
