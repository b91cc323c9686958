// FileIO: blocking file input and output on plain descriptors, the way
// every program here does it: each system call retries EINTR, reads and
// writes loop until done (a short count only means "go on"), descriptors
// are opened close-on-exec, and a failure is turned into an ErrorValue once,
// at the failing call, with the path in its reason.
//
// The error out-parameters may be null; path only names the file in the
// error and may be empty for a descriptor without a name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ErrorValue.h"
#include "base/UniqueFd.h"

namespace base {

// Domain of file failures that have no errno (a write that makes no
// progress, a file that ends before its measured length, no free name).
inline constexpr std::string_view kFileErrorDomain = "FileErrorDomain";

// An error of kFileErrorDomain.
ErrorValue fileError(std::string description, std::string reason);

// The bytes of text, as the reads and writes here take them.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Opens path with flags | O_CLOEXEC (mode applies with O_CREAT). Invalid on
// failure.
UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0,
                  ErrorValue* error = nullptr);

// A file opened for reading, and what it is.
struct OpenedFile {
  UniqueFd fd;
  bool isRegular = false;  // Only regular files have a meaningful size.
  uint64_t size = 0;       // Length in bytes when isRegular.
};

// Opens path read-only and tells what it is. The open does not block on a
// FIFO without a writer. nullopt when the path cannot be opened.
std::optional<OpenedFile> openForReading(const std::string& path,
                                         ErrorValue* error = nullptr);

// Reads into out until it is full or the file ends, from offset when one is
// given (the descriptor's position is then left alone), else from the
// current position. Returns the number of bytes read; nullopt when a read
// fails.
std::optional<size_t> readFull(int fd, std::span<uint8_t> out,
                               std::optional<uint64_t> offset = std::nullopt,
                               ErrorValue* error = nullptr,
                               std::string_view path = {});

// The whole content of the file at path, read to its end; nullopt when it
// cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path,
                                         ErrorValue* error = nullptr);

// Writes every byte of pieces, in order, at the current position, or at
// offset when one is given, in as few system calls as it can (one, where
// the descriptor takes it all). Empty pieces are allowed. A descriptor in
// non-blocking mode that is full is waited for. False when a write fails
// or makes no progress.
bool writeAll(int fd, std::span<const std::span<const uint8_t>> pieces,
              std::optional<uint64_t> offset = std::nullopt,
              ErrorValue* error = nullptr, std::string_view path = {});
// The same for one piece.
bool writeAll(int fd, std::span<const uint8_t> bytes,
              std::optional<uint64_t> offset = std::nullopt,
              ErrorValue* error = nullptr, std::string_view path = {});

// Asks the kernel to start writing length bytes of fd from offset to the
// disk now and returns at once (sync_file_range, SYNC_FILE_RANGE_WRITE).
// A writer that calls it for each piece it wrote keeps the disk busy while
// it works on the next, so that its final syncToDisk has little left to
// do. No promise of durability (only syncToDisk gives that), and best
// effort: a file system that cannot do it simply writes later.
void startWriteback(int fd, uint64_t offset, uint64_t length);

// Flushes what was written to fd down to the disk (fsync).
bool syncToDisk(int fd, ErrorValue* error = nullptr,
                std::string_view path = {});

// Flushes the folder that holds path (folderOf), so that an entry just
// created or renamed in it survives a crash. Best effort: the entry is in
// place already, so a failure changes nothing for the caller.
void syncFolderOf(const std::string& path);

}  // namespace base
