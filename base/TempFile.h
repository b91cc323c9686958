// TempFile: the one owner of a temporary file made beside the file it will
// replace. It lives in the folder it is used in (so that putting it in
// place stays within one file system) and is gone again when the owner goes
// away, unless it was committed: put in place of its target.
//
// Where the file system can, the file has no name at all until it is
// committed (O_TMPFILE): a process killed at any moment before then leaves
// nothing behind. Elsewhere it is created under a fresh random name and
// removed by the owner.
//
// Move-only. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/ErrorValue.h"
#include "base/UniqueFd.h"

namespace base {

class TempFile {
 public:
  // Creates a new empty file in the folder that holds target (folderOf),
  // open for reading and writing, close-on-exec, with the default
  // permissions (0666 less the umask): unnamed where the file system allows
  // it, else named prefix, 16 random hexadecimal digits and ".tmp",
  // created exclusively. nullopt when no such file can be created.
  static std::optional<TempFile> createBeside(const std::string& target,
                                              std::string_view prefix,
                                              ErrorValue* error);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and, unless committed, removes it.
  ~TempFile();

  // The file's path; for an unnamed file, a path in its folder that names
  // no entry and only serves error messages.
  const std::string& path() const { return path_; }
  bool isUnnamed() const { return unnamed_; }
  // The descriptor, open for reading and writing until commitAs.
  int fd() const { return fd_.get(); }

  // Closes the file and puts it in place of target, atomically: a reader
  // sees the old target or the new file, never neither. From then on it is
  // no longer ours to remove. A failed close counts: it can be the first
  // report of a failed write (quota, network file systems). An unnamed
  // file is linked straight to target when no target exists, and otherwise
  // linked under a fresh name that is then renamed over target (Linux
  // cannot link over an entry).
  // Requires: not committed yet.
  bool commitAs(const std::string& target, ErrorValue* error);

 private:
  TempFile(std::string path, UniqueFd fd, bool unnamed, std::string prefix);

  bool linkUnnamedTo(const std::string& name, ErrorValue* error);
  bool commitUnnamedAs(const std::string& target, ErrorValue* error);

  std::string path_;
  UniqueFd fd_;
  bool unnamed_ = false;
  std::string prefix_;  // For the name an unnamed file passes through.
  bool committed_ = false;
};

// --- Temporary files that are never put in place.

// A path in folder, named prefix and randomLength random letters and
// digits, at which nothing exists yet; "" when no such name turned up in
// 100 tries. Nothing is created there: whoever creates the file must do it
// exclusively (O_EXCL), as another process may take the name first. A
// folder that ends with "/" gets no second one.
std::string unusedPathIn(const std::string& folder, std::string_view prefix,
                         size_t randomLength);

// A new empty file in folder, open for reading and writing, close-on-exec,
// mode 0600, that no name reaches: the system removes it once its last
// descriptor closes. Unnamed (O_TMPFILE) where the file system allows it,
// else created under a random name and unlinked at once. Invalid on
// failure.
UniqueFd openUnnamedFileIn(const std::string& folder);

}  // namespace base
