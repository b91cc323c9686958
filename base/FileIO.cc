#include "base/FileIO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "base/Paths.h"
#include "base/RetryOnEintr.h"

namespace base {
namespace {

// Linux moves at most this much per read or write call anyway.
constexpr size_t kMaxTransfer = 0x7ffff000;
// Pieces that writeAll lists without taking memory from the heap.
constexpr size_t kPiecesOnStack = 16;

// Waits until fd takes more bytes: a descriptor in non-blocking mode (a
// terminal or pipe shared with a process that set it so) refuses them
// while it is full.
bool waitUntilWritable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  return retryOnEintr([&] { return ::poll(&writable, 1, -1); }) > 0;
}

// The loop behind both writeAll: vectors holds no empty entry and is used
// up on the way.
bool writeVectors(int fd, std::span<iovec> vectors,
                  std::optional<uint64_t> offset, ErrorValue* error,
                  std::string_view path) {
  size_t next = 0;
  uint64_t done = 0;
  while (next < vectors.size()) {
    const int count =
        static_cast<int>(std::min<size_t>(vectors.size() - next, IOV_MAX));
    ssize_t written = retryOnEintr([&] {
      return offset ? ::pwritev(fd, &vectors[next], count,
                                static_cast<off_t>(*offset + done))
                    : ::writev(fd, &vectors[next], count);
    });
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitUntilWritable(fd)) {
      continue;
    }
    if (written < 0) {
      setErrnoError(error, "write", path);
      return false;
    }
    if (written == 0) {
      setError(error, fileError("no progress", "write " + std::string(path)));
      return false;
    }
    done += static_cast<uint64_t>(written);
    // Step past what was written; a short write resumes mid-piece.
    while (written > 0) {
      iovec& current = vectors[next];
      const size_t step =
          std::min(current.iov_len, static_cast<size_t>(written));
      current.iov_base = static_cast<uint8_t*>(current.iov_base) + step;
      current.iov_len -= step;
      written -= static_cast<ssize_t>(step);
      if (current.iov_len == 0) ++next;
    }
  }
  return true;
}

}  // namespace

ErrorValue fileError(std::string description, std::string reason) {
  return ErrorValue{std::string(kFileErrorDomain), 0, std::move(description),
                    std::move(reason)};
}

UniqueFd openFile(const std::string& path, int flags, mode_t mode,
                  ErrorValue* error) {
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
  if (!fd) setErrnoError(error, "open", path);
  return fd;
}

std::optional<OpenedFile> openForReading(const std::string& path,
                                         ErrorValue* error) {
  // O_NONBLOCK only matters for FIFOs and devices, which are not read as
  // files; it keeps a FIFO without a writer from hanging the open.
  OpenedFile file{openFile(path, O_RDONLY | O_NONBLOCK, 0, error)};
  if (!file.fd) return std::nullopt;
  struct stat info;
  if (::fstat(file.fd.get(), &info) != 0) {
    setErrnoError(error, "fstat", path);
    return std::nullopt;
  }
  file.isRegular = S_ISREG(info.st_mode);
  file.size = file.isRegular ? static_cast<uint64_t>(info.st_size) : 0;
  return file;
}

std::optional<size_t> readFull(int fd, std::span<uint8_t> out,
                               std::optional<uint64_t> offset,
                               ErrorValue* error, std::string_view path) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min(out.size() - done, kMaxTransfer);
    uint8_t* into = out.data() + done;
    const ssize_t got = retryOnEintr([&] {
      return offset
                 ? ::pread(fd, into, chunk, static_cast<off_t>(*offset + done))
                 : ::read(fd, into, chunk);
    });
    if (got < 0) {
      setErrnoError(error, "read", path);
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::optional<std::string> readWholeFile(const std::string& path,
                                         ErrorValue* error) {
  const UniqueFd fd = openFile(path, O_RDONLY, 0, error);
  if (!fd) return std::nullopt;
  // A regular file is read into room for its length and one byte more,
  // which finds its end (or that it grew); a file that tells no length (a
  // pipe, a file of /proc) into a page first. What still comes is read in
  // larger pieces. So a small file takes little memory, and a large one is
  // not copied as it grows.
  constexpr size_t kFirstPiece = 4096;
  constexpr size_t kPiece = 1 << 16;
  size_t piece = kFirstPiece;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size > 0) {
    piece = static_cast<size_t>(info.st_size) + 1;
  }
  std::string content;
  for (;;) {
    const size_t before = content.size();
    content.resize(before + piece);
    const std::optional<size_t> got = readFull(
        fd.get(), {reinterpret_cast<uint8_t*>(content.data()) + before, piece},
        std::nullopt, error, path);
    if (!got) return std::nullopt;
    content.resize(before + *got);
    if (*got < piece) return content;
    piece = kPiece;
  }
}

bool writeAll(int fd, std::span<const std::span<const uint8_t>> pieces,
              std::optional<uint64_t> offset, ErrorValue* error,
              std::string_view path) {
  // A few pieces (a log line's) are listed on the stack.
  iovec onStack[kPiecesOnStack];
  std::vector<iovec> onHeap;
  if (pieces.size() > kPiecesOnStack) onHeap.resize(pieces.size());
  const std::span<iovec> room =
      onHeap.empty() ? std::span<iovec>(onStack) : std::span<iovec>(onHeap);
  size_t count = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    room[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
  }
  return writeVectors(fd, room.first(count), offset, error, path);
}

bool writeAll(int fd, std::span<const uint8_t> bytes,
              std::optional<uint64_t> offset, ErrorValue* error,
              std::string_view path) {
  // One piece needs no list on the heap.
  iovec vector{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  return writeVectors(fd, {&vector, bytes.empty() ? 0u : 1u}, offset, error,
                      path);
}

void startWriteback(int fd, uint64_t offset, uint64_t length) {
  ::sync_file_range(fd, static_cast<off64_t>(offset),
                    static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool syncToDisk(int fd, ErrorValue* error, std::string_view path) {
  if (retryOnEintr([&] { return ::fsync(fd); }) == 0) return true;
  setErrnoError(error, "fsync", path);
  return false;
}

void syncFolderOf(const std::string& path) {
  const UniqueFd folder = openFile(folderOf(path), O_RDONLY | O_DIRECTORY);
  if (folder) syncToDisk(folder.get());
}

}  // namespace base
