// The sealing tool's jobs run in process: round trips, the path checks and
// their side effects, refusals of bad sealed files, and the atomic write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "bookseal/KXParseArgument.h"
#include "bookseal/KXWORK.h"
#include "bookseal/encrypt/qmcrpt.h"
#include "bookseal/encrypt/qmcrptutil.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using base::test::exists;
using base::test::readFile;
using base::test::ScratchDir;
using base::test::writeFile;
using bookseal::test::bookBytes;

constexpr char kKeyText[] = "0123456789abcdef0123456789abcdef";

// The header depends only on the key text; it must fill all 144 bytes and report 144 written.
std::string headerFor(const char* keyText) {
  std::string header(144, '\0');
  EXPECT_EQ(qmcrpt_bookbin_header(
                keyText, reinterpret_cast<uint8_t*>(header.data()), 144),
            144);
  return header;
}

TEST(KXWORK, RoundTripsBooksOfManySizes) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // The sizes run from the empty book to one above the 4 MiB size at which ByteBuffer switches to
  // a mapping of its own.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{4099},
                      size_t{(5 << 20) + 5}}) {
    SCOPED_TRACE(size);
    const std::string plain = bookBytes(size, static_cast<uint32_t>(size));
    ASSERT_TRUE(writeFile(dir / "plain", plain));
    ASSERT_EQ(
        KXWORK::encryptFileWithKeyText(dir / "plain", dir / "sealed", kKeyText),
        0);
    const std::string sealed = readFile(dir / "sealed").value_or("");
    // A sealed book is the 144-byte header followed by a body exactly as long as the plain book.
    ASSERT_EQ(sealed.size(), 144 + size);
    EXPECT_EQ(sealed.substr(0, 144), headerFor(kKeyText));
    // An empty book has no body to compare; otherwise the first body bytes must differ from the
    // plain ones, so the body really is ciphered.
    if (size > 0) {
      EXPECT_NE(sealed.substr(144, 64), plain.substr(0, 64));
    }
    ASSERT_EQ(KXWORK::decryptFile(dir / "sealed", dir / "back"), 0);
    EXPECT_TRUE(readFile(dir / "back") == plain);
  }
}

TEST(KXWORK, SealingIsReproducibleForOneKeyText) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "plain", bookBytes(5000)));
  ASSERT_EQ(KXWORK::encryptFileWithKeyText(dir / "plain", dir / "a", kKeyText),
            0);
  ASSERT_EQ(KXWORK::encryptFileWithKeyText(dir / "plain", dir / "b", kKeyText),
            0);
  ASSERT_EQ(KXWORK::encryptFileWithKeyText(dir / "plain", dir / "c",
                                           "00000000000000000000000000000000"),
            0);
  // The same key text gives byte-identical files, while another key text gives a different body.
  EXPECT_EQ(readFile(dir / "a"), readFile(dir / "b"));
  EXPECT_NE(readFile(dir / "a")->substr(144), readFile(dir / "c")->substr(144));
}

// The empty book seals to the header alone, which unseals to the empty
// book again; a folder is no book, and fails before the old destination is
// touched.
TEST(KXWORK, EmptyBooksRoundTripAndFoldersFail) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "empty", ""));
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  const struct {
    const char* source;
    int status;
    std::string sealed;  // What "sealed" holds afterwards.
  } kCases[] = {{"empty", 0, headerFor(kKeyText)}, {"folder", -1, "old"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(writeFile(dir / "sealed", "old"));
    EXPECT_EQ(KXWORK::encryptFileWithKeyText(dir / c.source, dir / "sealed",
                                             kKeyText),
              c.status);
    EXPECT_EQ(readFile(dir / "sealed"), c.sealed);
    // Neither source can be unsealed: the empty file is shorter than a header and the folder is no
    // file.
    EXPECT_EQ(KXWORK::decryptFile(dir / c.source, dir / "back"), -1);
  }
  // The header alone, with no body, unseals to the empty book.
  ASSERT_TRUE(writeFile(dir / "sealed", headerFor(kKeyText)));
  EXPECT_EQ(KXWORK::decryptFile(dir / "sealed", dir / "back"), 0);
  EXPECT_EQ(readFile(dir / "back"), "");
}

TEST(KXWORK, KeyTextsTheHeaderCannotCarryAreRefused) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "plain", "book"));
  // Only kKeyText's 32 characters pass; the cases are empty, 12 characters, 72 characters, and 16
  // characters with a NUL inside.
  const std::string kCases[] = {"", "0123456789ab", std::string(72, 'a'),
                                std::string("01234567\0"
                                            "9abcdef",
                                            16)};
  for (const std::string& keyText : kCases) {
    SCOPED_TRACE(keyText.size());
    ASSERT_TRUE(writeFile(dir / "out", "old"));
    EXPECT_EQ(
        KXWORK::encryptFileWithKeyText(dir / "plain", dir / "out", keyText),
        -1);
    // Even though nothing was sealed, the old destination must be gone after the refusal, unlike
    // the folder case above.
    EXPECT_FALSE(exists(dir / "out"));
  }
}

TEST(KXWORK, ToolKeyTextComesFromTheDateDigest) {
  // The key text is the first 32 hex digits of the SHA-256 digest of the date text; for "abc" they
  // are the start of that digest's known answer.
  EXPECT_EQ(KXWORK::keyTextForDate("abc"), "ba7816bf8f01cfea414140de5dae2223");
  const std::string date = KXWORK::currentDateText();
  // The text has the fixed width of the sample format, and two calls in a row must differ, so it
  // changes within a second.
  EXPECT_EQ(date.size(), std::strlen("2024-05-01 10:20:30.123456789 +0000"));
  EXPECT_NE(date, KXWORK::currentDateText());

  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "plain", "book"));
  ASSERT_EQ(KXWORK::encryptFile(dir / "plain", dir / "sealed"), 0);
  const std::string sealed = readFile(dir / "sealed").value_or("");
  // 148 bytes are the 144-byte header plus the 4 bytes of "book".
  ASSERT_EQ(sealed.size(), 148u);
  const std::optional<std::string> keyText = KXWORK::keyTextOfHeader(
      reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  ASSERT_TRUE(keyText.has_value());
  EXPECT_EQ(keyText->size(), 32u);
  // The key text read back from the header is 32 lowercase hex digits.
  EXPECT_EQ(keyText->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A sealed file whose key field unseals to a key starting with a zero byte,
// which leaves an empty RC4 key.
std::string sealedWithEmptyKey() {
  uint8_t keyBytes[32] = {0, 'a', 'b', 'c'};
  uint32_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = qmcrptutil::ReadInt32(keyBytes + 4 * i);
  uint32_t key[4];
  qmcrptutil::SealingKeyWords(key);
  qmcrptutil::XXTEAEncrypt(words, 8, key);
  for (int i = 0; i < 8; ++i)
    qmcrptutil::WriteInt32(keyBytes + 4 * i, words[i]);
  std::string header = headerFor(kKeyText);
  // The sealed words, as text, replace the key field starting at offset 16; the rest of the header
  // stays as for kKeyText.
  qmcrptutil::ConvertBinToASCII(keyBytes, 32, header.data() + 16);
  return header + "body";
}

TEST(KXWORK, RefusesFilesThatAreNotSealedBooks) {
  const std::string header = headerFor(kKeyText);
  std::string badMagic = header + "body";
  badMagic[3] = 'X';
  std::string shortField = header + "body";
  // Zeroes the key field after its first 14 characters, through the end of the 144-byte header.
  std::memset(shortField.data() + 16 + 14, 0, 128 - 14);
  const struct {
    const char* name;
    std::string content;
  } kCases[] = {
      {"empty file", ""},
      {"143 bytes", header.substr(0, 143)},
      {"wrong magic", badMagic},
      {"14-character key field", shortField},
      {"key unseals empty", sealedWithEmptyKey()},
  };
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(dir / "sealed", c.content));
    ASSERT_TRUE(writeFile(dir / "out", "old destination"));
    EXPECT_EQ(KXWORK::decryptFile(dir / "sealed", dir / "out"), -1);
    // Every refusal removes the old destination and leaves the source unchanged.
    EXPECT_FALSE(exists(dir / "out"));
    EXPECT_EQ(readFile(dir / "sealed"), c.content) << "source changed";
  }
}

TEST(KXWORK, UnsealsInMemory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const std::string& plain : {bookBytes(300), std::string()}) {
    SCOPED_TRACE(plain.size());
    ASSERT_TRUE(writeFile(dir / "plain", plain));
    ASSERT_EQ(
        KXWORK::encryptFileWithKeyText(dir / "plain", dir / "sealed", kKeyText),
        0);
    const std::string sealed = readFile(dir / "sealed").value_or("");
    std::optional<bookseal::ByteBuffer> buffer =
        bookseal::ByteBuffer::allocate(sealed.size());
    ASSERT_TRUE(buffer.has_value());
    std::memcpy(buffer->data(), sealed.data(), sealed.size());
    // unsealedBody takes the whole sealed file in memory and gives back the body alone; the empty
    // book gives an empty body.
    std::optional<bookseal::ByteBuffer> body =
        KXWORK::unsealedBody(std::move(*buffer));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(body->data()), body->size()),
        plain);
  }
}

// Each case starts from a scratch folder holding "book" (a plain file) and
// "old" (a file in the destination's place).
TEST(KXWORK, PathChecksTable) {
  enum Kept { kRemoved, kKept };
  const struct {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    // Code 2 marks a bad source, 3 a bad destination, 0 a path pair that passes.
    std::string src;  // Relative to the scratch folder unless empty.
    std::string dst;
    int code;
    Kept dstKept;           // What happened to whatever was at dst before.
    // A case's mustExist of "a/b/c" shows that the check itself creates the missing folders of the
    // destination.
    const char* mustExist;  // A path the check must leave or create.
  } kCases[] = {
      {"empty source", nullptr, "", "old", 2, kKept, "old"},
      {"missing source", nullptr, "missing", "old", 2, kKept, "old"},
      {"empty destination", nullptr, "book", "", 3, kKept, "old"},
      {"old destination file", nullptr, "book", "old", 0, kRemoved, "book"},
      {"nested new folder", nullptr, "book", "a/b/c/out", 0, kRemoved, "a/b/c"},
      {"folder where a file is", nullptr, "book", "old/sub/out", 3, kKept,
       "old"},
      {"old destination folder",
       [](const ScratchDir& d) {
         ::mkdir((d / "tree").c_str(), 0755);
         writeFile(d / "tree/leaf", "x");
       },
       "book", "tree", 0, kRemoved, "book"},
      {"destination is the source", nullptr, "book", "book", 0, kKept, "book"},
      {"destination is a link to the source",
       [](const ScratchDir& d) {
         ::symlink((d / "book").c_str(), (d / "link").c_str());
       },
       "book", "link", 0, kRemoved, "book"},
      {"source is a link to the destination",
       [](const ScratchDir& d) {
         ::symlink((d / "book").c_str(), (d / "link").c_str());
       },
       "link", "book", 0, kKept, "book"},
      {"destination folder holds the source",
       [](const ScratchDir& d) {
         ::mkdir((d / "shelf").c_str(), 0755);
         ::mkdir((d / "shelf/row").c_str(), 0755);
         writeFile(d / "shelf/row/inner", "inner book");
       },
       "shelf/row/inner", "shelf", 0, kKept, "shelf/row/inner"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(writeFile(dir / "book", "plain book"));
    ASSERT_TRUE(writeFile(dir / "old", "old destination"));
    if (c.setup) c.setup(dir);
    // An empty dst stays empty, so the check sees no path rather than one inside the folder.
    const std::string dst = c.dst.empty() ? "" : dir / c.dst;
    // Whether the old destination was kept is judged only when something stood there before the
    // check.
    const bool dstExisted = !dst.empty() && exists(dst);
    EXPECT_EQ(
        KXWORK::checkEncryptArgument(c.src.empty() ? "" : dir / c.src, dst),
        c.code);
    // On success the old destination goes unless removing it would take the source: the same file,
    // a link the source follows, or a folder holding it.
    if (dstExisted) {
      EXPECT_EQ(exists(dst), c.dstKept == kKept);
    }
    EXPECT_TRUE(exists(dir / c.mustExist));
    // Whatever the case, the check must never change the plain book.
    EXPECT_EQ(readFile(dir / "book"), "plain book");
  }
}

TEST(KXWORK, SealsAndUnsealsInPlace) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string plain = bookBytes(70000);
  ASSERT_TRUE(writeFile(dir / "book", plain));
  ASSERT_EQ(
      KXWORK::encryptFileWithKeyText(dir / "book", dir / "book", kKeyText), 0);
  const std::string sealed = readFile(dir / "book").value_or("");
  EXPECT_EQ(sealed.size(), 144 + plain.size());
  EXPECT_EQ(sealed.substr(0, 144), headerFor(kKeyText));
  ASSERT_EQ(KXWORK::decryptFile(dir / "book", dir / "book"), 0);
  EXPECT_TRUE(readFile(dir / "book") == plain);
  // Only "book" remains, so the in-place runs leave no temporary file behind.
  EXPECT_EQ(dir.listing(), std::set<std::string>{"book"});
}

TEST(KXWORK, FailedInPlaceUnsealKeepsTheSource) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "book", "not a sealed book at all"));
  EXPECT_EQ(KXWORK::decryptFile(dir / "book", dir / "book"), -1);
  // A failed in-place unseal must leave the source as it was, not removed like an ordinary
  // destination.
  EXPECT_EQ(readFile(dir / "book"), "not a sealed book at all");
}

TEST(KXWORK, FailedWriteLeavesNoTemporaryFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // The destination folder holds the source, so it stays, and renaming
  // the result over a folder fails.
  ASSERT_EQ(::mkdir((dir / "shelf").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dir / "shelf/book", "plain book"));
  EXPECT_EQ(KXWORK::encryptFileWithKeyText(dir / "shelf/book", dir / "shelf",
                                           kKeyText),
            -1);
  // The listing shows the failed rename left no temporary file beside the source.
  EXPECT_EQ(dir.listing(), (std::set<std::string>{"shelf", "shelf/book"}));
  EXPECT_EQ(readFile(dir / "shelf/book"), "plain book");
}

TEST(KXParseArgument, ArgumentsTable) {
  const struct {
    std::vector<const char*> arguments;
    int result;
    int64_t mode;
  } kCases[] = {
      {{"bookseal"}, 1, 0},
      {{"bookseal", "-e", "src"}, 1, 0},
      {{"bookseal", "-e", "src", "dst"}, 0, 1},
      {{"bookseal", "-E", "src", "dst"}, 0, 1},
      {{"bookseal", "-d", "src", "dst"}, 0, 2},
      {{"bookseal", "-D", "src", "dst", "more", "args"}, 0, 2},
      {{"bookseal", "-x", "src", "dst"}, -1, 0},
      {{"bookseal", "e", "src", "dst"}, -1, 0},
      {{"bookseal", "-ed", "src", "dst"}, -1, 0},
      {{"bookseal", "", "src", "dst"}, -1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
    KXParseArgument parsed;
    EXPECT_EQ(parsed.parseArgument(c.arguments), c.result);
    EXPECT_EQ(parsed.mWorkMode, c.mode);
    // The paths are filled in only when parsing succeeds.
    EXPECT_EQ(parsed.srcFilePath, c.result == 0 ? "src" : "");
    EXPECT_EQ(parsed.dstFilePath, c.result == 0 ? "dst" : "");
  }
  // shareParseArgument hands out the same object on every call.
  EXPECT_EQ(&KXParseArgument::shareParseArgument(),
            &KXParseArgument::shareParseArgument());
}

}  // namespace
