#include "base/TempFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/FileIO.h"
#include "base/Paths.h"

namespace base {
namespace {

constexpr int kNameAttempts = 100;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// length characters of alphabet, picked at random: a name nobody else is
// likely to pick (O_EXCL settles any clash).
std::string randomText(size_t length, std::string_view alphabet) {
  std::string bytes(length, '\0');
  if (::getrandom(bytes.data(), length, GRND_NONBLOCK) !=
      static_cast<ssize_t>(length)) {
    // The pool is not ready this early after boot: something that differs
    // between calls serves as well.
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                    static_cast<uint64_t>(now.tv_sec) ^
                    static_cast<uint64_t>(::getpid()) << 40;
    for (char& byte : bytes) {
      bits = bits * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<char>(bits >> 56);
    }
  }
  std::string text;
  for (const char byte : bytes) {
    text += alphabet[static_cast<unsigned char>(byte) % alphabet.size()];
  }
  return text;
}

// Where a named temporary file lives for its prefix.
std::string namedPathIn(const std::string& folder, std::string_view prefix) {
  std::string path = folder + "/";
  path += prefix;
  path += randomText(16, kHexDigits) + ".tmp";
  return path;
}

// The name under which /proc shows the file open as fd.
std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::optional<TempFile> TempFile::createBeside(const std::string& target,
                                               std::string_view prefix,
                                               ErrorValue* error) {
  const std::string folder = folderOf(target);
  // Any failure here (a file system without unnamed files, an old kernel)
  // leaves the named way, which reports the folder's own errors.
  UniqueFd unnamed = openFile(folder, O_TMPFILE | O_RDWR, 0666);
  // The file is given its name through /proc (linkUnnamedTo); without
  // /proc it could be written but never committed, so the named way is
  // taken from the start.
  if (unnamed && ::access(procPathOf(unnamed.get()).c_str(), F_OK) != 0) {
    unnamed.reset();
  }
  if (unnamed) {
    std::string description = folder + "/";
    description += prefix;
    description += "(unnamed).tmp";
    return TempFile(std::move(description), std::move(unnamed), true,
                    std::string(prefix));
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = namedPathIn(folder, prefix);
    UniqueFd fd = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0666, error);
    if (fd) {
      return TempFile(std::move(path), std::move(fd), false,
                      std::string(prefix));
    }
    if (errno != EEXIST) return std::nullopt;
  }
  setError(error, fileError("no free temporary name", "create in " + folder));
  return std::nullopt;
}

TempFile::TempFile(std::string path, UniqueFd fd, bool unnamed,
                   std::string prefix)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      unnamed_(unnamed),
      prefix_(std::move(prefix)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      unnamed_(other.unnamed_),
      prefix_(std::move(other.prefix_)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!committed_ && !unnamed_) ::unlink(path_.c_str());
}

bool TempFile::commitAs(const std::string& target, ErrorValue* error) {
  assert(!committed_ && "a temporary file is committed once");
  if (unnamed_) return commitUnnamedAs(target, error);
  if (::close(fd_.release()) != 0) {
    setErrnoError(error, "close", path_);
    return false;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    setErrnoError(error, "rename to " + target + " from", path_);
    return false;
  }
  committed_ = true;
  return true;
}

// Gives the unnamed file the name, which must not exist yet (EEXIST).
// Through /proc where it is mounted; AT_EMPTY_PATH needs a privilege that
// ordinary processes lack on most kernels, so it is only the second way.
bool TempFile::linkUnnamedTo(const std::string& name, ErrorValue* error) {
  const std::string self = procPathOf(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  const int procErrno = errno;
  if (procErrno != EEXIST &&
      ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  errno = procErrno;
  setErrnoError(error, "link", name);
  return false;
}

bool TempFile::commitUnnamedAs(const std::string& target, ErrorValue* error) {
  // Where nothing stands at target yet, the link itself puts the whole
  // file in place, and nothing named is ever left behind.
  std::string linked = target;
  bool direct = linkUnnamedTo(target, error);
  if (!direct && errno != EEXIST) return false;
  for (int attempt = 0; !direct && attempt < kNameAttempts; ++attempt) {
    linked = namedPathIn(folderOf(target), prefix_);
    if (linkUnnamedTo(linked, error)) break;
    if (errno != EEXIST) return false;
    linked.clear();
  }
  if (linked.empty()) {
    setError(error, fileError("no free temporary name", "link " + target));
    return false;
  }
  if (::close(fd_.release()) != 0) {
    setErrnoError(error, "close", path_);
    ::unlink(linked.c_str());
    return false;
  }
  if (!direct && ::rename(linked.c_str(), target.c_str()) != 0) {
    setErrnoError(error, "rename to " + target + " from", linked);
    ::unlink(linked.c_str());
    return false;
  }
  committed_ = true;
  return true;
}

std::string unusedPathIn(const std::string& folder, std::string_view prefix,
                         size_t randomLength) {
  std::string start = folder;
  if (!start.empty() && start.back() != '/') start += '/';
  start += prefix;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = start + randomText(randomLength, kLettersAndDigits);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return path;
  }
  return "";
}

UniqueFd openUnnamedFileIn(const std::string& folder) {
  UniqueFd unnamed = openFile(folder, O_TMPFILE | O_RDWR, 0600);
  if (unnamed) return unnamed;
  // Some file systems have no unnamed files: a named one, unlinked at
  // once, is the same.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string path = namedPathIn(folder, ".unnamed-");
    UniqueFd named = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (named) {
      ::unlink(path.c_str());
      return named;
    }
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

}  // namespace base
