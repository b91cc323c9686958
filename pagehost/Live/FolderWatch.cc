#include "pagehost/Live/FolderWatch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/RetryOnEintr.h"
#include "pagehost/Core/HTTPLog.h"

namespace {

// Everything that changes what a page shows: contents, names, modes.
constexpr uint32_t kChangeEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Symbolic links to folders are not followed: a link may lead out of the
// tree or round in a circle.
constexpr uint32_t kWatchMask = kChangeEvents | IN_ONLYDIR | IN_DONT_FOLLOW;

bool isFolder(const std::string& parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat attributes {};
  const std::string path = parent + "/" + entry.d_name;
  return ::lstat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

// The folders right inside folder; none when it cannot be read.
std::vector<std::string> subfolders(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    if (isFolder(folder, *entry)) found.push_back(folder + "/" + entry->d_name);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

FolderWatch::FolderWatch(std::shared_ptr<dispatch::SerialQueue> queue,
                         std::function<void()> onChange, Clock::duration settle)
    : queue_(std::move(queue)),
      onChange_(std::move(onChange)),
      settle_(settle) {}

std::shared_ptr<FolderWatch> FolderWatch::create(
    std::shared_ptr<dispatch::SerialQueue> queue,
    std::function<void()> onChange, Clock::duration settle) {
  return std::shared_ptr<FolderWatch>(
      new FolderWatch(std::move(queue), std::move(onChange), settle));
}

FolderWatch::~FolderWatch() {
  // Owners cancel first; a watch dropped without it still lets its source
  // and timer go (their handlers hold no strong reference to it).
  if (source_) source_->cancel();
  if (settleTimer_) settleTimer_->cancel();
}

bool FolderWatch::watch(const std::string& folder) {
  stopWatching();
  root_ = folder;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    outOfWatches(folder, errno);
    return false;
  }
  inotify_ = std::make_shared<base::UniqueFd>(fd);
  const Added added = addTree(folder);
  if (added == Added::kOutOfWatches || folders_.empty()) {
    stopWatching();
    return false;
  }
  source_ = dispatch::ReadinessSource::create(
      fd, dispatch::SourceKind::kReadable, queue_);
  if (!source_) {
    stopWatching();
    return false;
  }
  std::weak_ptr<FolderWatch> weak = weak_from_this();
  source_->setEventHandler([weak](size_t) {
    if (std::shared_ptr<FolderWatch> self = weak.lock()) self->readEvents();
  });
  // The descriptor closes once epoll can no longer report it.
  source_->setCancelHandler([inotify = inotify_] { inotify->reset(); });
  source_->resume();
  return true;
}

void FolderWatch::cancel() { stopWatching(); }

void FolderWatch::stopWatching() {
  if (settleTimer_) settleTimer_->cancel();
  settleTimer_.reset();
  folders_.clear();
  unwalked_.clear();
  if (source_) {
    source_->cancel();
    source_.reset();
  } else if (inotify_) {
    inotify_->reset();
  }
  inotify_.reset();
}

FolderWatch::Added FolderWatch::addTree(const std::string& folder) {
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    const Added added = addFolder(next);
    if (added == Added::kOutOfWatches) return added;
    if (added != Added::kWatched) continue;
    // Watched before it is listed: a folder made in between is reported
    // by the watch, and a folder listed twice is watched once.
    for (std::string& sub : subfolders(next)) pending.push_back(std::move(sub));
  }
  return Added::kWatched;
}

FolderWatch::Added FolderWatch::addFolder(const std::string& folder) {
  const int wd =
      ::inotify_add_watch(inotify_->get(), folder.c_str(), kWatchMask);
  if (wd >= 0) {
    folders_[wd] = folder;
    return Added::kWatched;
  }
  if (errno == ENOSPC || errno == ENOMEM) {
    outOfWatches(folder, errno);
    return Added::kOutOfWatches;
  }
  return Added::kSkipped;
}

void FolderWatch::outOfWatches(const std::string& folder, int error) {
  HTTPLogWarn(
      "FolderWatch: cannot watch %s (%s): the system's limit of inotify "
      "watches or instances is reached (fs.inotify.max_user_watches, "
      "max_user_instances); serving on without live notices",
      folder.c_str(), std::strerror(error));
}

void FolderWatch::walkLater(std::string folder) {
  unwalked_.push_back(std::move(folder));
  queueWalk();
}

void FolderWatch::queueWalk() {
  if (walkQueued_) return;
  walkQueued_ = true;
  std::weak_ptr<FolderWatch> weak = weak_from_this();
  queue_->async([weak] {
    if (std::shared_ptr<FolderWatch> self = weak.lock()) self->walkSome();
  });
}

void FolderWatch::walkSome() {
  walkQueued_ = false;
  for (size_t walked = 0; walked < kFoldersPerTurn && !unwalked_.empty();
       ++walked) {
    const std::string next = std::move(unwalked_.back());
    unwalked_.pop_back();
    const Added added = addFolder(next);
    if (added == Added::kOutOfWatches) {
      stopWatching();
      return;
    }
    if (added != Added::kWatched) continue;
    // Watched before it is listed, as in addTree; a folder watched already
    // keeps its watch.
    for (std::string& sub : subfolders(next)) {
      unwalked_.push_back(std::move(sub));
    }
  }
  // The rest in a later turn, behind what waits on the queue meanwhile.
  if (!unwalked_.empty()) queueWalk();
}

void FolderWatch::readEvents() {
  if (!inotify_ || !inotify_->valid()) return;
  alignas(inotify_event) char buffer[16 * 1024];
  bool any = false;
  // What is left is read at the source's next event, after the queue's
  // other work.
  for (int reads = 0; reads < kReadsPerEvent; ++reads) {
    const ssize_t n = base::retryOnEintr(
        [&] { return ::read(inotify_->get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      any = true;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost, folders made among them too: the whole tree is
        // walked again, once, from its root (a folder watched already
        // keeps its watch).
        unwalked_.clear();
        walkLater(root_);
        continue;
      }
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      const bool newFolder =
          (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO));
      auto found = folders_.find(event->wd);
      if (newFolder && found != folders_.end() && event->len > 0) {
        walkLater(found->second + "/" + event->name);
      }
    }
  }
  if (any) changed();
}

void FolderWatch::changed() {
  lastEvent_ = Clock::now();
  if (settleTimer_) return;  // settled() looks at lastEvent_ again.
  std::weak_ptr<FolderWatch> weak = weak_from_this();
  settleTimer_ = dispatch::Timer::oneShot(settle_, queue_, [weak] {
    if (std::shared_ptr<FolderWatch> self = weak.lock()) self->settled();
  });
}

void FolderWatch::settled() {
  settleTimer_.reset();
  const Clock::duration quiet = Clock::now() - lastEvent_;
  if (quiet < settle_) {
    // Events came while the timer ran: wait for the rest of the time.
    std::weak_ptr<FolderWatch> weak = weak_from_this();
    settleTimer_ = dispatch::Timer::oneShot(settle_ - quiet, queue_, [weak] {
      if (std::shared_ptr<FolderWatch> self = weak.lock()) self->settled();
    });
    return;
  }
  onChange_();
}
