// AtomicWrite: replaces a file with new content so that a reader (or a
// crash) sees either the old file or the complete new one, never a half.
//
// Five steps: the content goes to a fresh TempFile in the destination's
// folder, is flushed to disk (fsync), the file is closed and renamed over
// the destination, and the folder is flushed so that the rename itself
// survives a crash. On any failure the temporary file is removed and the
// destination is left as it was. The new file gets the default permissions
// (0666 less the umask).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/ErrorValue.h"

namespace base {

class TempFile;

struct AtomicWriteOptions {
  // Start of the temporary file's name; the leading dot keeps it out of
  // ordinary listings while it exists.
  std::string_view tempPrefix = ".tmp-";
  // When set, asked once the new content is on disk, right before the
  // rename: false abandons the write (the destination stays as it was).
  std::function<bool()> stillWanted;
};

// Writes the new content of path through writeContent, which gets the
// temporary file's descriptor (open for writing, at offset 0) and its path
// for error reasons, and returns true when it wrote everything. True when
// path holds the new content.
bool replaceFileAtomically(
    const std::string& path,
    const std::function<bool(int fd, const std::string& tempPath,
                             ErrorValue* error)>& writeContent,
    const AtomicWriteOptions& options, ErrorValue* error);

// The steps of replaceFileAtomically after the content: flushes temp to
// disk, asks options.stillWanted, puts temp in place of path and flushes
// the folder. For a caller that wrote the content into temp itself (made
// with TempFile::createBeside(path, ...)). True when path holds it; on
// false temp is still ours and path is as it was.
bool commitReplacement(TempFile* temp, const std::string& path,
                       const AtomicWriteOptions& options, ErrorValue* error);

// The pieces, in order, as the new content of path. Empty pieces are
// allowed. True on success.
bool writeFileAtomically(const std::string& path,
                         std::span<const std::span<const uint8_t>> pieces,
                         const AtomicWriteOptions& options, ErrorValue* error);

}  // namespace base
