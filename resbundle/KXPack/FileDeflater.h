// FileDeflater: the pack writer's compressor. It turns a file, or text
// handed to it piece by piece, into one complete raw deflate stream (level
// 9, PackFormat.h) and reports the checksums the index records. One
// FileDeflater serves many streams in turn: setting up deflate state afresh
// per file costs more than compressing a small file.
//
// Where the stream goes is a DeflateOutput: BufferOutput appends it to the
// product buffer; the parallel writer (ParallelPacker.h) gives each worker
// an output of its own. The produced bytes are the same whatever output
// takes them, so the product does not depend on who compressed a file.
//
// Not thread-safe: one FileDeflater per thread. Every stream stops, and the
// call returns false, once the pack core's cancel flag is up or the
// optional stop flag given at construction is raised (from any thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "resbundle/KXPack/CZlib.h"

class KXPackSingleFile;
class KXSingleFileInFolder;
class MMapBuf;

// Takes the bytes a FileDeflater produces, in order.
class DeflateOutput {
 public:
  virtual ~DeflateOutput() = default;
  // Room for the next output (at least one byte), valid until keep(). An
  // empty span means no more output can be taken, and the stream fails.
  virtual std::span<unsigned char> space() = 0;
  // The first used bytes of the last space() now hold output. False when
  // they cannot be kept; the stream fails.
  virtual bool keep(size_t used) = 0;
};

// Appends output to a product buffer through an area of one piece. The
// buffer must outlive the output.
class BufferOutput : public DeflateOutput {
 public:
  explicit BufferOutput(MMapBuf* buffer);
  std::span<unsigned char> space() override;
  bool keep(size_t used) override;

 private:
  MMapBuf* buffer_;
  std::unique_ptr<unsigned char[]> area_;
};

// What one stream took in and gave out.
struct DeflatedStream {
  uint64_t length = 0;      // Bytes compressed (a file's length as read).
  uint32_t contentCrc = 0;  // myCRC32 of those bytes.
  uint32_t storedCrc = 0;   // myCRC32 of the stream's bytes.
};

class FileDeflater {
 public:
  // Reads like read(2); tests put a failing one in.
  using Reader = std::function<ssize_t(int fd, void* data, size_t size)>;
  // Told the size of each piece of a file whose output has been taken.
  using PieceCounter = void (*)(uint64_t bytes);

  // stop, when given, must outlive the deflater.
  explicit FileDeflater(const std::atomic<bool>* stop = nullptr);
  FileDeflater(const FileDeflater&) = delete;
  FileDeflater& operator=(const FileDeflater&) = delete;

  void setReader(Reader reader) { reader_ = std::move(reader); }
  // deflateFile tells counter of every piece once out has kept what the
  // compressor made of it (the product buffer: the piece is finished; the
  // compressor may hold back a little of its output until the stream
  // ends). Null, the initial setting: nobody is told.
  void setPieceCounter(PieceCounter counter) { pieceCounter_ = counter; }

  // Deflates the length bytes of the file at fd (read from its current
  // position) into out as one stream, in pieces of kPieceSize; the piece
  // that ends it carries the finish flag (a length that is a multiple of
  // the piece size gets one more finishing round without input). The file
  // must hold exactly length bytes: one that ends before, whose reads go
  // past it, or whose length differs once it was read, has changed since
  // it was measured, and fails. False too on
  // a read error, an output that takes nothing more, or a stop.
  bool deflateFile(int fd, uint64_t length, DeflateOutput* out,
                   DeflatedStream* result);

  // The same for bytes handed over piece by piece: begin, then add each
  // piece; the one marked last ends the stream, and result() tells what it
  // took and gave. After a false return the stream is lost; begin again
  // for the next one. out must outlive the stream.
  bool begin(DeflateOutput* out);
  bool add(std::span<const unsigned char> piece, bool last);
  const DeflatedStream& result() const { return stream_; }

 private:
  bool stopped() const;
  // Hands piece to the compressor and takes output until a round leaves
  // output space unused.
  bool compressPiece(std::span<const unsigned char> piece, bool last);

  CZlib compressor_;  // Its destructor ends the stream.
  bool started_ = false;
  const std::atomic<bool>* stop_;
  Reader reader_;
  PieceCounter pieceCounter_ = nullptr;
  std::unique_ptr<unsigned char[]> in_;
  DeflateOutput* out_ = nullptr;
  DeflatedStream stream_;
};

// Packing one scanned file, before its place in the product is known.
struct PackedFile {
  // False: the run fails (a file that cannot be read or has changed since
  // the scan, a stop, a full output).
  bool ok = false;
  // A length of 0 lists the file as empty; nothing was written for it.
  DeflatedStream stream;
};

// Whether a scanned file's sub-path may go into the index: not longer than
// the format allows and readable back as written.
bool subPathFitsIndex(const std::string& subPath);

// Opens the scanned file and deflates it into out, whole. It fails when it
// cannot be opened or read, or is no longer what the scan found: a regular
// file of the length it measured. An empty file writes nothing.
PackedFile deflateScannedFile(const KXSingleFileInFolder& file,
                              FileDeflater* deflater, DeflateOutput* out);

// The index record of a packed file whose stored bytes took [start, end)
// of the product (start == end for an empty one); positions count from
// headerPos.
std::unique_ptr<KXPackSingleFile> packedFileRecord(
    const KXSingleFileInFolder& file, const DeflatedStream& stream,
    uint64_t start, uint64_t end, uint64_t headerPos);
