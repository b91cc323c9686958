#include "resbundle/KXPack/PackIndexReader.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "resbundle/KXPack/PackCancel.h"

namespace packindex {
namespace {

// A plain decimal number of one to maxDigits digits, at most limit. Within
// those bounds the XML library's conversion gives the same number.
bool decimal(std::string_view text, size_t maxDigits, uint64_t limit,
             uint64_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// A cursor over the text. Every step either consumes what it expects and
// returns true, or returns false: the text is not in the printed form.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }

  // Spaces, tabs and line feeds: between tags the XML library keeps them
  // as text nodes, which the reading of groups and records passes over.
  // A carriage return is left to the library, which rewrites it.
  void skipSpace() {
    size_t n = 0;
    while (n < rest_.size() &&
           (rest_[n] == ' ' || rest_[n] == '\n' || rest_[n] == '\t')) {
      ++n;
    }
    rest_.remove_prefix(n);
  }

  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // An attribute ` name="value"`, its value without the quotes.
  bool attribute(std::string_view name, std::string_view* value) {
    if (rest_.size() < name.size() + 3 || rest_[0] != ' ' ||
        rest_.substr(1, name.size()) != name ||
        rest_[name.size() + 1] != '=' || rest_[name.size() + 2] != '"') {
      return false;
    }
    rest_.remove_prefix(name.size() + 3);
    const size_t end = rest_.find('"');
    if (end == std::string_view::npos) return false;
    *value = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

  // An attribute of type T (int32_t, uint32_t or uint64_t) holding a
  // decimal number of at most maxDigits digits: enough for every value of
  // T, few enough that the number cannot wrap while it is read.
  template <typename T>
  bool integer(std::string_view name, size_t maxDigits, T* value) {
    std::string_view text;
    uint64_t v = 0;
    if (!attribute(name, &text) ||
        !decimal(text, maxDigits, std::numeric_limits<T>::max(), &v)) {
      return false;
    }
    *value = static_cast<T>(v);
    return true;
  }

  // "true" or "false", as the writer prints it, or a number, which the
  // library reads as true when it is not zero.
  bool boolean(std::string_view name, bool* value) {
    std::string_view text;
    if (!attribute(name, &text)) return false;
    uint64_t v = 0;
    if (text == "true" || text == "false") {
      *value = text == "true";
    } else if (decimal(text, 9, std::numeric_limits<int32_t>::max(), &v)) {
      *value = v != 0;
    } else {
      return false;
    }
    return true;
  }

  // The body of a CDATA section up to its end marker, which is consumed.
  // Refused when empty, or when it holds a carriage return (the library
  // rewrites it) or a zero byte (the library's text ends there).
  bool cdata(std::string_view* body) {
    if (!take("<![CDATA[")) return false;
    const size_t end = rest_.find("]]>");
    if (end == 0 || end == std::string_view::npos) return false;
    const std::string_view found = rest_.substr(0, end);
    if (std::memchr(found.data(), '\r', found.size()) != nullptr ||
        std::memchr(found.data(), '\0', found.size()) != nullptr) {
      return false;
    }
    *body = found;
    rest_.remove_prefix(end + 3);
    return true;
  }

 private:
  std::string_view rest_;
};

// `<singleFile ...>` with its eight attributes, its sub-path, and its end
// tag; the opening `<singleFile` is already consumed.
std::unique_ptr<KXPackSingleFile> readRecord(Cursor* in) {
  int32_t major = 0, minor = 0;
  bool compressed = false;
  uint64_t length = 0, storedLength = 0, offset = 0;
  uint32_t contentCrc = 0, storedCrc = 0;
  std::string_view path;
  if (!in->integer("majorVer", 9, &major) ||
      !in->integer("minorVer", 9, &minor) ||
      !in->boolean("isCompressed", &compressed) ||
      !in->integer("fileLength", 19, &length) ||
      !in->integer("compressLength", 19, &storedLength) ||
      !in->integer("fileOffset", 19, &offset) ||
      !in->integer("fileConctextCrc32", 10, &contentCrc) ||
      !in->integer("fileContextCompressCrc32", 10, &storedCrc) ||
      !in->take(">")) {
    return nullptr;
  }
  in->skipSpace();
  if (!in->take("<subFilePath>") || !in->cdata(&path) ||
      !in->take("</subFilePath>")) {
    return nullptr;
  }
  in->skipSpace();
  if (!in->take("</singleFile>")) return nullptr;
  auto record = std::make_unique<KXPackSingleFile>();
  record->setMajorVersion(major);
  record->setMinorVersion(minor);
  record->setIsCompressed(compressed);
  record->setFileLength(length);
  record->setCompressedLength(storedLength);
  record->setFileOffset(offset);
  record->setFileContextCrc32(contentCrc);
  record->setFileContextCompressedCrc32(storedCrc);
  record->setSubFilePath(std::string(path));
  return record;
}

// `<filegroup ...>` with its records and end tag, or `<filegroup .../>`;
// the opening `<filegroup` is already consumed.
std::unique_ptr<KXPackGroup> readGroup(Cursor* in) {
  int32_t major = 0, minor = 0;
  uint32_t fileCount = 0;  // Not trusted: the records are counted.
  if (!in->integer("majorVer", 9, &major) ||
      !in->integer("minorVer", 9, &minor) ||
      !in->integer("fileCount", 10, &fileCount)) {
    return nullptr;
  }
  auto group = std::make_unique<KXPackGroup>();
  group->setMajorVersion(major);
  group->setMinorVersion(minor);
  group->setIsFromXMLFile(true);
  if (in->take("/>")) return group;
  if (!in->take(">")) return nullptr;
  for (;;) {
    in->skipSpace();
    if (in->take("</filegroup>")) return group;
    if (!in->take("<singleFile")) return nullptr;
    std::unique_ptr<KXPackSingleFile> record = readRecord(in);
    if (!record) return nullptr;
    group->addFileRecord(std::move(record));
  }
}

}  // namespace

bool readPrinted(std::string_view text, Groups* groups) {
  Cursor in(text);
  if (!in.take("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) return false;
  in.skipSpace();
  Groups read;
  if (!in.take("<fileGroupList/>")) {
    if (!in.take("<fileGroupList>")) return false;
    for (;;) {
      if (kxpack::cancelled()) return true;
      in.skipSpace();
      if (in.take("</fileGroupList>")) break;
      if (!in.take("<filegroup")) return false;
      std::unique_ptr<KXPackGroup> group = readGroup(&in);
      if (!group) return false;
      read.push_back(std::move(group));
    }
  }
  in.skipSpace();
  if (!in.atEnd()) return false;
  for (auto& group : read) groups->push_back(std::move(group));
  return true;
}

}  // namespace packindex
