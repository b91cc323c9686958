#include "base/tests/TestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/FileIO.h"
#include "base/Paths.h"

namespace base::test {
namespace {

namespace fs = std::filesystem;

// Calls visit(relative path, entry) for every entry below root.
template <typename Visit>
void walk(const std::string& root, Visit visit) {
  std::error_code error;
  // Past a folder that cannot be read, as a shell's find would go on.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    visit(it->path().lexically_relative(root).string(), *it);
  }
}

}  // namespace

bool writeFile(const std::string& path, const std::string& bytes) {
  const std::string folder = folderPartOf(path);
  if (!folder.empty() && !createFolders(folder)) return false;
  const UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return fd && writeAll(fd.get(), bytesOf(bytes));
}

std::optional<std::string> readFile(const std::string& path) {
  return readWholeFile(path);
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::set<std::string> listTree(const std::string& root) {
  std::set<std::string> entries;
  walk(root, [&](const std::string& name, const fs::directory_entry&) {
    entries.insert(name);
  });
  return entries;
}

std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> files;
  walk(root, [&](const std::string& name, const fs::directory_entry& entry) {
    std::error_code error;
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
      files[name] = readFile(entry.path().string()).value_or("");
    }
  });
  return files;
}

}  // namespace base::test
