/*
 * Path and file helpers built on POSIX calls and the base library: paths are split at the last "/"
 * or "\\", existence and size probes open the path and look at what they got, and temporary paths
 * are placed under tempDir(), whose folder is created on demand.
 */
#include "resbundle/KXPack/utils/KXUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/TempFile.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

const char* KXUtility::lastPathSeparator(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  // Walks back from the terminating null so the last separator wins: for "a/b\\c" it returns the
  // "\\" at index 3.
  for (const char* p = path + std::strlen(path); p != path;) {
    --p;
    if (isSeparator(*p)) return p;
  }
  return nullptr;
}

std::string KXUtility::pathByRemoveLastComponent(const std::string& path) {
  const char* sep = lastPathSeparator(path.c_str());
  if (sep == nullptr) return path;
  // For "/a" the separator is at offset 0, so the result is the empty string.
  return path.substr(0, static_cast<size_t>(sep - path.c_str()));
}

bool KXUtility::createMultiDir(const char* path) {
  // A bare name is no folder path here.
  if (lastPathSeparator(path) == nullptr) return false;
  return base::createFolders(path);
}

bool KXUtility::folderExist(const std::string& path) {
  if (path.empty()) return false;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

bool KXUtility::fileExist(const std::string& path) {
  if (path.empty()) return false;
  // Opening for reading also succeeds for a readable folder, so a folder counts here too.
  const base::UniqueFd fd = base::openFile(path, O_RDONLY);
  return fd.valid();
}

void KXUtility::deleteFile(const std::string& path) {
  if (path.empty()) return;
  std::remove(path.c_str());
}

uint64_t KXUtility::fileSize(const std::string& path) {
  if (path.empty()) return 0;
  const base::UniqueFd fd = base::openFile(path, O_RDONLY);
  if (!fd.valid()) return 0;
  struct stat st;
  // Measures the descriptor just opened, so the length belongs to the entry that was checked;
  // anything but a regular file gives 0.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string KXUtility::tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::string KXUtility::joinPath(const std::string& folder,
                                const std::string& name) {
  // "" and "x" give "x", "a/" and "x" give "a/x", "a" and "x" give "a/x".
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string KXUtility::tempFileFullPath() {
  const std::string dir = tempDir();
  if (dir.empty()) return "";
  // createMultiDir refuses a name without separator, so a missing relative $TMPDIR such as "tmp"
  // yields "".
  if (!folderExist(dir) && !createMultiDir(dir.c_str())) return "";
  return base::unusedPathIn(dir, "temp_", 6);
}

base::UniqueFd KXUtility::openAnonymousTempFile() {
  return base::openUnnamedFileIn(tempDir());
}
