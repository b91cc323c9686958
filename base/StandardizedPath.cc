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

// "~" alone or followed by "/": the home folder, or nullopt for any other
// path (or when the home folder is unknown).
std::optional<std::string> expandedTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::nullopt;
  if (path.size() > 1 && path[1] != '/') return std::nullopt;
  std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  return *home + std::string(path.substr(1));
}

// Drops the last component of a standardized path ("/a/b" to "/a", "/a"
// to "/", "a" to "").
void dropLastComponent(std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else {
    path.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

std::string standardizedPath(std::string_view path) {
  if (std::optional<std::string> expanded = expandedTilde(path)) {
    return standardizedPath(*expanded);
  }
  const bool absolute = !path.empty() && path[0] == '/';
  std::string result = absolute ? "/" : "";
  result.reserve(path.size() + 1);
  size_t undoable = 0;  // Components at the end of result that ".." undoes.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == ".." && undoable > 0) {
      dropLastComponent(result);
      --undoable;
      continue;
    }
    // Nothing to undo: an absolute path stays at its root, a relative one
    // keeps the "..".
    if (component == ".." && absolute) continue;
    if (!result.empty() && result.back() != '/') result += '/';
    result += component;
    if (component != "..") ++undoable;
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
