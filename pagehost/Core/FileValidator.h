// FileValidator: what tells one content of a file on disk from another, as
// the server's validators carry it: the device and inode (a file replaced
// by a rename is another inode), the size and the modification time to the
// nanosecond (a file saved twice within one second still differs). From it
// come the strong "ETag" of each coding of the file and "Last-Modified".
//
// A file written twice within one tick of the file system's clock (a few
// milliseconds), at the same size and in place, keeps its validator; an
// editor's save is a new file renamed into place, or slower than that.
//
// Used by HTTPConnection and CompressedVariantCache; a plain value.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pagehost/Core/ContentCoding.h"
#include "pagehost/Core/EntityTag.h"

struct FileValidator {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  // The modification time: whole seconds since 1970 (rounded down), and
  // the nanoseconds into that second.
  int64_t modifiedSeconds = 0;
  uint32_t modifiedNanoseconds = 0;

  static FileValidator of(const struct stat& attributes);

  // The strong tag of the file's bytes under coding: device, inode, size
  // and time (seconds "." nanoseconds) in hexadecimal, joined by "-", with
  // "-br" or "-gz" after those of a compressed variant, so that no two
  // representations share a tag: "803-2a41-1f40-6650e1c2.1dcd6500-br".
  EntityTag entityTag(ContentCoding coding) const;
  // The same tag as the field's text (in quotes), written into buffer
  // without an allocation. Requires: buffer holds kTagTextSize bytes; the
  // text lives there.
  static constexpr size_t kTagTextSize = 96;
  std::string_view tagText(ContentCoding coding, char* buffer) const;
  // Whether "Last-Modified" can be relied on at nowSeconds: once the
  // second of the last change has passed, a later change falls in a later
  // second, so a client that only knows the date is never told that a
  // newer file is the one it has.
  bool modifiedSecondHasPassed(int64_t nowSeconds) const {
    return modifiedSeconds < nowSeconds;
  }

  bool operator==(const FileValidator&) const = default;
};
