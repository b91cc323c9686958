// contextSwitches: how often the threads of this process went to sleep and
// were woken again, for the tests and the benchmark that count wake-ups.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace dispatch::testing {

// Context switches of every thread of this process so far, from
// /proc/self/task/*/status: voluntary ones only (a thread that slept), or
// with the involuntary ones (a thread the scheduler moved aside).
inline long contextSwitches(bool voluntaryOnly) {
  long total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name +
                         "/status");
    for (std::string line; std::getline(status, line);) {
      const bool voluntary = line.rfind("voluntary_ctxt_switches:", 0) == 0;
      const bool involuntary =
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0;
      if (voluntary || (involuntary && !voluntaryOnly)) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(tasks);
  return total;
}

}  // namespace dispatch::testing
