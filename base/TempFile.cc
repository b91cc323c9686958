#include "base/TempFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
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

// A name nobody else is likely to pick; O_EXCL settles any clash.
std::string randomSuffix() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
           static_cast<uint64_t>(now.tv_sec) ^
           static_cast<uint64_t>(::getpid()) << 40;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

std::optional<TempFile> TempFile::createBeside(const std::string& target,
                                               std::string_view prefix,
                                               ErrorValue* error) {
  const std::string folder = folderOf(target);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = folder + "/";
    path += prefix;
    path += randomSuffix() + ".tmp";
    UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666, error);
    if (fd) return TempFile(std::move(path), std::move(fd));
    if (errno != EEXIST) return std::nullopt;
  }
  setError(error, fileError("no free temporary name", "create in " + folder));
  return std::nullopt;
}

TempFile::TempFile(std::string path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!committed_) ::unlink(path_.c_str());
}

bool TempFile::commitAs(const std::string& target, ErrorValue* error) {
  assert(!committed_ && "a temporary file is committed once");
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

}  // namespace base
