/*
 * Makes a fresh folder by filling a name template under $TMPDIR (or /tmp when it is unset or
 * empty) with mkdtemp, and on destruction deletes it with everything below it through removeTree,
 * which walks the tree twice: once to reopen folders, once to delete.
 */
#include "base/tests/ScratchDir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/tests/TestFiles.h"

namespace base::test {

ScratchDir::ScratchDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  // mkdtemp replaces the six Xs in place; on failure path_ stays empty, so ok() is false and the
  // destructor's removeTree returns at once.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() { removeTree(path_); }

std::set<std::string> ScratchDir::listing() const { return listTree(path_); }

void removeTree(const std::string& path) {
  if (path.empty()) return;
  // A folder a test made unreadable must be opened again to be emptied.
  ::nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) ::chmod(entry, 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) {
        // FTW_DEPTH visits a folder's contents before the folder, so remove always meets an empty
        // folder; FTW_PHYS deletes links themselves, not their targets. A nonzero return from
        // remove stops the walk.
        return std::remove(entry);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace base::test
