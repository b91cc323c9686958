#include "base/StandardizedPath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace base {

namespace {

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// "~" alone or followed by "/" becomes the home folder; anything else is
// returned unchanged.
std::string expandingTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);
  std::optional<std::string> home = homeFolder();
  if (!home) return std::string(path);
  return *home + std::string(path.substr(1));
}

}  // namespace

std::string standardizedPath(std::string_view path) {
  const std::string expanded = expandingTilde(path);
  const bool absolute = !expanded.empty() && expanded[0] == '/';

  std::vector<std::string_view> kept;
  std::string_view rest = expanded;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(component);  // Nothing to undo in a relative path.
      }
      continue;
    }
    kept.push_back(component);
  }

  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  return result;
}

std::string appendingPathComponent(std::string_view base,
                                   std::string_view component) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  while (!component.empty() && component.front() == '/') {
    component.remove_prefix(1);
  }
  std::string joined(base);
  if (!base.empty() && base.back() != '/' && !component.empty()) joined += '/';
  joined += component;
  return joined;
}

std::string pathExtension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

}  // namespace base
