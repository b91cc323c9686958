#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/RetryOnEintr.h"
#include "resbundle/KXPack/DZlib.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackCancel.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/KXPack/PackRestorer.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/KXPack/utils/KXUtility.h"

namespace pf = packformat;

namespace {

using kxpack::cancelled;

// Reads of the pack go through one mapped window at a time; a window spans
// at least this many bytes so that a run of small records shares one
// mapping.
constexpr int64_t kReadWindow = 1 << 20;
// An index document larger than this is refused: it would be held in
// memory whole by the XML parser.
constexpr uint64_t kMaxIndexLength = 256u << 20;

// Adds without wrapping; false when the sum exceeds limit.
bool addWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t* sum) {
  if (a > limit || b > limit - a) return false;
  *sum = a + b;
  return true;
}

// A pack file opened for reading and seen through one read-only window.
class PackSource {
 public:
  // False when the file cannot be opened, is empty, or is 2 GiB or more
  // (views address it with signed 32-bit sizes).
  bool open(const std::string& path) {
    fd_ = base::openFile(path, O_RDONLY);
    struct stat st;
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0 || st.st_size <= 0 ||
        st.st_size > pf::kMaxProductSize) {
      return false;
    }
    size_ = st.st_size;
    return map_.setfd(fd_.get(), static_cast<int>(size_));
  }

  int64_t size() const { return size_; }

  // The bytes [offset, offset + length), valid until the next call; null
  // when the range is not inside the file or cannot be mapped.
  const unsigned char* view(uint64_t offset, size_t length) {
    uint64_t end = 0;
    if (length == 0 ||
        !addWithin(offset, length, static_cast<uint64_t>(size_), &end)) {
      return nullptr;
    }
    const auto start = static_cast<int64_t>(offset);
    if (window_ == nullptr || start < windowStart_ ||
        static_cast<int64_t>(end) > windowStart_ + windowLength_) {
      map_.release();
      window_ = nullptr;
      const int64_t span = std::min<int64_t>(
          std::max<int64_t>(static_cast<int64_t>(length), kReadWindow),
          size_ - start);
      window_ = static_cast<const unsigned char*>(
          map_.get(static_cast<int>(start), static_cast<int>(span)));
      if (window_ == nullptr) return nullptr;
      windowStart_ = start;
      windowLength_ = span;
    }
    return window_ + (start - windowStart_);
  }

 private:
  base::UniqueFd fd_;
  MMapFile map_;
  int64_t size_ = 0;
  const unsigned char* window_ = nullptr;
  int64_t windowStart_ = 0;
  int64_t windowLength_ = 0;
};

// The index text is first given this much room, or its recorded length
// when that is less; it grows by doubling (up to kMaxIndexLength) when the
// recorded length is wrong.
constexpr size_t kFirstIndexRoom = 8 << 20;

// Room for the index text: anonymous memory whose pages the kernel
// provides all at once when it is made, where a string would clear them
// and take a page fault for each (a pack of 20,000 files has an index of
// about 6 MiB, and faults are dear in a virtual machine). Grown room keeps
// the bytes before it.
class TextArea {
 public:
  TextArea() = default;
  TextArea(const TextArea&) = delete;
  TextArea& operator=(const TextArea&) = delete;
  ~TextArea() {
    if (data_ != nullptr) munmap(data_, size_);
  }

  char* data() const { return data_; }
  size_t size() const { return size_; }

  // False when the memory cannot be had; the area is then unchanged.
  // Requires: size > 0.
  bool resize(size_t size) {
    if (size == size_) return true;
    void* area = data_ == nullptr
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0)
                     : mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (area == MAP_FAILED) return false;
    data_ = static_cast<char*>(area);
    size_ = size;
    return true;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Inflates (or copies) the stored index into *text, checking its checksum
// against the expected one; *length: the length of the text.
bool copyIndex(PackSource* source, const KXPackFiles& pack, uint64_t start,
               uint64_t stored, TextArea* text, size_t* length) {
  const bool compressed = pack.filesXMLIsCompressed();
  const uint32_t expected =
      compressed ? pack.filesXMLCompressCrc32() : pack.filesXMLCrc32();
  DZlib decompressor;
  if (compressed && decompressor.Init(0, 0) != Z_OK) return false;
  // One byte past the limit, so that a longer text is seen.
  if (!text->resize(static_cast<size_t>(
          std::min<uint64_t>({pack.filesXMLLength() + 1, kFirstIndexRoom,
                              kMaxIndexLength + 1})))) {
    return false;
  }
  uint32_t crc = 0;
  uint64_t written = 0;
  // Room for the next bytes of text: false when the text would pass the
  // limit.
  const auto makeRoom = [&](size_t wanted) {
    while (text->size() - written < wanted) {
      if (text->size() > kMaxIndexLength ||
          !text->resize(static_cast<size_t>(std::min<uint64_t>(
              2 * text->size() + wanted, kMaxIndexLength + 1)))) {
        return false;
      }
    }
    return true;
  };
  for (uint64_t done = 0; done < stored;) {
    if (cancelled()) return false;
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(pf::kPieceSize, stored - done));
    const unsigned char* piece = source->view(start + done, size);
    if (piece == nullptr) return false;
    done += size;
    crc = myCRC32(crc, piece, size);
    if (!compressed) {
      if (!makeRoom(size)) return false;
      std::memcpy(text->data() + written, piece, size);
      written += size;
      if (written > kMaxIndexLength) return false;
      continue;
    }
    decompressor.SetNextIn(piece, static_cast<unsigned>(size));
    do {
      if (!makeRoom(1)) return false;
      const size_t room = static_cast<size_t>(std::min<uint64_t>(
          text->size() - written, std::numeric_limits<unsigned>::max()));
      decompressor.SetNextOut(
          reinterpret_cast<unsigned char*>(text->data() + written),
          static_cast<unsigned>(room));
      // inflate's result is not looked at, as the format's reader never
      // does: the stored bytes have passed their checksum by the end, and a
      // stream that is damaged all the same stops early, leaving text that
      // does not parse. A call that fails makes no progress, which ends the
      // round.
      decompressor.Decompress(false);
      written += room - decompressor.GetAvailOut();
      if (written > kMaxIndexLength) return false;
    } while (decompressor.GetAvailOut() == 0);
  }
  *length = static_cast<size_t>(written);
  return crc == expected;
}

}  // namespace

bool KXPackFiles::startUnpack(const std::string& packPath,
                              const std::string& folder) {
  uint64_t headerPos = 0;
  std::unique_ptr<KXPackFiles> pack =
      searchAndRestorePackFiles(packPath, &headerPos);
  if (!pack) return false;
  return outPackAllFiles(packPath, headerPos, folder, pack.get());
}

std::unique_ptr<KXPackFiles> KXPackFiles::searchAndRestorePackFiles(
    const std::string& path, uint64_t* headerPos) {
  uint64_t found = 0;
  if (!searchPackOffset(path, &found)) return nullptr;
  if (headerPos != nullptr) *headerPos = found;
  return makeAllPackHeader(path, found);
}

bool KXPackFiles::searchPackOffset(const std::string& path,
                                   uint64_t* headerPos) {
  if (path.empty() || headerPos == nullptr) return false;
  PackSource source;
  if (!source.open(path)) return false;
  const int64_t size = source.size();
  if (size < static_cast<int64_t>(pf::kHeaderSize)) return false;
  if (isCanncelled()) return false;
  // Window i starts at i * G and reaches kHeaderSize - 1 bytes past the
  // next window's start, so a block that straddles a boundary is tested in
  // the window where it starts and the lowest offset is found first.
  const int64_t g = allocationGranularity();
  const std::string_view signature = pf::kSignatures[0].text;
  for (int64_t start = 0; start + static_cast<int64_t>(pf::kHeaderSize) <= size;
       start += g) {
    if (isCanncelled()) return false;
    const int64_t end =
        std::min<int64_t>(size, start + g + pf::kHeaderSize - 1);
    const unsigned char* window = source.view(static_cast<uint64_t>(start),
                                              static_cast<size_t>(end - start));
    if (window == nullptr) return false;
    // Candidates j: j < G and j + kHeaderSize <= window length.
    const int64_t lastCandidate =
        std::min<int64_t>(g - 1, end - start - pf::kHeaderSize);
    const size_t searchLength =
        static_cast<size_t>(lastCandidate) + signature.size();
    for (size_t from = 0; from + signature.size() <= searchLength;) {
      const void* hit = memmem(window + from, searchLength - from,
                               signature.data(), signature.size());
      if (hit == nullptr) break;
      const size_t j =
          static_cast<size_t>(static_cast<const unsigned char*>(hit) - window);
      if (isValidFilesSignature(window + j)) {
        *headerPos = static_cast<uint64_t>(start) + j;
        return true;
      }
      from = j + 1;
    }
  }
  return false;
}

std::unique_ptr<KXPackFiles> KXPackFiles::makeAllPackHeader(
    const std::string& path, uint64_t headerPos) {
  PackSource source;
  if (path.empty() || !source.open(path)) return nullptr;
  const unsigned char* block = source.view(headerPos, pf::kHeaderSize);
  std::unique_ptr<KXPackFiles> pack = buildPackHeader(block);
  if (!pack) return nullptr;

  const uint64_t stored = pack->filesXMLIsCompressed()
                              ? pack->filesXMLCompressLength()
                              : pack->filesXMLLength();
  if (stored == 0) return isCanncelled() ? nullptr : std::move(pack);

  uint64_t start = 0, end = 0;
  if (!addWithin(headerPos, pack->filesXMLOffset(), INT64_MAX, &start) ||
      !addWithin(start, stored, static_cast<uint64_t>(source.size()), &end)) {
    return nullptr;
  }
  TextArea text;
  size_t length = 0;
  if (!copyIndex(&source, *pack, start, stored, &text, &length)) return nullptr;
  if (!buildPackHeaderDetail(std::string_view(text.data(), length),
                             pack.get())) {
    return nullptr;
  }
  if (isCanncelled()) return nullptr;
  return pack;
}

namespace {

// The records of groups, in order.
std::vector<const KXPackSingleFile*> recordsOf(
    std::span<const KXPackGroup* const> groups) {
  size_t count = 0;
  for (const KXPackGroup* group : groups) {
    if (group != nullptr) count += group->fileRecordCount();
  }
  std::vector<const KXPackSingleFile*> records;
  records.reserve(count);
  for (const KXPackGroup* group : groups) {
    if (group == nullptr) continue;
    for (size_t i = 0; i < group->fileRecordCount(); ++i) {
      records.push_back(group->fileRecordAtIndex(i));
    }
  }
  return records;
}

// Starts the progress figures of a restore of records. A damaged index may
// claim lengths that add up past any real file's; the total then stops at
// the largest figure.
void beginProgress(const std::vector<const KXPackSingleFile*>& records) {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  uint64_t bytes = 0;
  for (const KXPackSingleFile* record : records) {
    const uint64_t length = record == nullptr ? 0 : record->fileLength();
    bytes = length > kLargest - bytes ? kLargest : bytes + length;
  }
  PackProgress::begin(records.size(), bytes);
}

bool restoreRecords(const std::string& packPath, uint64_t headerPos,
                    const std::string& folder,
                    const std::vector<const KXPackSingleFile*>& records) {
  PackRestorer restorer(headerPos, folder, KXPackFiles::packThreadCount());
  return restorer.open(packPath) && restorer.run(records);
}

}  // namespace

bool KXPackFiles::outPackAllFiles(const std::string& packPath,
                                  uint64_t headerPos, const std::string& folder,
                                  const KXPackFiles* pack) {
  if (folder.empty() || packPath.empty() || pack == nullptr) return false;
  std::vector<const KXPackGroup*> groups;
  for (size_t i = 0; i < pack->packGroupCount(); ++i) {
    groups.push_back(pack->packGroupAtIndex(i));
  }
  const std::vector<const KXPackSingleFile*> records = recordsOf(groups);
  beginProgress(records);
  return restoreRecords(packPath, headerPos, folder, records);
}

bool KXPackFiles::outPackGroup(const std::string& packPath, uint64_t headerPos,
                               const std::string& folder,
                               const KXPackGroup* group) {
  if (group == nullptr || group->fileRecordCount() == 0) return true;
  if (folder.empty() || packPath.empty()) return false;
  return restoreRecords(packPath, headerPos, folder, recordsOf({&group, 1}));
}

bool KXPackFiles::outPackSingleFile(const std::string& packPath,
                                    uint64_t headerPos,
                                    const std::string& folder,
                                    const KXPackSingleFile* record) {
  if (record == nullptr || folder.empty()) return false;
  return restoreRecords(packPath, headerPos, folder, {record});
}
