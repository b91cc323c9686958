// PackIndexWriter: prints a pack's XML index document straight into a
// FileDeflater stream, element by element as the groups and records become
// known, in the XML library's indented form. The text goes to the
// compressor a piece at a time, so the document never exists whole, neither
// as a tree nor as text.
//
// Order of calls: begin; then for each group either addGroup, or
// beginGroup, addRecord for each record, endGroup; then finish. Not
// thread-safe: one caller at a time.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "resbundle/KXPack/FileDeflater.h"

namespace tinyxml2 {
class XMLPrinter;
}  // namespace tinyxml2

class KXPackFiles;
class KXPackGroup;
class KXPackSingleFile;

class PackIndexWriter {
 public:
  // out receives the stored index and must outlive the writer; stop as for
  // FileDeflater.
  explicit PackIndexWriter(DeflateOutput* out,
                           const std::atomic<bool>* stop = nullptr);
  ~PackIndexWriter();
  PackIndexWriter(const PackIndexWriter&) = delete;
  PackIndexWriter& operator=(const PackIndexWriter&) = delete;

  // Starts the stream with the declaration and the root element. False
  // when the compressor cannot start or a stop is due.
  bool begin();
  // Opens the filegroup element of group, announcing fileCount records.
  void beginGroup(const KXPackGroup& group, size_t fileCount);
  void addRecord(const KXPackSingleFile& record);
  void endGroup();
  // The whole filegroup element of group with its records.
  void addGroup(const KXPackGroup& group);
  // False once the stream failed or was stopped; text after that point is
  // dropped, so callers may check only now and then.
  bool ok() const { return ok_; }
  // Closes the root element and ends the stream. False when the stream
  // failed at any point.
  bool finish(DeflatedStream* result);

  // Prints pack's whole document into printer, the same text the writer
  // compresses (for a copy on disk).
  static void printDocument(const KXPackFiles& pack,
                            tinyxml2::XMLPrinter* printer);
  // Whether every record of pack can go into an index that reads back as
  // written (KXPackSingleFile::canStoreSubPath).
  static bool canCarry(const KXPackFiles& pack);

 private:
  class Printer;
  // Takes printed text; full pieces go to the compressor.
  void take(std::span<const unsigned char> text);

  FileDeflater deflater_;
  DeflateOutput* out_;
  std::unique_ptr<Printer> printer_;
  std::unique_ptr<unsigned char[]> piece_;
  size_t pieceUsed_ = 0;
  bool ok_ = true;
};
