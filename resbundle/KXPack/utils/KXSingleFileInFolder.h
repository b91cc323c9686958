// KXSingleFileInFolder: one regular file found by the folder scan: the
// scanned folder's path as given, the file's path relative to it (names
// joined by "/", no leading separator) and its length when the scan met
// it. Its full path, used to read it, is folderFullPath() + "/" +
// subFilePath().
#pragma once

#include <cstdint>
#include <string>

class KXSingleFileInFolder {
 public:
  void setFolderFullPath(const std::string& path) { folderFullPath_ = path; }
  const std::string& folderFullPath() const { return folderFullPath_; }
  void setSubFilePath(const std::string& path) { subFilePath_ = path; }
  const std::string& subFilePath() const { return subFilePath_; }
  // The length the scan measured; the writer packs exactly that many
  // bytes or fails.
  void setFileLength(uint64_t length) { fileLength_ = length; }
  uint64_t fileLength() const { return fileLength_; }

 private:
  std::string folderFullPath_;
  std::string subFilePath_;
  uint64_t fileLength_ = 0;
};
