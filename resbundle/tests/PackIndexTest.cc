// The XML index: the document the writer makes and how documents are
// read back into groups and records.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdio>
#include <regex>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackIndexReader.h"
#include "resbundle/KXPack/PackIndexWriter.h"
#include "resbundle/tests/PackTestSupport.h"

namespace {

// A zero length gives an uncompressed record with zero sizes and checksums. Any other length is
// compressed, with a compressed length of length + 5, checksum 4000000000 (above the signed 32-bit
// range) and compressed checksum 7.
std::unique_ptr<KXPackSingleFile> record(const std::string& sub,
                                         uint64_t length, uint64_t offset) {
  auto r = std::make_unique<KXPackSingleFile>();
  r->setSubFilePath(sub);
  r->setFileLength(length);
  r->setIsCompressed(length > 0);
  r->setCompressedLength(length ? length + 5 : 0);
  r->setFileOffset(offset);
  r->setFileContextCrc32(length ? 4000000000u : 0);
  r->setFileContextCompressedCrc32(length ? 7 : 0);
  return r;
}

// Parses text as an index; null when buildPackHeaderDetail fails.
std::unique_ptr<KXPackFiles> parse(const std::string& text) {
  // buildPackHeaderDetail here takes a FILE*, so the text goes through a temporary file rewound to
  // its start.
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  auto pack = std::make_unique<KXPackFiles>();
  const bool ok = KXPackFiles::buildPackHeaderDetail(f, pack.get());
  std::fclose(f);
  return ok ? std::move(pack) : nullptr;
}

TEST(PackIndex, WrittenDocument) {
  KXPackFiles pack;
  auto group = std::make_unique<KXPackGroup>();
  group->addFileRecord(record("a.txt", 10, 460));
  group->addFileRecord(record("sub/é & <b>.txt", 0, 0));
  // A null record is added and then skipped: the group is written with fileCount="2", and two
  // records are read back.
  group->addFileRecord(nullptr);
  pack.addPackGroup(std::move(group));

  const std::string path = KXPackFiles::startPack_outXMLConfigureFile(&pack);
  ASSERT_FALSE(path.empty());
  const std::string text = *base::test::readFile(path);
  std::remove(path.c_str());

  // rfind with position 0 matches only at the start, so the declaration must come first.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(text.find("<filegroup majorVer=\"1\" minorVer=\"1\" "
                      "fileCount=\"2\">"),
            std::string::npos);
  EXPECT_NE(text.find("<singleFile majorVer=\"1\" minorVer=\"1\" "
                      "isCompressed=\"true\" fileLength=\"10\" "
                      "compressLength=\"15\" fileOffset=\"460\" "
                      "fileConctextCrc32=\"4000000000\" "
                      "fileContextCompressCrc32=\"7\">"),
            std::string::npos);
  EXPECT_NE(text.find("isCompressed=\"false\" fileLength=\"0\" "
                      "compressLength=\"0\" fileOffset=\"0\" "
                      "fileConctextCrc32=\"0\" fileContextCompressCrc32=\"0\""),
            std::string::npos);
  EXPECT_NE(text.find("<subFilePath><![CDATA[a.txt]]></subFilePath>"),
            std::string::npos);
  // CDATA keeps the ampersand, angle bracket and non-ASCII bytes as written, with no escaping.
  EXPECT_NE(text.find("<![CDATA[sub/é & <b>.txt]]>"), std::string::npos);

  auto back = parse(text);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->packGroupCount(), 1u);
  const KXPackGroup* g = back->packGroupAtIndex(0);
  EXPECT_TRUE(g->isFromXMLFile());
  ASSERT_EQ(g->fileRecordCount(), 2u);
  const KXPackSingleFile* r = g->fileRecordAtIndex(0);
  EXPECT_EQ(r->subFilePath(), "a.txt");
  EXPECT_TRUE(r->isCompressed());
  EXPECT_EQ(r->fileLength(), 10u);
  EXPECT_EQ(r->compressedLength(), 15u);
  EXPECT_EQ(r->fileOffset(), 460u);
  EXPECT_EQ(r->fileContextCrc32(), 4000000000u);
  EXPECT_EQ(r->fileContextCompressedCrc32(), 7u);
  EXPECT_EQ(g->fileRecordAtIndex(1)->subFilePath(), "sub/é & <b>.txt");
  // An index past the last record gives nullptr.
  EXPECT_EQ(g->fileRecordAtIndex(2), nullptr);
}

// Keeps a stream's bytes.
class StringOutput : public DeflateOutput {
 public:
  // Offers the same fixed area each time; keep copies out the used bytes before the area is
  // offered again.
  std::span<unsigned char> space() override { return area_; }
  bool keep(size_t used) override {
    bytes.append(reinterpret_cast<const char*>(area_), used);
    return true;
  }
  std::string bytes;

 private:
  // Only 1000 bytes, so the compressed index is handed over in many pieces.
  unsigned char area_[1000];
};

// The streamed writer must produce, once inflated, exactly the bytes tinyxml2 prints for the tree
// made by packGroupElement. This covers a group with records, an empty group, and a group of 2000
// records.
TEST(PackIndex, StreamedIndexIsTheLibrarysPrintOfTheTree) {
  KXPackFiles pack;
  auto first = std::make_unique<KXPackGroup>();
  first->addFileRecord(record("a.txt", 10, 460));
  first->addFileRecord(record("sub/é & <b>.txt", 0, 0));
  pack.addPackGroup(std::move(first));
  pack.addPackGroup(std::make_unique<KXPackGroup>());  // No records.
  auto large = std::make_unique<KXPackGroup>();  // Text over many pieces.
  for (int i = 0; i < 2000; ++i) {
    large->addFileRecord(record("d/f" + std::to_string(i), i, 1000 + i));
  }
  pack.addPackGroup(std::move(large));

  // The tree the element builders make, printed by the library.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  document.InsertFirstChild(document.NewDeclaration());
  tinyxml2::XMLElement* root = document.NewElement("fileGroupList");
  document.InsertEndChild(root);
  for (size_t g = 0; g < pack.packGroupCount(); ++g) {
    root->InsertEndChild(
        KXPackGroup::packGroupElement(pack.packGroupAtIndex(g), &document));
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  const std::string expected = printer.CStr();

  // Streamed: whole groups, and a group record by record.
  StringOutput output;
  PackIndexWriter writer(&output);
  ASSERT_TRUE(writer.begin());
  writer.addGroup(*pack.packGroupAtIndex(0));
  writer.addGroup(*pack.packGroupAtIndex(1));
  const KXPackGroup& last = *pack.packGroupAtIndex(2);
  // The record count is given before the records; the group is then streamed one record at a time.
  writer.beginGroup(last, last.fileRecordCount());
  for (size_t i = 0; i < last.fileRecordCount(); ++i) {
    writer.addRecord(*last.fileRecordAtIndex(i));
  }
  writer.endGroup();
  DeflatedStream stream;
  ASSERT_TRUE(writer.finish(&stream));

  // The reference text is more than four 64 KiB pieces long, so the stream crosses piece
  // boundaries.
  EXPECT_GT(expected.size(), 4u * 65536);
  EXPECT_TRUE(packtest::rawInflate(output.bytes) == expected);
  // length and contentCrc describe the uncompressed index, and storedCrc describes the deflated
  // bytes actually kept.
  EXPECT_EQ(stream.length, expected.size());
  EXPECT_EQ(stream.contentCrc, myCRC32(0, expected.data(), expected.size()));
  EXPECT_EQ(stream.storedCrc,
            myCRC32(0, output.bytes.data(), output.bytes.size()));
}

// Each case gives the sub-paths expected per group. Groups and records are counted from the
// elements present, not from fileCount. A record with no subFilePath reads as an empty path. A
// wrong root element or broken XML is refused.
TEST(PackIndex, ReadingDocuments) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::vector<std::string>> groups;  // Sub-paths per group.
  } kCases[] = {
      {"fileCount is not trusted",
       decl + "<fileGroupList><filegroup fileCount=\"5\">"
              "<singleFile><subFilePath><![CDATA[a]]></subFilePath>"
              "</singleFile><singleFile><subFilePath><![CDATA[b]]>"
              "</subFilePath></singleFile></filegroup></fileGroupList>",
       true,
       {{"a", "b"}}},
      {"records start at the first singleFile, then any element",
       decl + "<fileGroupList><filegroup><other/>"
              "<singleFile><subFilePath>x</subFilePath></singleFile>"
              "<stranger/></filegroup></fileGroupList>",
       true,
       {{"x", ""}}},
      {"empty or missing sub-path",
       decl + "<fileGroupList><filegroup><singleFile><subFilePath/>"
              "</singleFile><singleFile/></filegroup></fileGroupList>",
       true,
       {{"", ""}}},
      {"other root", decl + "<groups><filegroup/></groups>", false, {}},
      {"not XML", "<fileGroupList><filegroup>", false, {}},
      {"no groups", decl + "<fileGroupList/>", true, {}},
      {"other elements between groups, whitespace anywhere",
       decl + "\n\n<fileGroupList>\n <note/>\n <filegroup>\n  <singleFile>"
              "<subFilePath><![CDATA[1]]></subFilePath></singleFile>\n"
              " </filegroup>\n <filegroup/>\n</fileGroupList>\n",
       true,
       {{"1"}, {}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pack = parse(c.text);
    // A document that was expected to be refused must give null, and one expected to be read must
    // not.
    ASSERT_EQ(pack != nullptr, c.ok);
    if (!pack) continue;
    ASSERT_EQ(pack->packGroupCount(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const KXPackGroup* group = pack->packGroupAtIndex(g);
      ASSERT_EQ(group->fileRecordCount(), c.groups[g].size());
      for (size_t r = 0; r < c.groups[g].size(); ++r) {
        EXPECT_EQ(group->fileRecordAtIndex(r)->subFilePath(), c.groups[g][r]);
      }
    }
  }
}

// The direct reading takes the document the writer prints, and for every
// departure from that form gives what the XML library's reading gives
// (both refuse, or both give the same groups and records).
TEST(PackIndex, DirectReadingAgreesWithTheLibrary) {
  KXPackFiles pack;
  auto group = std::make_unique<KXPackGroup>();
  group->addFileRecord(record("a.txt", 10, 460));
  group->addFileRecord(record("sub/é & <b>.txt", 0, 0));
  group->addFileRecord(record("big", 4000000000000000000u, 99));
  pack.addPackGroup(std::move(group));
  pack.addPackGroup(std::make_unique<KXPackGroup>());  // Printed as <x/>.
  const std::string path = KXPackFiles::startPack_outXMLConfigureFile(&pack);
  ASSERT_FALSE(path.empty());
  const std::string printed = *base::test::readFile(path);
  std::remove(path.c_str());

  // readPrinted must take the writer's own output unchanged.
  packindex::Groups direct;
  ASSERT_TRUE(packindex::readPrinted(printed, &direct));
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0]->fileRecordAtIndex(2)->fileLength(),
            4000000000000000000u);

  // Each case replaces the first occurrence of from with to.
  const struct {
    const char* from;
    std::string to;
  } kCases[] = {
      {"", ""},
      {"fileLength=\"10\"", "fileLength=\"0x10\""},
      {"fileLength=\"10\"", "fileLength=\" 10\""},
      {"fileLength=\"10\"", "fileLength=\"-10\""},
      {"fileLength=\"10\"", "fileLength=\"\""},
      {"fileLength=\"10\"", "fileLength=\"99999999999999999999\""},
      {"fileLength=\"10\"", "fileLength=\"18446744073709551615\""},
      {"fileLength=\"10\"", "fileLength=\"0010\""},
      {"fileLength=\"10\"", "fileLength='10'"},
      {"fileLength=\"10\"", "fileLength = \"10\""},
      {"fileLength=\"10\"", "fileLength=\"1&#48;\""},
      {"fileLength=\"10\" ", ""},
      {"fileLength=\"10\"", "fileLength=\"10\" other=\"1\""},
      {"fileLength=\"10\"", "fileLength=\"10\" fileLength=\"11\""},
      {"fileConctextCrc32=\"4000000000\"", "fileConctextCrc32=\"4294967295\""},
      {"fileConctextCrc32=\"4000000000\"", "fileConctextCrc32=\"4294967296\""},
      {"majorVer=\"1\" minorVer=\"1\" isC", "majorVer=\"2147483648\" minorVer=\"1\" isC"},
      {"majorVer=\"1\" minorVer=\"1\" isC", "majorVer=\"999999999\" minorVer=\"1\" isC"},
      {"isCompressed=\"true\"", "isCompressed=\"1\""},
      {"isCompressed=\"true\"", "isCompressed=\"TRUE\""},
      {"isCompressed=\"true\"", "isCompressed=\"yes\""},
      {"fileCount=\"3\"", "fileCount=\"many\""},
      {"<![CDATA[a.txt]]>", "<![CDATA[]]>"},
      {"<![CDATA[a.txt]]>", "<![CDATA[a\r\n.txt]]>"},
      {"<![CDATA[a.txt]]>", std::string("<![CDATA[a\0.txt]]>", 18)},
      {"<![CDATA[a.txt]]>", "<![CDATA[a]]><![CDATA[.txt]]>"},
      {"<![CDATA[a.txt]]>", "a.txt"},
      {"<![CDATA[a.txt]]>", "<![CDATA[a.txt]]"},
      {"<subFilePath>", "<subFilePath> "},
      {"<subFilePath>", "\r\n<subFilePath>"},
      {"</singleFile>", "</singleFile><!-- note -->"},
      {"</singleFile>", "</singleFile>text"},
      {"</singleFile>", "</singleFile><other/>"},
      {"</singleFile>", "</singleFile >"},
      {"</singleFile>", "</singlefile>"},
      {"<singleFile ", "<singleFile  "},
      {"<filegroup", "<other/><filegroup"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"<fileGroupList>", "<fileGroupList >"},
      {"</fileGroupList>", ""},
      {"</fileGroupList>", "</fileGroupList><more/>"},
      {"</fileGroupList>", std::string("</fileGroupList>\0<", 18)},
      {"</fileGroupList>", "</fileGroupList>\v"},
  };
  for (const auto& c : kCases) {
    std::string text = printed;
    // Replaces only the first match. The first case, from "" and to "", leaves the text as
    // printed, since find gives 0 and no characters are replaced.
    text.replace(text.find(c.from), std::string_view(c.from).size(), c.to);
    SCOPED_TRACE(text);
    KXPackFiles viaDirect, viaTree;
    // One reading goes straight over the text and the other through the XML library's tree; they
    // must agree on acceptance.
    const bool directOk = KXPackFiles::buildPackHeaderDetail(text, &viaDirect);
    const bool treeOk =
        KXPackFiles::buildPackHeaderDetailFromTree(text, &viaTree);
    ASSERT_EQ(directOk, treeOk);
    if (directOk) {
      // When both accept, every group and record must match.
      EXPECT_TRUE(packtest::samePack(viaDirect, viaTree));
    }
  }
}

// An attribute that cannot be read as a number, or that is out of range for its field, reads as
// zero. A missing attribute also reads as zero, as minorVer shows. fileOffset of 99999999999 fits
// its 64-bit field and is kept, while 4294967296 is one past the 32-bit checksum range and reads
// as zero.
TEST(PackIndex, UnreadableAttributesReadAsZero) {
  auto pack = parse(
      "<fileGroupList><filegroup majorVer=\"x\"><singleFile majorVer=\"2\" "
      "isCompressed=\"maybe\" fileLength=\"ten\" fileOffset=\"99999999999\" "
      "fileConctextCrc32=\"4294967296\"/></filegroup></fileGroupList>");
  ASSERT_NE(pack, nullptr);
  const KXPackGroup* g = pack->packGroupAtIndex(0);
  EXPECT_EQ(g->majorVersion(), 0);
  const KXPackSingleFile* r = g->fileRecordAtIndex(0);
  EXPECT_EQ(r->majorVersion(), 2);
  EXPECT_EQ(r->minorVersion(), 0);
  EXPECT_FALSE(r->isCompressed());
  EXPECT_EQ(r->fileLength(), 0u);
  EXPECT_EQ(r->fileOffset(), 99999999999u);
  EXPECT_EQ(r->fileContextCrc32(), 0u);
}

// With the cancel flag up, writing the index gives an empty path instead of a file. The flag is
// lowered afterwards so later tests run normally.
TEST(PackIndex, CancelledWriteGivesNoFile) {
  KXPackFiles pack;
  pack.addPackGroup(std::make_unique<KXPackGroup>());
  KXPackFiles::setIsCanncelled(true);
  EXPECT_EQ(KXPackFiles::startPack_outXMLConfigureFile(&pack), "");
  KXPackFiles::setIsCanncelled(false);
}

}  // namespace
