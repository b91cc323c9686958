#include "resbundle/KXPack/FileDeflater.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/FileIO.h"
#include "base/RetryOnEintr.h"
#include "resbundle/KXPack/KXPackSingleFile.h"
#include "resbundle/KXPack/PackCancel.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/KXPack/utils/KXSingleFileInFolder.h"

namespace pf = packformat;

BufferOutput::BufferOutput(MMapBuf* buffer)
    : buffer_(buffer), area_(new unsigned char[pf::kPieceSize]) {}

std::span<unsigned char> BufferOutput::space() {
  return {area_.get(), pf::kPieceSize};
}

bool BufferOutput::keep(size_t used) {
  return buffer_->append(area_.get(), used);
}

FileDeflater::FileDeflater(const std::atomic<bool>* stop)
    : stop_(stop),
      reader_([](int fd, void* data, size_t size) {
        return ::read(fd, data, size);
      }),
      in_(new unsigned char[pf::kPieceSize]) {}

bool FileDeflater::stopped() const {
  return kxpack::cancelled() ||
         (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
}

bool FileDeflater::begin(DeflateOutput* out) {
  out_ = out;
  stream_ = DeflatedStream{};
  const int ready =
      started_ ? compressor_.Reset()
               : compressor_.Init(pf::kDeflateLevel, pf::kDictionarySize);
  started_ = ready == Z_OK;
  return started_ && !stopped();
}

bool FileDeflater::add(std::span<const unsigned char> piece, bool last) {
  stream_.length += piece.size();
  stream_.contentCrc = myCRC32(stream_.contentCrc, piece.data(), piece.size());
  return compressPiece(piece, last);
}

bool FileDeflater::compressPiece(std::span<const unsigned char> piece,
                                 bool last) {
  compressor_.SetNextIn(piece.data(), static_cast<unsigned>(piece.size()));
  do {
    if (stopped()) return false;
    const std::span<unsigned char> area = out_->space();
    if (area.empty()) return false;
    compressor_.SetNextOut(area.data(), static_cast<unsigned>(area.size()));
    if (compressor_.Compress(last) == Z_STREAM_ERROR) return false;
    const size_t produced = area.size() - compressor_.GetAvailOut();
    stream_.storedCrc = myCRC32(stream_.storedCrc, area.data(), produced);
    if (!out_->keep(produced)) return false;
  } while (compressor_.GetAvailOut() == 0);
  return !stopped();
}

bool FileDeflater::deflateFile(int fd, uint64_t length, DeflateOutput* out,
                               DeflatedStream* result) {
  *result = DeflatedStream{};
  if (!begin(out)) return false;
  for (;;) {
    const ssize_t got = base::retryOnEintr(
        [&] { return reader_(fd, in_.get(), pf::kPieceSize); });
    if (got < 0) return false;
    const auto size = static_cast<size_t>(got);
    // Bytes past the measured length, or an end before it: the file has
    // changed, and what was read is not the file that was measured.
    if (stream_.length + size > length) return false;
    if (size == 0 && stream_.length < length) return false;
    // A short read that reaches the length ends the file without asking
    // for an end that would only confirm it.
    const bool last =
        size == 0 || (size < pf::kPieceSize && stream_.length + size == length);
    if (!add({in_.get(), size}, last)) return false;
    if (pieceCounter_ != nullptr) pieceCounter_(size);
    if (last) break;
  }
  // A file cut or extended while it was read may still have given as many
  // bytes as it had, some of them not its own (a cut page reads as zeros).
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != length) {
    return false;
  }
  *result = stream_;
  return true;
}

bool subPathFitsIndex(const std::string& subPath) {
  return subPath.size() <= pf::kMaxSubPathLength &&
         KXPackSingleFile::canStoreSubPath(subPath);
}

PackedFile deflateScannedFile(const KXSingleFileInFolder& file,
                              FileDeflater* deflater, DeflateOutput* out) {
  PackedFile packed;
  // Every file the scan found goes into the pack whole, or the run fails:
  // one packed as empty, or as part of itself, would come back as such
  // with nothing said. The open does not block should the entry have
  // become a FIFO.
  const std::optional<base::OpenedFile> opened =
      base::openForReading(file.folderFullPath() + "/" + file.subFilePath());
  if (!opened || !opened->isRegular || opened->size != file.fileLength()) {
    return packed;
  }
  if (opened->size == 0) {
    packed.ok = true;
    return packed;
  }
  packed.ok = deflater->deflateFile(opened->fd.get(), opened->size, out,
                                    &packed.stream);
  return packed;
}

std::unique_ptr<KXPackSingleFile> packedFileRecord(
    const KXSingleFileInFolder& file, const DeflatedStream& stream,
    uint64_t start, uint64_t end, uint64_t headerPos) {
  auto record = std::make_unique<KXPackSingleFile>();
  // The length recorded is the length read, which deflateFile holds to
  // the length measured.
  if (stream.length > 0) {
    record->setIsCompressed(true);
    record->setFileLength(stream.length);
    record->setCompressedLength(end - start);
    record->setFileOffset(start - headerPos);
    record->setFileContextCrc32(stream.contentCrc);
    record->setFileContextCompressedCrc32(stream.storedCrc);
  }
  record->setSubFilePath(file.subFilePath());
  return record;
}
