#include "base/Process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "base/RetryOnEintr.h"
#include "base/UniqueFd.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// now + timeout, or the farthest time there is when that lies beyond it.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// What is left until deadline, in whole milliseconds rounded up, as poll
// takes it (one call waits at most INT_MAX milliseconds).
int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Whether pid ends before deadline: its descriptor becomes readable then.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
  const UniqueFd process = openProcess(pid);
  if (!process) return false;
  pollfd ended{process.get(), POLLIN, 0};
  for (;;) {
    const int ready = retryOnEintr(
        [&] { return ::poll(&ended, 1, millisecondsUntil(deadline)); });
    if (ready != 0) return ready > 0;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

std::vector<std::string> environmentWith(
    const std::vector<std::string>& entries) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const std::string& added : entries) {
      replaced = replaced || added.starts_with(name);
    }
    if (!replaced) environment.emplace_back(inherited);
  }
  environment.insert(environment.end(), entries.begin(), entries.end());
  return environment;
}

// Called through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open
// without C linkage, and pidfd_send_signal not at all.
UniqueFd openProcess(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool signalProcess(const UniqueFd& process, int signal) {
  return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) ==
         0;
}

std::optional<int> waitForExit(
    pid_t pid, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout && !endsBefore(pid, deadlineAfter(*timeout))) {
    return std::nullopt;
  }
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) {
    return std::nullopt;
  }
  return status;
}

}  // namespace base
