/*
 * Gives tests whole-file reads and writes, existence checks, tree listings and noise. writeFile
 * makes missing folders before writing; listTree and readTree share one std::filesystem walk that
 * skips folders it cannot read and reports relative paths; noiseBytes fills a buffer from a
 * splitmix64 stream seeded by the caller.
 */
#include "base/tests/TestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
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
  // With an error_code, a failing constructor or increment ends the loop instead of throwing, so a
  // root that cannot be opened gives an empty walk.
  std::error_code error;
  // Past a folder that cannot be read, as a shell's find would go on.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // lexically_relative works on the text alone: "root/a/b" becomes "a/b".
    visit(it->path().lexically_relative(root).string(), *it);
  }
}

}  // namespace

bool writeFile(const std::string& path, const std::string& bytes) {
  const std::string folder = folderPartOf(path);
  // folderPartOf gives "" for a bare name, so a file in the current folder needs no folder made.
  if (!folder.empty() && !createFolders(folder)) return false;
  const UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // O_TRUNC empties an existing file first, so shorter content leaves no old bytes; false when
  // opening or writing fails.
  return fd && writeAll(fd.get(), bytesOf(bytes));
}

std::optional<std::string> readFile(const std::string& path) {
  return readWholeFile(path);
}

bool exists(const std::string& path) {
  struct stat info;
  // lstat does not follow a final link, so a dangling link counts as existing.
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
    // The symlink test leaves out links to regular files; a file that cannot be read is stored as
    // "".
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
      files[name] = readFile(entry.path().string()).value_or("");
    }
  });
  return files;
}

std::string noiseBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  // splitmix64: each word a mix of a counter that starts at the seed.
  uint64_t state = seed;
  const auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  size_t at = 0;
  // Whole words first, each copied in the machine's byte order; for size 10 one word fills bytes 0
  // to 7 and the tail below takes the first 2 bytes of one more word.
  for (; at + 8 <= size; at += 8) {
    const uint64_t word = next();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  if (at < size) {
    const uint64_t word = next();
    std::memcpy(bytes.data() + at, &word, size - at);
  }
  return bytes;
}

}  // namespace base::test
