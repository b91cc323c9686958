#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/AtomicWrite.h"
#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/RetryOnEintr.h"
#include "base/TempFile.h"
#include "resbundle/KXPack/FileDeflater.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackCancel.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/PackIndexWriter.h"
#include "resbundle/KXPack/PackProgress.h"
#include "resbundle/KXPack/ParallelPacker.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/KXPack/utils/KXUtility.h"

namespace pf = packformat;

namespace {

using kxpack::cancelled;

// The start of the name of the product's temporary file beside the
// destination while it is written.
constexpr std::string_view kTempPrefix = ".kxpack-";

uint64_t measuredLength(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size > 0
             ? static_cast<uint64_t>(st.st_size)
             : 0;
}

// A plain read-only open (base::openForReading is the scan's non-blocking
// one, with the file's attributes).
base::UniqueFd openReadOnly(const std::string& path) {
  return base::openFile(path, O_RDONLY);
}

// The thread count set by setPackThreadCount; 0 follows the affinity mask.
std::atomic<int> packThreadSetting{0};

int processorsInAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Makes sure the folder that holds path exists, creating it with its
// missing parents.
bool ensureParentFolder(const std::string& path) {
  return base::createFolders(base::folderOf(path));
}

// The descriptor of the product's file beside destination, made on first
// use (unnamed where the file system allows: a killed run leaves nothing),
// or -1 when it cannot be made.
int openProductFile(const std::string& destination,
                    std::optional<base::TempFile>* product) {
  if (!*product) {
    if (!ensureParentFolder(destination)) return -1;
    std::optional<base::TempFile> made =
        base::TempFile::createBeside(destination, kTempPrefix, nullptr);
    if (!made) return -1;
    product->emplace(std::move(*made));
  }
  return *product ? (*product)->fd() : -1;
}

// Starts the progress figures of a pack of the files the scan found.
void beginProgress(const KXPackFiles::ScanLists& lists) {
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const auto& list : lists) {
    if (!list) continue;
    for (size_t i = 0; i < list->singleFileCount(); ++i) {
      ++files;
      bytes += list->singleFileAtIndex(i)->fileLength();
    }
  }
  PackProgress::begin(files, bytes);
}

// Copies bytes [offset, offset + length) of buffer to fd, stopping early
// when a cancel arrives. Without a checksum to compute on the way, the
// buffer hands its bytes to the file directly (in the kernel, in file
// mode), in pieces so that a cancel still stops it; otherwise they go
// through views of one piece at a time, each added to *checksum.
bool copyRange(MMapBuf* buffer, int64_t offset, int64_t length, int fd,
               uint32_t* checksum) {
  if (checksum == nullptr && !cancelled()) {
    constexpr int64_t kCopyPiece = 16 << 20;
    for (int64_t done = 0; done < length; done += kCopyPiece) {
      const int size =
          static_cast<int>(std::min<int64_t>(kCopyPiece, length - done));
      if (!buffer->writeRangeTo(fd, static_cast<int>(offset + done), size) ||
          cancelled()) {
        return false;
      }
    }
    return true;
  }
  uint32_t crc = 0;
  bool ok = true;
  buffer->setro(true);
  for (int64_t done = 0; ok && done < length;) {
    const int size =
        static_cast<int>(std::min<int64_t>(pf::kPieceSize, length - done));
    const auto* piece = static_cast<const unsigned char*>(
        buffer->get(static_cast<int>(offset + done), size));
    ok = piece != nullptr &&
         base::writeAll(fd, {piece, static_cast<size_t>(size)});
    if (ok && checksum != nullptr) crc = myCRC32(crc, piece, size);
    buffer->release();
    done += size;
    if (cancelled()) ok = false;
  }
  buffer->setro(false);
  if (ok && checksum != nullptr) *checksum = crc;
  return ok;
}

}  // namespace

void KXPackFiles::setPackThreadCount(int count) {
  packThreadSetting.store(std::max(0, count));
}

int KXPackFiles::packThreadCount() {
  const int setting = packThreadSetting.load();
  return setting > 0 ? setting : processorsInAffinityMask();
}

bool KXPackFiles::startPack(const std::string& destination,
                            const std::vector<std::string>& folders) {
  // The product is assembled in the file that will take the destination's
  // place, so putting it there costs no copy (declared first: the buffer
  // refers to it).
  std::optional<base::TempFile> product;
  MMapBuf buffer;
  buffer.setFileSource([&] { return openProductFile(destination, &product); });
  if (destination.empty()) return false;
  // A folder that cannot be listed whole fails the run: a pack that
  // silently lacks files would be taken for the whole folder.
  const std::optional<ScanLists> lists =
      searchVecSingleFileListInFolder(folders);
  if (!lists || lists->empty()) return false;
  beginProgress(*lists);

  // An existing destination that cannot be read must not be replaced by a
  // product that lacks its bytes.
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) {
    if (!KXUtility::fileExist(destination)) return false;
    if (!writeFileToMapBuf(destination, &buffer)) return false;
  }

  constexpr uint64_t kNotFound = std::numeric_limits<uint64_t>::max();
  uint64_t headerPos = kNotFound;
  std::unique_ptr<KXPackFiles> pack =
      searchAndRestorePackFiles(destination, &headerPos);
  if (!pack) {
    if (headerPos != kNotFound) return false;  // A pack that is damaged.
    headerPos = static_cast<uint64_t>(buffer.getlen());
    pack = std::make_unique<KXPackFiles>();
    const unsigned char zeros[pf::kHeaderSize] = {};
    if (!buffer.append(zeros, sizeof zeros)) return false;
  }

  const bool ok =
      startPack_packFilesAndIndex(*lists, &buffer, headerPos, pack.get()) &&
      startPack_setupPackFileHeader(pack.get(), headerPos, &buffer) &&
      startPack_outputProduct(destination, &buffer, &product);
  return ok && !isCanncelled();
}

bool KXPackFiles::startPack_packFilesAndIndex(const ScanLists& lists,
                                              MMapBuf* buffer,
                                              uint64_t headerPos,
                                              KXPackFiles* pack) {
  const int threads = packThreadCount();
  if (threads > 1) {
    ParallelPacker::Options options;
    options.threads = threads;
    return ParallelPacker(std::move(options))
        .run(lists, buffer, headerPos, pack);
  }
  return startPack_packAllFiles(lists, buffer, headerPos, pack) &&
         startPack_packConfigureFile(pack, headerPos, buffer);
}

bool KXPackFiles::startPack_packAllFiles(const ScanLists& lists,
                                         MMapBuf* buffer, uint64_t headerPos,
                                         KXPackFiles* pack) {
  if (pack == nullptr || buffer == nullptr || lists.empty()) return false;
  for (const auto& list : lists) {
    if (isCanncelled()) break;
    if (!list || list->singleFileCount() == 0) continue;
    auto group = std::make_unique<KXPackGroup>();
    KXPackGroup* added = group.get();
    pack->addPackGroup(std::move(group));
    if (!startPack_packFilesInFolder(list.get(), buffer, headerPos, added)) {
      return false;
    }
  }
  return !isCanncelled();
}

bool KXPackFiles::startPack_packFilesInFolder(
    const KXSingleFileListInFolder* list, MMapBuf* buffer, uint64_t headerPos,
    KXPackGroup* group) {
  if (list == nullptr || buffer == nullptr || group == nullptr) return false;
  FileDeflater deflater;
  // Each piece is finished once its output is in the product.
  deflater.setPieceCounter(PackProgress::addBytes);
  BufferOutput output(buffer);
  for (size_t i = 0; i < list->singleFileCount(); ++i) {
    if (isCanncelled()) return false;
    const KXSingleFileInFolder* file = list->singleFileAtIndex(i);
    // A sub-path is never cut: one that does not fit fails the run before
    // anything is written.
    if (!subPathFitsIndex(file->subFilePath())) return false;
    const int start = buffer->getlen();
    const PackedFile packed = deflateScannedFile(*file, &deflater, &output);
    if (!packed.ok) return false;
    group->addFileRecord(
        packedFileRecord(*file, packed.stream, static_cast<uint64_t>(start),
                         static_cast<uint64_t>(buffer->getlen()), headerPos));
    PackProgress::addFile(0);
  }
  return !isCanncelled();
}

bool KXPackFiles::compressFileToMapBuf(const std::string& path, MMapBuf* buffer,
                                       uint32_t* contentCrc,
                                       uint32_t* storedCrc) {
  uint32_t ignoredContent = 0, ignoredStored = 0;
  if (contentCrc == nullptr) contentCrc = &ignoredContent;
  if (storedCrc == nullptr) storedCrc = &ignoredStored;
  *contentCrc = 0;
  *storedCrc = 0;
  if (buffer == nullptr || path.empty()) return false;
  base::UniqueFd fd = openReadOnly(path);
  if (!fd.valid()) return false;
  BufferOutput output(buffer);
  DeflatedStream stream;
  const bool ok = FileDeflater().deflateFile(fd.get(), measuredLength(fd.get()),
                                             &output, &stream);
  *contentCrc = stream.contentCrc;
  *storedCrc = stream.storedCrc;
  return ok;
}

bool KXPackFiles::writeFileToMapBuf(const std::string& path, MMapBuf* buffer) {
  if (buffer == nullptr || path.empty()) return false;
  base::UniqueFd fd = openReadOnly(path);
  if (!fd.valid()) return false;
  std::unique_ptr<unsigned char[]> piece(new unsigned char[pf::kPieceSize]);
  for (;;) {
    if (isCanncelled()) return false;
    const std::optional<size_t> got =
        base::readFull(fd.get(), {piece.get(), pf::kPieceSize});
    if (!got) return false;
    if (!buffer->append(piece.get(), *got)) return false;
    if (*got < pf::kPieceSize) break;
  }
  return !isCanncelled();
}

bool KXPackFiles::startPack_packConfigureFile(KXPackFiles* pack,
                                              uint64_t headerPos,
                                              MMapBuf* buffer) {
  if (pack == nullptr || buffer == nullptr) return false;
  if (!PackIndexWriter::canCarry(*pack)) return false;
  const int start = buffer->getlen();
  BufferOutput output(buffer);
  PackIndexWriter index(&output);
  if (!index.begin()) return false;
  for (size_t g = 0; g < pack->packGroupCount() && index.ok(); ++g) {
    index.addGroup(*pack->packGroupAtIndex(g));
  }
  DeflatedStream stream;
  if (!index.finish(&stream)) return false;
  pack->setStoredIndex(stream, static_cast<uint64_t>(start) - headerPos,
                       static_cast<uint64_t>(buffer->getlen() - start));
  return !isCanncelled();
}

bool KXPackFiles::startPack_setupPackFileHeader(KXPackFiles* pack,
                                                uint64_t headerPos,
                                                MMapBuf* buffer) {
  if (pack == nullptr || buffer == nullptr) return false;
  if (static_cast<uint64_t>(buffer->getlen()) < headerPos + pf::kHeaderSize) {
    return false;
  }
  void* place = buffer->get(static_cast<int>(headerPos),
                            static_cast<int>(pf::kHeaderSize));
  if (place == nullptr) return false;
  HeaderBlock block = packHeader(pack);
  if (block) std::memcpy(place, block.get(), pf::kHeaderSize);
  buffer->release();
  return block != nullptr;
}

bool KXPackFiles::startPack_outputProduct(
    const std::string& destination, MMapBuf* buffer,
    std::optional<base::TempFile>* product) {
  if (isCanncelled() || buffer == nullptr || buffer->getlen() == 0) {
    return false;
  }
  const int fd = openProductFile(destination, product);
  if (fd < 0 || !buffer->finishInto(fd)) return false;
  // The destination is replaced only once the whole product is on disk and
  // no cancel has come, so a failed or cancelled run leaves it as it was.
  base::AtomicWriteOptions options;
  options.stillWanted = [] { return !cancelled(); };
  return base::commitReplacement(&**product, destination, options, nullptr);
}

bool KXPackFiles::mapBufToFile(const std::string& path, MMapBuf* buffer,
                               int64_t offset, int64_t length,
                               uint32_t* checksum) {
  if (checksum != nullptr) *checksum = 0;
  if (buffer == nullptr || path.empty() || offset < 0 || length < 0 ||
      offset + length > buffer->getlen()) {
    return false;
  }
  if (!ensureParentFolder(path)) return false;
  // The destination is replaced only once the whole range is on disk and
  // no cancel has come, so a failed or cancelled run leaves it as it was.
  uint32_t crc = 0;
  base::AtomicWriteOptions options;
  options.tempPrefix = kTempPrefix;
  options.stillWanted = [] { return !cancelled(); };
  const bool written = base::replaceFileAtomically(
      path,
      [&](int fd, const std::string&, base::ErrorValue*) {
        return copyRange(buffer, offset, length, fd,
                         checksum != nullptr ? &crc : nullptr);
      },
      options, nullptr);
  if (!written) return false;
  if (checksum != nullptr) *checksum = crc;
  return true;
}
