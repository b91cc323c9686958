/*
 * Holds a pack's header fields and groups, and converts them to and from two stored forms. The
 * fixed-size binary header is written by packHeader and read back through isValidFilesSignature
 * and then buildPackHeader. The XML index goes to a temporary file and is read by
 * buildPackHeaderDetail. A raised cancel flag makes these steps give up and report failure.
 */
#include "resbundle/KXPack/KXPackFiles.h"

#include <fcntl.h>
#include <tinyxml2.h>

#include <cstring>

#include "base/RetryOnEintr.h"
#include "resbundle/KXPack/FileDeflater.h"
#include "resbundle/KXPack/PackCancel.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/PackIndexReader.h"
#include "resbundle/KXPack/PackIndexWriter.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/KXPack/utils/KXUtility.h"

namespace pf = packformat;

// Static, so one cancel reaches every KXPackFiles and kxpack::cancelled; atomic because it is
// raised on another thread than the job's.
std::atomic<bool> KXPackFiles::mIsCanncelled{false};

void KXPackFiles::addPackGroup(std::unique_ptr<KXPackGroup> group) {
  // A null group is dropped, so the group count written to the header counts only groups actually
  // held.
  if (group) groups_.push_back(std::move(group));
}

KXPackGroup* KXPackFiles::packGroupAtIndex(size_t index) const {
  return index < groups_.size() ? groups_[index].get() : nullptr;
}

void KXPackFiles::setIsCanncelled(bool flag) {
  mIsCanncelled.store(flag);
  // The folder scanner keeps its own flag, so a scan in progress stops too.
  KXSingleFileListInFolder::seIsCanncelled(flag);
}

bool kxpack::cancelled() { return KXPackFiles::isCanncelled(); }

void KXPackFiles::setStoredIndex(const DeflatedStream& stream, uint64_t offset,
                                 uint64_t storedLength) {
  // xmlLength_ is the index's length before compression and xmlCompressLength_ its stored length;
  // the two CRCs cover those same two byte runs.
  xmlCompressed_ = true;
  xmlOffset_ = offset;
  xmlLength_ = stream.length;
  xmlCompressLength_ = storedLength;
  xmlCrc32_ = stream.contentCrc;
  xmlCompressCrc32_ = stream.storedCrc;
}

KXPackFiles::HeaderBlock KXPackFiles::packHeader(const KXPackFiles* pack) {
  if (pack == nullptr) return nullptr;
  // The () zero-fills the block, so bytes that no field covers are written as zeros and the
  // checksum over them is repeatable.
  HeaderBlock block(new unsigned char[pf::kHeaderSize]());
  unsigned char* b = block.get();
  for (const auto& signature : pf::kSignatures) {
    std::memcpy(b + signature.offset, signature.text.data(),
                signature.text.size());
  }
  pf::storeLE32(b + pf::kOffHeaderSize, pf::kHeaderSize);
  pf::storeLE32(b + pf::kOffMajorVersion, pack->majorVersion_);
  pf::storeLE32(b + pf::kOffMinorVersion, pack->minorVersion_);
  pf::storeLE32(b + pf::kOffGroupCount,
                static_cast<uint32_t>(pack->groups_.size()));
  pf::storeLE64(b + pf::kOffXMLOffset, pack->xmlOffset_);
  pf::storeLE64(b + pf::kOffXMLLength, pack->xmlLength_);
  pf::storeLE64(b + pf::kOffXMLCompressLength, pack->xmlCompressLength_);
  pf::storeLE32(b + pf::kOffXMLCrc32, pack->xmlCrc32_);
  pf::storeLE32(b + pf::kOffXMLCompressCrc32, pack->xmlCompressCrc32_);
  pf::storeLE32(b + pf::kOffXMLIsCompressed, pack->xmlCompressed_ ? 1 : 0);
  // Computed after every field is stored, so it covers their final values; isValidFilesSignature
  // recomputes it over the same span.
  pf::storeLE32(b + pf::kOffChecksum, myCRC32(0, b, pf::kChecksummedLength));
  return block;
}

bool KXPackFiles::isValidFilesSignature(const unsigned char* block) {
  if (block == nullptr) return false;
  for (const auto& signature : pf::kSignatures) {
    if (std::memcmp(block + signature.offset, signature.text.data(),
                    signature.text.size()) != 0) {
      return false;
    }
  }
  // Besides the signatures, only this checksum is checked; the versions and the header size field
  // are not.
  return pf::loadLE32(block + pf::kOffChecksum) ==
         myCRC32(0, block, pf::kChecksummedLength);
}

std::unique_ptr<KXPackFiles> KXPackFiles::buildPackHeader(
    const unsigned char* block) {
  if (!isValidFilesSignature(block)) return nullptr;
  // Only header fields are filled here; the groups come later from the index through
  // buildPackHeaderDetail.
  auto pack = std::make_unique<KXPackFiles>();
  pack->majorVersion_ = pf::loadLE32(block + pf::kOffMajorVersion);
  pack->minorVersion_ = pf::loadLE32(block + pf::kOffMinorVersion);
  pack->xmlOffset_ = pf::loadLE64(block + pf::kOffXMLOffset);
  pack->xmlLength_ = pf::loadLE64(block + pf::kOffXMLLength);
  pack->xmlCompressLength_ = pf::loadLE64(block + pf::kOffXMLCompressLength);
  pack->xmlCrc32_ = pf::loadLE32(block + pf::kOffXMLCrc32);
  pack->xmlCompressCrc32_ = pf::loadLE32(block + pf::kOffXMLCompressCrc32);
  pack->xmlCompressed_ = pf::loadLE32(block + pf::kOffXMLIsCompressed) != 0;
  return pack;
}

std::string KXPackFiles::startPack_outXMLConfigureFile(
    const KXPackFiles* pack) {
  // An index that would not read back as written is never made: a merge
  // keeps the old records, and one odd sub-path must not make the whole
  // product unreadable.
  if (pack == nullptr || !PackIndexWriter::canCarry(*pack)) return "";
  if (isCanncelled()) return "";

  std::string path = KXUtility::tempFileFullPath();
  if (path.empty()) return "";
  KXUtility::deleteFile(path);
  // The leftover file is deleted first; O_EXCL then makes the open fail rather than write into
  // anything that reappeared at the path. Mode 0600 lets only the owner read or write it.
  base::UniqueFd fd(base::retryOnEintr([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) return "";
  std::FILE* file = fdopen(fd.release(), "wb");
  if (file == nullptr) {
    KXUtility::deleteFile(path);
    return "";
  }
  tinyxml2::XMLPrinter printer(file);
  PackIndexWriter::printDocument(*pack, &printer);
  // A write error or a cancel during printing discards the file. fclose runs either way, and a
  // failing close fails the call too.
  const bool saved = std::ferror(file) == 0 && !isCanncelled();
  const bool closed = std::fclose(file) == 0;
  if (!saved || !closed) {
    KXUtility::deleteFile(path);
    return "";
  }
  return path;
}

bool KXPackFiles::buildPackHeaderDetail(std::FILE* stream, KXPackFiles* pack) {
  if (stream == nullptr || pack == nullptr) return false;
  std::string text;
  char piece[1 << 16];
  // Reads the whole stream in 64 KiB pieces, and a short piece ends the loop: 150 KiB reads as 64,
  // 64 and 22.
  for (;;) {
    const size_t got = std::fread(piece, 1, sizeof piece, stream);
    text.append(piece, got);
    if (got < sizeof piece) break;
  }
  if (std::ferror(stream) != 0) return false;
  return buildPackHeaderDetail(text, pack);
}

bool KXPackFiles::buildPackHeaderDetail(std::string_view text,
                                        KXPackFiles* pack) {
  if (pack == nullptr) return false;
  packindex::Groups groups;
  if (!packindex::readPrinted(text, &groups)) {
    // Text that readPrinted rejects is parsed as a general XML tree instead, and whatever
    // readPrinted gathered is dropped with the local list.
    return buildPackHeaderDetailFromTree(text, pack);
  }
  for (auto& group : groups) pack->addPackGroup(std::move(group));
  // Groups are kept even when a cancel arrived, but the call then reports failure.
  return !isCanncelled();
}

bool KXPackFiles::buildPackHeaderDetailFromTree(std::string_view text,
                                                KXPackFiles* pack) {
  if (pack == nullptr) return false;
  // Entities are processed and whitespace is kept, so text comes back as written.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    return false;
  }
  const tinyxml2::XMLElement* root =
      document.FirstChildElement("fileGroupList");
  if (root == nullptr) return false;
  // The cancel flag is checked before each group, so a large index can stop part way.
  for (const tinyxml2::XMLElement* element =
           root->FirstChildElement("filegroup");
       element != nullptr && !isCanncelled();
       element = element->NextSiblingElement("filegroup")) {
    std::unique_ptr<KXPackGroup> group = KXPackGroup::buildPackGroup(element);
    group->setIsFromXMLFile(true);
    pack->addPackGroup(std::move(group));
  }
  return !isCanncelled();
}

std::optional<KXPackFiles::ScanLists>
KXPackFiles::searchVecSingleFileListInFolder(
    const std::vector<std::string>& folders) {
  ScanLists lists;
  for (const std::string& folder : folders) {
    if (isCanncelled()) return std::nullopt;
    // An empty folder string is skipped rather than failed. A folder with no files leaves no list,
    // so {"", /a with three files, /b with none} gives one list.
    if (folder.empty()) continue;
    auto list = std::make_unique<KXSingleFileListInFolder>();
    list->setFolderFullPath(folder);
    if (!KXSingleFileListInFolder::searchFolder(folder, "", {}, {}, {},
                                                list.get())) {
      // A failed search fails the whole scan, which is distinct from an empty result meaning
      // nothing was found.
      return std::nullopt;
    }
    if (list->singleFileCount() > 0) lists.push_back(std::move(list));
  }
  return lists;
}
