// KXSingleFileListInFolder: the regular files found below one folder, in
// the order the scan met them, and the recursive scan that finds them.
// The scan follows no symbolic links; it lists regular files and descends
// into folders, and skips every other kind of entry. A folder it cannot
// list, or an entry it cannot examine, makes it fail: a list that lacks a
// file must never be taken for the whole folder. It stops before the next
// directory entry once the class-wide cancel flag is up (set from any
// thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "resbundle/KXPack/utils/KXSingleFileInFolder.h"

class KXSingleFileListInFolder {
 public:
  using FilterList = std::vector<std::string>;

  void setFolderFullPath(const std::string& path) { folderFullPath_ = path; }
  const std::string& folderFullPath() const { return folderFullPath_; }

  // Takes ownership of file, appends it and gives it this list's folder
  // path. False (nothing kept) for a null file.
  bool addSingleFile(std::unique_ptr<KXSingleFileInFolder> file);
  size_t singleFileCount() const { return files_.size(); }
  // The file at a 0-based index, or null when out of range. Owned by the
  // list.
  const KXSingleFileInFolder* singleFileAtIndex(size_t index) const;
  void clearAllSingleFile() { files_.clear(); }

  // Adds to list every regular file below folder, with its length, depth
  // first in the order the system lists entries. sub is the sub-path of
  // folder so far ("" at the top). A file is left out when
  // pathExtIsFiltered or fileIsFiltered says so; folderFilters is passed
  // down, never consulted. False, at the first such entry, when folder or a
  // folder below it cannot be opened or read to its end, or an entry cannot
  // be examined; false too when a cancel stopped the scan. The list then
  // holds the files found so far.
  static bool searchFolder(const std::string& folder, const std::string& sub,
                           const FilterList& folderFilters,
                           const FilterList& extFilters,
                           const FilterList& subPathFilters,
                           KXSingleFileListInFolder* list);
  // True when the text after the last "." of subPath equals an entry.
  static bool pathExtIsFiltered(const FilterList& extensions,
                                const std::string& subPath);
  // True when subPath equals an entry exactly.
  static bool fileIsFiltered(const FilterList& subPaths,
                             const std::string& subPath);
  static void seIsCanncelled(bool flag) { mIsCanncelled.store(flag); }

  static std::atomic<bool> mIsCanncelled;

 private:
  std::string folderFullPath_;
  std::vector<std::unique_ptr<KXSingleFileInFolder>> files_;
};
