/*
 * Growable byte buffers kept either in heap memory or in a file seen through page-aligned
 * mappings. MMapFile holds one descriptor (the caller's, or an anonymous temporary file it owns),
 * grows that file by writing one byte at the wanted size, and maps ranges on request, tracking at
 * most one view while getmore hands out untracked ones. MMapBuf keeps its data on the heap until
 * it reaches kFileModeThreshold, then moves it into its MMapFile and from then on appends with
 * positional writes rather than through views. When the file came from a file source, a background
 * fdatasync starts every 16 MiB written, and finishInto waits for it before truncating or copying
 * the result out.
 */
#include "resbundle/KXPack/store/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/FileIO.h"
#include "base/RetryOnEintr.h"
#include "dispatch/ConcurrentQueue.h"
#include "resbundle/KXPack/utils/KXUtility.h"

namespace {

// Flushes at once, so the message appears even when stdout is buffered.
void report(const char* format, long a, long b = 0) {
  std::printf(format, a, b);
  std::fflush(stdout);
}

bool writeAt(int fd, const void* data, int length, int64_t offset) {
  return base::writeAll(
      fd, {static_cast<const uint8_t*>(data), static_cast<size_t>(length)},
      static_cast<uint64_t>(offset));
}

// The fallback of writeRangeTo where the kernel cannot copy between the two
// files itself.
bool copyByReading(int in, int64_t from, int out, int64_t length) {
  constexpr size_t kPiece = 1 << 20;
  auto piece = std::make_unique<unsigned char[]>(kPiece);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, kPiece));
    const std::optional<size_t> got =
        base::readFull(in, {piece.get(), want}, static_cast<uint64_t>(from));
    // A read that returns nothing fails the copy, so a source that ends before length bytes cannot
    // make the loop spin.
    if (!got || *got == 0 || !base::writeAll(out, {piece.get(), *got})) {
      return false;
    }
    from += static_cast<int64_t>(*got);
    length -= static_cast<int64_t>(*got);
  }
  return true;
}

}  // namespace

// Reads the page size once here, so the cached value is ready before any mapping is made.
MMapFile::MMapFile() { (void)allocationGranularity(); }

int MMapFile::allocationGranularity() {
  static const int granularity = static_cast<int>(sysconf(_SC_PAGESIZE));
  return granularity;
}

bool MMapFile::setfile(std::FILE* stream, int size) {
  clear();
  if (stream == nullptr) return false;
  return setfd(fileno(stream), size);
}

// Takes an existing descriptor read-only without owning it: clear() has emptied ownedFd_, so the
// caller keeps and closes fd. A size of zero or less is refused.
bool MMapFile::setfd(int fd, int size) {
  clear();
  if (fd < 0 || size <= 0) return false;
  fd_ = fd;
  size_ = size;
  readOnly_ = true;
  return true;
}

// Marks fd as the caller's writable file, so resize grows it instead of opening an anonymous
// temporary file; size starts at 0, so the first resize goes ahead.
void MMapFile::growInto(int fd) {
  clear();
  fd_ = fd;
  callersFile_ = true;
  readOnly_ = false;
}

bool MMapFile::resize(int size) {
  release();
  // Only growth is accepted: asking for the current size or less fails, and the tracked view has
  // been unmapped either way.
  if (size_ >= size) return false;
  size_ = size;
  if (fd_ < 0 && !callersFile_) {
    ownedFd_ = KXUtility::openAnonymousTempFile();
    fd_ = ownedFd_.get();
  }
  bool ok = fd_ >= 0;
  if (ok) {
    // Writing back the byte found at offset size (0 past the end) makes the
    // file at least size + 1 bytes long without touching its content.
    unsigned char byte = 0;
    ok = base::retryOnEintr([&] { return pread(fd_, &byte, 1, size); }) >= 0 &&
         base::retryOnEintr([&] { return pwrite(fd_, &byte, 1, size); }) == 1;
  }
  if (!ok) {
    ownedFd_.reset();
    fd_ = -1;  // A caller's file is not grown again either.
    size_ = 0;
    report(
        "Internal compiler error #12345: error creating mmap the size of "
        "%d.\n",
        size);
    return false;
  }
  return true;
}

void* MMapFile::mapRange(int offset, int size, int* mappedSize,
                         void** viewStart) {
  if (size_ == 0 || offset < 0 || size < 0 || int64_t{offset} + size > size_ ||
      fd_ < 0) {
    report(
        "Internal compiler error #12345: error mmapping file (%d, %d) is "
        "out of range.\n",
        offset, size);
    return nullptr;
  }
  // A mapping must start on a page boundary, so it begins lead bytes early and the caller gets a
  // pointer lead bytes in; with 4096-byte pages, offset 10000 and size 100 give lead 1808, a
  // 1908-byte mapping from offset 8192, and a pointer 1808 bytes into it.
  const int lead = offset % allocationGranularity();
  const size_t length = static_cast<size_t>(size) + lead;
  const int prot = readOnly_ ? PROT_READ : PROT_READ | PROT_WRITE;
  // Populating at once costs one system call instead of a fault per page.
  void* view = mmap(nullptr, length, prot, MAP_SHARED | MAP_POPULATE, fd_,
                    offset - lead);
  if (view == MAP_FAILED) {
    report(
        "Internal compiler error #12345: error mmapping datablock to "
        "%d.\n",
        static_cast<long>(length));
    return nullptr;
  }
  *viewStart = view;
  *mappedSize = static_cast<int>(length);
  return static_cast<unsigned char*>(view) + lead;
}

void* MMapFile::get(int offset, int size) {
  if (size == 0) return nullptr;
  // One tracked view at a time: callers release() it before the next get; further views come from
  // getmore.
  assert(!view_ && "!m_pView");
  int mapped = 0;
  void* start = nullptr;
  void* p = mapRange(offset, size, &mapped, &start);
  if (p == nullptr) return nullptr;
  view_ = start;
  viewSize_ = mapped;
  return p;
}

void* MMapFile::get(int offset, int* size) {
  if (size == nullptr) return nullptr;
  void* p = get(offset, *size);
  // Reports the mapped length, which includes the lead bytes before the returned pointer, not the
  // size asked for.
  if (p != nullptr) *size = viewSize_;
  return p;
}

// The view is not recorded in view_, so release() leaves it mapped; the caller frees it with
// release(view, size), passing the size it asked for.
void* MMapFile::getmore(int offset, int size) {
  if (size == 0) return nullptr;
  int mapped = 0;
  void* start = nullptr;
  return mapRange(offset, size, &mapped, &start);
}

void MMapFile::release() {
  if (view_ == nullptr) return;
  munmap(view_, viewSize_);
  view_ = nullptr;
  viewSize_ = 0;
}

void MMapFile::release(void* view, int size) {
  if (view == nullptr) return;
  const auto address = reinterpret_cast<uintptr_t>(view);
  // Every mapping starts on a page boundary, so the pointer's distance from the boundary below it
  // is the lead mapRange added, and size plus lead is the mapped length.
  const uintptr_t lead = address % allocationGranularity();
  munmap(reinterpret_cast<void*>(address - lead), size + lead);
}

void MMapFile::clear() {
  release();
  ownedFd_.reset();
  fd_ = -1;
  callersFile_ = false;
  size_ = 0;
}

// Synchronously writes back at most the tracked view's length; views from getmore are not covered.
void MMapFile::flush(int length) {
  if (view_ == nullptr || length <= 0) return;
  msync(view_, std::min(length, viewSize_), MS_SYNC);
}

MMapBuf::MMapBuf() { (void)MMapFile::allocationGranularity(); }

// The background fdatasync still uses the file's descriptor, so it has to end before clear()
// closes an owned temporary file.
MMapBuf::~MMapBuf() {
  flush_.wait();
  file_.clear();
}

int MMapBuf::getlen() const { return fileMode_ ? used_ : memory_.getlen(); }

int MMapBuf::getsize() const {
  return fileMode_ ? file_.getsize() : memory_.getlen();
}

bool MMapBuf::resize(int length) {
  if (length < 0) return false;
  // Below the threshold the bytes stay on the heap; once in file mode the buffer never goes back
  // to memory mode.
  if (!fileMode_ && length < kFileModeThreshold) {
    return memory_.resize(length);
  }
  // Within the allocation only the used length moves, and the file is never shrunk here.
  if (fileMode_ && allocated_ >= length) {
    used_ = length;
    return true;
  }
  // Growth adds kFileGrowth of slack, so a run of small appends seldom grows the file; the
  // allocation is capped at INT_MAX because sizes are ints.
  const int newAllocation = static_cast<int>(
      std::min<int64_t>(int64_t{length} + kFileGrowth, INT_MAX));
  file_.release();
  // The file source is asked only once, on the first switch to file mode, and only a buffer given
  // one flushes in the background.
  if (!fileMode_ && fileSource_) {
    file_.growInto(fileSource_());
    fileSource_ = nullptr;
    flushes_ = true;
  }
  if (!file_.resize(newAllocation)) return false;
  allocated_ = newAllocation;
  const int inMemory = fileMode_ ? 0 : memory_.getlen();
  if (inMemory > 0) {
    // Written rather than copied through a view: a 16 MiB view would count
    // against the process's memory on top of the heap copy.
    if (!writeAt(file_.descriptor(), memory_.get(), inMemory, 0)) {
      return false;  // Still in memory mode, unchanged.
    }
    memory_.resize(0);
  }
  fileMode_ = 1;
  used_ = length;
  return true;
}

// Returns the offset where the data now starts, or 0 when nothing was added; since 0 is also the
// offset of a first append, append judges success by the length instead.
int MMapBuf::add(const void* data, int length) {
  if (data == nullptr || length <= 0) return 0;
  const int oldLength = getlen();
  const int64_t newLength = int64_t{oldLength} + length;
  if (newLength > INT_MAX || !resize(static_cast<int>(newLength))) return 0;
  // Checked after resize, which may just have switched the buffer to file mode.
  if (fileMode_) {
    if (!writeAt(file_.descriptor(), data, length, oldLength)) {
      // A failed write restores the old length; the larger allocation stays.
      resize(oldLength);
      return 0;
    }
    if (flushes_) flushInBackground(newLength);
    return oldLength;
  }
  void* p = get(oldLength, length);
  if (p == nullptr) {
    resize(oldLength);
    return 0;
  }
  std::memcpy(p, data, length);
  release();
  return oldLength;
}

bool MMapBuf::append(const void* data, size_t length) {
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX)) return false;
  const int before = getlen();
  add(data, static_cast<int>(length));
  return getlen() == int64_t{before} + static_cast<int64_t>(length);
}

bool MMapBuf::appendRange(MMapBuf* other, int offset, int length) {
  constexpr int kPiece = 1 << 20;
  if (offset < 0 || length < 0 || int64_t{offset} + length > other->getlen()) {
    return false;
  }
  bool ok = true;
  // Copies through views of other of at most 1 MiB, each released before the next, so only one
  // piece of it is mapped at a time; 2.5 MiB takes three pieces.
  for (int done = 0; ok && done < length; done += kPiece) {
    const int size = std::min(kPiece, length - done);
    const void* piece = other->get(offset + done, size);
    ok = piece != nullptr && append(piece, static_cast<size_t>(size));
    other->release();
  }
  return ok;
}

bool MMapBuf::writeRangeTo(int out, int offset, int length) {
  if (offset < 0 || length < 0 || int64_t{offset} + length > getlen()) {
    return false;
  }
  if (!fileMode_) {
    return base::writeAll(out,
                          {static_cast<const uint8_t*>(memory_.get()) + offset,
                           static_cast<size_t>(length)});
  }
  // copy_file_range advances from itself, so each round goes on where the last one ended, and a
  // partial copy only lowers length.
  loff_t from = offset;
  while (length > 0) {
    const ssize_t n = base::retryOnEintr([&] {
      return copy_file_range(file_.descriptor(), &from, out, nullptr,
                             static_cast<size_t>(length), 0);
    });
    // These errors mean the kernel cannot copy between these two files, as across file systems;
    // what is left from the current from is then copied through a buffer.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                  errno == EOPNOTSUPP)) {
      return copyByReading(file_.descriptor(), from, out, length);
    }
    // Zero bytes copied means the source ended early, which fails the copy instead of looping.
    if (n <= 0) return false;
    length -= static_cast<int>(n);
  }
  return true;
}

void MMapBuf::flushInBackground(int64_t end) {
  // The disk's flush costs about as much whatever was written before it:
  // one flush per this many bytes keeps the final one short.
  constexpr int64_t kFlushStep = 16 << 20;
  // At most one flush runs at a time, and each starts at least 16 MiB past the previous start
  // mark; with flushStart_ at 20 MiB, appends up to 36 MiB start none.
  if (end - flushStart_ < kFlushStep || flushing_.load()) return;
  flushStart_ = end;
  flushing_.store(true);
  flush_.enter();
  // The file outlives the buffer's use of it (setFileSource), and the
  // buffer waits for the flush before it ends.
  dispatch::ConcurrentQueue::shared().async([this, fd = file_.descriptor()] {
    base::retryOnEintr([fd] { return fdatasync(fd); });
    flushing_.store(false);
    flush_.leave();
  });
}

void MMapBuf::setFileSource(std::function<int()> source) {
  fileSource_ = std::move(source);
}

bool MMapBuf::finishInto(int fd) {
  flush_.wait();
  // When the buffer grew inside the destination file itself, the data is already in place and only
  // the slack past used_ is cut off; any other descriptor gets a copy of the used bytes.
  if (fileMode_ && fd == file_.descriptor()) {
    file_.release();
    return base::retryOnEintr([&] { return ftruncate(fd, used_); }) == 0;
  }
  return writeRangeTo(fd, 0, getlen());
}

// In file mode this maps the whole allocation as the tracked view, which has to be released before
// another get.
void* MMapBuf::get() { return fileMode_ ? get(0, allocated_) : memory_.get(); }

void* MMapBuf::get(int offset, int size) {
  if (!fileMode_) return static_cast<unsigned char*>(memory_.get()) + offset;
  return file_.get(offset, size);
}

void* MMapBuf::get(int offset, int* size) {
  if (size == nullptr) return nullptr;
  return get(offset, *size);
}

void* MMapBuf::getmore(int offset, int size) {
  if (!fileMode_) return static_cast<unsigned char*>(memory_.get()) + offset;
  return file_.getmore(offset, size);
}

void MMapBuf::release() {
  if (fileMode_) file_.release();
}

void MMapBuf::release(void* view, int size) {
  if (fileMode_) file_.release(view, size);
}

void MMapBuf::clear() {
  if (fileMode_) file_.clear();
}

void MMapBuf::flush(int length) {
  if (fileMode_) file_.flush(length);
}
