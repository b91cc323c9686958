// TempFile: the one owner of a temporary file made beside the file it will
// replace. It is created under a fresh random name in the folder it is used
// in (so that the final rename stays within one file system), and removed
// again when the owner goes away, unless it was committed: renamed over its
// target.
//
// Move-only. Not thread-safe; one owner at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ErrorValue.h"
#include "base/UniqueFd.h"

namespace base {

class TempFile {
 public:
  // Creates a new empty file in the folder that holds target (folderOf),
  // named prefix, 16 random hexadecimal digits and ".tmp", exclusively,
  // write-only, close-on-exec, with the default permissions (0666 less the
  // umask). nullopt when no such file can be created.
  static std::optional<TempFile> createBeside(const std::string& target,
                                              std::string_view prefix,
                                              ErrorValue* error);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and, unless committed, removes it.
  ~TempFile();

  const std::string& path() const { return path_; }
  // The descriptor, open for writing until commitAs.
  int fd() const { return fd_.get(); }

  // Closes the file and renames it over target; from then on it is no
  // longer ours to remove. A failed close counts: it can be the first
  // report of a failed write (quota, network file systems).
  // Requires: not committed yet.
  bool commitAs(const std::string& target, ErrorValue* error);

 private:
  TempFile(std::string path, UniqueFd fd);

  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace base
