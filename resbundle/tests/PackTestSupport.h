// Helpers for the pack core's tests: reproducible contents, a raw inflate,
// and a builder of packs from hand-written parts (including damaged and
// hostile ones) that shares no code with the writer except the checksum and
// the header codec. Scratch folders and files come from base's
// test-support library (base/tests).
#pragma once

#include <zlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackFormat.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/tests/RawDeflate.h"

namespace packtest {

// Whether the two packs hold the same groups and records, every field.
inline bool samePack(const KXPackFiles& a, const KXPackFiles& b) {
  const auto sameRecord = [](const KXPackSingleFile& x,
                             const KXPackSingleFile& y) {
    return x.majorVersion() == y.majorVersion() &&
           x.minorVersion() == y.minorVersion() &&
           x.isCompressed() == y.isCompressed() &&
           x.fileLength() == y.fileLength() &&
           x.compressedLength() == y.compressedLength() &&
           x.fileOffset() == y.fileOffset() &&
           x.fileContextCrc32() == y.fileContextCrc32() &&
           x.fileContextCompressedCrc32() == y.fileContextCompressedCrc32() &&
           x.subFilePath() == y.subFilePath();
  };
  if (a.packGroupCount() != b.packGroupCount()) return false;
  for (size_t g = 0; g < a.packGroupCount(); ++g) {
    const KXPackGroup* x = a.packGroupAtIndex(g);
    const KXPackGroup* y = b.packGroupAtIndex(g);
    if (x->majorVersion() != y->majorVersion() ||
        x->minorVersion() != y->minorVersion() ||
        x->isFromXMLFile() != y->isFromXMLFile() ||
        x->fileRecordCount() != y->fileRecordCount()) {
      return false;
    }
    for (size_t r = 0; r < x->fileRecordCount(); ++r) {
      if (!sameRecord(*x->fileRecordAtIndex(r), *y->fileRecordAtIndex(r))) {
        return false;
      }
    }
  }
  return true;
}

inline std::string textBytes(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) {
    s += "line " + std::to_string(i) + " of a page of text\n";
  }
  s.resize(size);
  return s;
}

// Sets the pack writer's thread count for one scope (0 afterwards: the
// affinity mask decides again).
class PackThreads {
 public:
  explicit PackThreads(int count) { KXPackFiles::setPackThreadCount(count); }
  ~PackThreads() { KXPackFiles::setPackThreadCount(0); }
  PackThreads(const PackThreads&) = delete;
  PackThreads& operator=(const PackThreads&) = delete;
};

// More workers than this machine may have processors: they then share
// processors, which brings out ordering faults sooner.
inline constexpr int kManyThreads = 4;

// The descriptors of this process open on files below folder: a job that
// has returned must have closed every one.
inline std::vector<std::string> descriptorsBelow(const std::string& folder) {
  std::vector<std::string> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target =
        std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(folder + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

inline std::string rawInflate(const std::string& stored) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

// One file of a hand-built pack. Fields left unset take the values an
// honest writer would give.
struct FakeRecord {
  FakeRecord(std::string sub, std::string bytes, bool deflated = true)
      : subPath(std::move(sub)),
        content(std::move(bytes)),
        compressed(deflated) {}

  std::string subPath;
  std::string content;
  bool compressed;
  std::optional<std::string> stored;  // Bytes stored instead of deflate.
  std::optional<uint64_t> fileLength;
  std::optional<uint64_t> compressLength;
  std::optional<uint64_t> fileOffset;
  std::optional<uint32_t> storedCrc;  // The stored checksum in the index.
};

struct FakePack {
  std::string host;
  std::vector<FakeRecord> records;
  std::optional<std::string> document;  // Index text instead of the made one.
  bool compressIndex = true;
  bool breakIndexChecksum = false;
  std::optional<uint64_t> indexOffset;
};

struct BuiltPack {
  std::string bytes;
  uint64_t headerPos = 0;
};

inline std::string cdataSubPath(const std::string& s) {
  return "<subFilePath><![CDATA[" + s + "]]></subFilePath>";
}

inline BuiltPack buildPack(const FakePack& fake) {
  namespace pf = packformat;
  std::string data;
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fileGroupList>\n"
      "  <filegroup majorVer=\"1\" minorVer=\"1\" fileCount=\"" +
      std::to_string(fake.records.size()) + "\">\n";
  for (const FakeRecord& r : fake.records) {
    std::string stored =
        r.stored ? *r.stored
                 : (r.compressed ? rawDeflate(r.content) : r.content);
    const bool empty = r.content.empty() && !r.stored;
    const uint64_t offset = r.fileOffset
                                ? *r.fileOffset
                                : (empty ? 0 : pf::kHeaderSize + data.size());
    if (!empty) data += stored;
    const uint64_t length = r.fileLength ? *r.fileLength : r.content.size();
    const uint64_t storedLength =
        r.compressLength ? *r.compressLength : (empty ? 0 : stored.size());
    document +=
        "    <singleFile majorVer=\"1\" minorVer=\"1\" isCompressed=\"" +
        std::string(r.compressed && !empty ? "true" : "false") +
        "\" fileLength=\"" + std::to_string(length) + "\" compressLength=\"" +
        std::to_string(storedLength) + "\" fileOffset=\"" +
        std::to_string(offset) + "\" fileConctextCrc32=\"" +
        std::to_string(myCRC32(0, r.content.data(), r.content.size())) +
        "\" fileContextCompressCrc32=\"" +
        std::to_string(r.storedCrc ? *r.storedCrc
                                   : myCRC32(0, stored.data(), stored.size())) +
        "\">" + cdataSubPath(r.subPath) + "</singleFile>\n";
  }
  document += "  </filegroup>\n</fileGroupList>\n";
  if (fake.document) document = *fake.document;

  const std::string storedIndex =
      fake.compressIndex ? rawDeflate(document) : document;
  KXPackFiles pack;
  pack.addPackGroup(std::make_unique<KXPackGroup>());
  pack.setFileXMLIsCompressed(fake.compressIndex);
  pack.setFilesXMLOffset(fake.indexOffset ? *fake.indexOffset
                                          : pf::kHeaderSize + data.size());
  pack.setFilesXMLLength(document.size());
  pack.setFilesXMLCompressLength(storedIndex.size());
  pack.setFilesXMLCrc32(myCRC32(0, document.data(), document.size()));
  uint32_t storedCrc = myCRC32(0, storedIndex.data(), storedIndex.size());
  if (fake.breakIndexChecksum) storedCrc ^= 1;
  pack.setFilesXMLCompressCrc32(storedCrc);
  if (!fake.compressIndex) pack.setFilesXMLCrc32(storedCrc);
  auto header = KXPackFiles::packHeader(&pack);
  BuiltPack built;
  built.headerPos = fake.host.size();
  built.bytes = fake.host +
                std::string(reinterpret_cast<const char*>(header.get()),
                            pf::kHeaderSize) +
                data + storedIndex;
  return built;
}

}  // namespace packtest
