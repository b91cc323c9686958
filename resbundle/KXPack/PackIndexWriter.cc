/*
 * Prints a pack's XML index exactly as the XML library would print its tree, without building that
 * tree. Printer overrides the library printer's output so every character goes to take, which
 * fills a fixed-size piece and hands each full piece to the deflater. finish sends the last,
 * possibly partial, piece as the final one. ok_ turns false at the first failure, and all text
 * after that is dropped. The static helpers print the same document into any printer and check
 * that every sub-path can be stored.
 */
#include "resbundle/KXPack/PackIndexWriter.h"

#include <tinyxml2.h>

#include <cstring>

#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/KXPackGroup.h"
#include "resbundle/KXPack/KXPackSingleFile.h"
#include "resbundle/KXPack/PackFormat.h"

namespace pf = packformat;

namespace {

// The declaration the XML library writes by default.
constexpr const char* kDeclaration = "xml version=\"1.0\" encoding=\"UTF-8\"";
constexpr const char* kRootElement = "fileGroupList";

// The element functions below print exactly what the library prints for
// the tree that KXPackGroup::packGroupElement and
// KXPackSingleFile::singleFileXMLElement build.

void openGroupElement(tinyxml2::XMLPrinter* printer, const KXPackGroup& group,
                      size_t fileCount) {
  printer->OpenElement("filegroup");
  // The value's type differs per attribute, so the generic lambda lets PushAttribute pick the
  // matching overload for each one.
  group.visitIndexAttributes(
      static_cast<unsigned>(fileCount),
      [printer](const char* name, auto value) {
        printer->PushAttribute(name, value);
      });
}

void printRecordElement(tinyxml2::XMLPrinter* printer,
                        const KXPackSingleFile& record) {
  printer->OpenElement("singleFile");
  record.visitIndexAttributes([printer](const char* name, auto value) {
    printer->PushAttribute(name, value);
  });
  printer->OpenElement("subFilePath");
  // The true flag prints the sub-path as a CDATA section, the only form PackIndexReader accepts
  // for it.
  printer->PushText(record.subFilePath().c_str(), true);
  printer->CloseElement();
  printer->CloseElement();
}

void printGroupElement(tinyxml2::XMLPrinter* printer,
                       const KXPackGroup& group) {
  // addGroup announces the group's actual record count; beginGroup instead takes the count from
  // its caller.
  openGroupElement(printer, group, group.fileRecordCount());
  for (size_t i = 0; i < group.fileRecordCount(); ++i) {
    printRecordElement(printer, *group.fileRecordAtIndex(i));
  }
  printer->CloseElement();
}

}  // namespace

// The library's printer with its output turned to the writer.
class PackIndexWriter::Printer : public tinyxml2::XMLPrinter {
 public:
  explicit Printer(PackIndexWriter* writer) : writer_(writer) {}

 protected:
  void Write(const char* data, size_t size) override {
    writer_->take({reinterpret_cast<const unsigned char*>(data), size});
  }
  // Single characters go through Write too, so no output bypasses take and the piece buffer.
  void Putc(char ch) override { Write(&ch, 1); }

 private:
  PackIndexWriter* writer_;
};

PackIndexWriter::PackIndexWriter(DeflateOutput* out,
                                 const std::atomic<bool>* stop)
    : deflater_(stop),
      out_(out),
      printer_(std::make_unique<Printer>(this)),
      piece_(new unsigned char[pf::kPieceSize]) {}

PackIndexWriter::~PackIndexWriter() = default;

bool PackIndexWriter::begin() {
  ok_ = deflater_.begin(out_);
  // The printer runs even when the deflater failed to start; take drops that text because ok_ is
  // already false.
  printer_->PushDeclaration(kDeclaration);
  printer_->OpenElement(kRootElement);
  return ok_;
}

void PackIndexWriter::beginGroup(const KXPackGroup& group, size_t fileCount) {
  openGroupElement(printer_.get(), group, fileCount);
}

void PackIndexWriter::addRecord(const KXPackSingleFile& record) {
  printRecordElement(printer_.get(), record);
}

void PackIndexWriter::endGroup() { printer_->CloseElement(); }

void PackIndexWriter::addGroup(const KXPackGroup& group) {
  printGroupElement(printer_.get(), group);
}

void PackIndexWriter::take(std::span<const unsigned char> text) {
  while (ok_ && !text.empty()) {
    // For example, a piece holding kPieceSize minus 10 bytes that gets 25 more takes 10, is sent
    // full, and starts the next piece with the other 15.
    const size_t room = pf::kPieceSize - pieceUsed_;
    const size_t step = std::min(room, text.size());
    std::memcpy(piece_.get() + pieceUsed_, text.data(), step);
    pieceUsed_ += step;
    text = text.subspan(step);
    if (pieceUsed_ == pf::kPieceSize) {
      // false marks the piece as not the stream's last.
      ok_ = deflater_.add({piece_.get(), pieceUsed_}, false);
      pieceUsed_ = 0;
    }
  }
}

bool PackIndexWriter::finish(DeflatedStream* result) {
  // Closing the root comes before the ok_ check; after a failure take discards its text.
  printer_->CloseElement();
  if (!ok_) return false;
  // The leftover bytes, possibly none, go in as the last input.
  ok_ = deflater_.add({piece_.get(), pieceUsed_}, true);
  pieceUsed_ = 0;
  if (ok_) *result = deflater_.result();
  return ok_;
}

void PackIndexWriter::printDocument(const KXPackFiles& pack,
                                    tinyxml2::XMLPrinter* printer) {
  printer->PushDeclaration(kDeclaration);
  printer->OpenElement(kRootElement);
  for (size_t i = 0; i < pack.packGroupCount(); ++i) {
    printGroupElement(printer, *pack.packGroupAtIndex(i));
  }
  printer->CloseElement();
}

bool PackIndexWriter::canCarry(const KXPackFiles& pack) {
  for (size_t g = 0; g < pack.packGroupCount(); ++g) {
    const KXPackGroup* group = pack.packGroupAtIndex(g);
    for (size_t i = 0; i < group->fileRecordCount(); ++i) {
      // The check fails on the first record whose sub-path cannot be stored.
      if (!KXPackSingleFile::canStoreSubPath(
              group->fileRecordAtIndex(i)->subFilePath())) {
        return false;
      }
    }
  }
  return true;
}
