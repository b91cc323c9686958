#include "hostlink/RunningApplication.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

namespace hostlink {
namespace {

// The state letter of /proc/PID/stat: the first field after the command
// name, which is in parentheses and may itself hold ") ".
std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)),
                         std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  return text[close + 2];
}

// The last component of the target of the link at path, without the mark
// the kernel appends when the executable was replaced on disk.
std::optional<std::string> executableName(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length <= 0) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(),
                     kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return target.substr(target.rfind('/') + 1);
}

}  // namespace

std::optional<std::string> applicationIdentifierOfProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<char> state = processState(pid);
  // Gone, or a zombie that only waits for its parent: not running.
  if (!state || *state == 'Z' || *state == 'X') return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::optional<std::string> name = executableName(dir + "/exe");
  if (!name) {
    std::ifstream comm(dir + "/comm");
    std::string line;
    if (!std::getline(comm, line)) return std::nullopt;
    name = line;
  }
  if (name->empty()) return std::nullopt;
  return name;
}

std::string currentApplicationIdentifier() {
  return executableName("/proc/self/exe").value_or("");
}

}  // namespace hostlink
