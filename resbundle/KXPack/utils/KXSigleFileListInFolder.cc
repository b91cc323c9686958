#include "resbundle/KXPack/utils/KXSigleFileListInFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

std::atomic<bool> KXSingleFileListInFolder::mIsCanncelled{false};

namespace {

enum class EntryKind { kFolder, kFile, kOther };

struct Entry {
  EntryKind kind;
  uint64_t length = 0;  // A regular file's length.
};

// What an entry is and, for a regular file, its length. The listing's own
// type settles folders and the kinds that are skipped; a regular file is
// asked for its length, and an entry whose type the listing does not
// report (some file systems) for its type, in both cases without following
// a link. nullopt when the entry cannot be asked (it cannot be reached, or
// it vanished since it was listed).
std::optional<Entry> examine(DIR* dir, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR:
      return Entry{EntryKind::kFolder};
    case DT_REG:
    case DT_UNKNOWN:
      break;
    default:
      return Entry{EntryKind::kOther};
  }
  struct stat st;
  if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return Entry{EntryKind::kFolder};
  if (S_ISREG(st.st_mode)) {
    return Entry{EntryKind::kFile, static_cast<uint64_t>(st.st_size)};
  }
  return Entry{EntryKind::kOther};
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool KXSingleFileListInFolder::addSingleFile(
    std::unique_ptr<KXSingleFileInFolder> file) {
  if (!file) return false;
  file->setFolderFullPath(folderFullPath_);
  files_.push_back(std::move(file));
  return true;
}

const KXSingleFileInFolder* KXSingleFileListInFolder::singleFileAtIndex(
    size_t index) const {
  return index < files_.size() ? files_[index].get() : nullptr;
}

bool KXSingleFileListInFolder::searchFolder(const std::string& folder,
                                            const std::string& sub,
                                            const FilterList& folderFilters,
                                            const FilterList& extFilters,
                                            const FilterList& subPathFilters,
                                            KXSingleFileListInFolder* list) {
  if (folder.empty() || list == nullptr) return false;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return false;
  for (;;) {
    if (mIsCanncelled.load(std::memory_order_relaxed)) return false;
    // readdir tells the end of the listing from a failed read only
    // through errno.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) return errno == 0;
    const std::string name = entry->d_name;
    const std::optional<Entry> found = examine(dir.get(), entry);
    if (!found) return false;
    switch (found->kind) {
      case EntryKind::kFolder: {
        if (name == "." || name == "..") break;
        std::string childFolder =
            folder.back() == '/' ? folder + name : folder + "/" + name;
        std::string childSub =
            sub.empty() || sub.back() == '/' ? sub + name : sub + "/" + name;
        if (!searchFolder(childFolder, childSub, folderFilters, extFilters,
                          subPathFilters, list)) {
          return false;
        }
        break;
      }
      case EntryKind::kFile: {
        std::string subPath = sub.empty() ? name : sub + "/" + name;
        if (pathExtIsFiltered(extFilters, subPath) ||
            fileIsFiltered(subPathFilters, subPath)) {
          break;
        }
        auto file = std::make_unique<KXSingleFileInFolder>();
        file->setSubFilePath(subPath);
        file->setFileLength(found->length);
        list->addSingleFile(std::move(file));
        break;
      }
      case EntryKind::kOther:
        break;
    }
  }
}

bool KXSingleFileListInFolder::pathExtIsFiltered(const FilterList& extensions,
                                                 const std::string& subPath) {
  if (extensions.empty() || subPath.empty()) return false;
  const size_t dot = subPath.rfind('.');
  if (dot == std::string::npos || dot + 1 == subPath.size()) return false;
  const std::string extension = subPath.substr(dot + 1);
  return std::find(extensions.begin(), extensions.end(), extension) !=
         extensions.end();
}

bool KXSingleFileListInFolder::fileIsFiltered(const FilterList& subPaths,
                                              const std::string& subPath) {
  if (subPaths.empty() || subPath.empty()) return false;
  return std::find(subPaths.begin(), subPaths.end(), subPath) != subPaths.end();
}
