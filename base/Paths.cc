/*
 * Answers questions about paths: it finds folder parts from the text alone, tests existence
 * through stat, and creates folders through std::filesystem.
 */
#include "base/Paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace base {

std::string folderPartOf(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "" : "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return "";
  // For "a//b", end is 3 and the slash is at 2; this search lands on 0, so the result is "a".
  end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

std::string folderOf(std::string_view path) {
  std::string folder = folderPartOf(path);
  return folder.empty() ? "." : folder;
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool createFolders(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The is_directory check makes an already existing folder count as success, and anything else at
  // that path count as failure.
  return !error && std::filesystem::is_directory(folder, error);
}

}  // namespace base
