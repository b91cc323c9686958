/*
 * Writes new content into a TempFile beside the destination, then commits it over the destination.
 * replaceFileAtomically keeps the temporary file in a local optional while the caller's writer and
 * commitReplacement run, so any early false drops it and TempFile's destructor removes a named
 * file that was never committed.
 */
#include "base/AtomicWrite.h"

#include <optional>

#include "base/FileIO.h"
#include "base/TempFile.h"

namespace base {

bool replaceFileAtomically(
    const std::string& path,
    const std::function<bool(int fd, const std::string& tempPath,
                             ErrorValue* error)>& writeContent,
    const AtomicWriteOptions& options, ErrorValue* error) {
  std::optional<TempFile> temp =
      TempFile::createBeside(path, options.tempPrefix, error);
  if (!temp) return false;
  if (!writeContent(temp->fd(), temp->path(), error)) return false;
  return commitReplacement(&*temp, path, options, error);
}

bool commitReplacement(TempFile* temp, const std::string& path,
                       const AtomicWriteOptions& options, ErrorValue* error) {
  // The flush comes before the rename, so the destination's name never points at content that is
  // still only in memory.
  if (!syncToDisk(temp->fd(), error, temp->path())) return false;
  if (options.stillWanted && !options.stillWanted()) return false;
  if (!temp->commitAs(path, error)) return false;
  // Its result is ignored, because the rename has already put the new file in place.
  syncFolderOf(path);
  return true;
}

bool writeFileAtomically(const std::string& path,
                         std::span<const std::span<const uint8_t>> pieces,
                         const AtomicWriteOptions& options, ErrorValue* error) {
  return replaceFileAtomically(
      path,
      [pieces](int fd, const std::string& tempPath, ErrorValue* writeError) {
        return writeAll(fd, pieces, std::nullopt, writeError, tempPath);
      },
      options, error);
}

}  // namespace base
