// A book larger than 4 GiB through the bookseal program: sealed in place,
// its body checked against one RC4 pass over the whole book, and unsealed
// back to the same bytes. Lengths past 2 GiB and 4 GiB are where a length
// kept in 32 bits (signed or not) goes wrong.
//
// The book is sparse, so it costs no disk space; its sealed form and the
// unsealed copy are not (about 4 GiB each), so they are made beside the
// test's working folder (the build tree) rather than in a temporary folder
// that may live in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The low-level RC4 entry points, deprecated in OpenSSL 3 but present.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include "base/FileIO.h"
#include "base/tests/ChildProcess.h"
#include "base/tests/ScratchDir.h"
#include "bookseal/KXWORK.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using base::test::ChildOptions;
using base::test::runToEnd;
using bookseal::test::bookBytes;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// Past 4 GiB by a piece and a half and an odd tail.
constexpr uint64_t kBookSize = 4 * kGiB + bookseal::kPieceSize * 3 / 2 + 77;
constexpr size_t kMarkSize = 65536;

// A folder below the working folder, removed with its content.
class LocalScratch {
 public:
  LocalScratch() {
    char name[] = "bookseal-large.XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~LocalScratch() { base::test::removeTree(path_); }
  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// The book: kBookSize bytes of zeros, except marks of distinct bytes at
// its start, across 2 GiB, across 4 GiB, and at its end.
class Book {
 public:
  Book() {
    uint32_t seed = 1;
    for (uint64_t at : {uint64_t{0}, 2 * kGiB - kMarkSize / 2,
                        4 * kGiB - kMarkSize / 2, kBookSize - kMarkSize}) {
      marks_.push_back({at, bookBytes(kMarkSize, seed++)});
    }
  }

  // Written as a sparse file: it costs no disk space.
  bool writeSparse(const std::string& path) const {
    const base::UniqueFd fd =
        base::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kBookSize)) != 0) {
      return false;
    }
    for (const auto& [at, mark] : marks_) {
      if (!base::writeAll(fd.get(), base::bytesOf(mark), at)) return false;
    }
    return true;
  }

  // The book's bytes from offset on, as many as piece holds.
  void bytesAt(uint64_t offset, std::span<uint8_t> piece) const {
    std::memset(piece.data(), 0, piece.size());
    for (const auto& [at, mark] : marks_) {
      const uint64_t from = std::max(at, offset);
      const uint64_t to = std::min(at + mark.size(), offset + piece.size());
      if (from < to) {
        std::memcpy(piece.data() + (from - offset), mark.data() + (from - at),
                    to - from);
      }
    }
  }

 private:
  std::vector<std::pair<uint64_t, std::string>> marks_;
};

uint64_t sizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size)
                                          : 0;
}

// Pieces of a size the tool never uses.
constexpr size_t kStep = 7 * bookseal::kPieceSize + 3;

// Whether path, from offset on to its end, holds the book with each piece
// passed through transform first (or as it is).
::testing::AssertionResult holdsBook(
    const std::string& path, uint64_t offset, const Book& book,
    const std::function<void(std::span<uint8_t>)>& transform) {
  const base::UniqueFd fd = base::openFile(path, O_RDONLY);
  if (!fd) return ::testing::AssertionFailure() << "cannot open " << path;
  std::vector<uint8_t> found(kStep);
  std::vector<uint8_t> expected(kStep);
  for (uint64_t at = 0;;) {
    const std::optional<size_t> got =
        base::readFull(fd.get(), found, offset + at);
    if (!got) return ::testing::AssertionFailure() << "read fails near " << at;
    const size_t left = static_cast<size_t>(
        std::min<uint64_t>(kBookSize - std::min(at, kBookSize), kStep));
    if (*got != left) {
      return ::testing::AssertionFailure() << "length differs near " << at;
    }
    if (*got == 0) return ::testing::AssertionSuccess();
    const std::span<uint8_t> piece(expected.data(), *got);
    book.bytesAt(at, piece);
    if (transform) transform(piece);
    if (std::memcmp(found.data(), piece.data(), *got) != 0) {
      return ::testing::AssertionFailure() << "bytes differ near " << at;
    }
    at += *got;
  }
}

// Whether the sealed file's body is libcrypto's RC4, run as one stream
// under the header's key, over the book: recomputed here in pieces of a
// size the tool never uses.
::testing::AssertionResult bodyIsOneKeystreamOver(const std::string& sealed,
                                                  const Book& book) {
  const base::UniqueFd fd = base::openFile(sealed, O_RDONLY);
  if (!fd) return ::testing::AssertionFailure() << "open";
  uint8_t header[bookseal::kHeaderSize];
  if (base::readFull(fd.get(), header, 0) != sizeof header) {
    return ::testing::AssertionFailure() << "no header";
  }
  const std::optional<std::string> keyText =
      KXWORK::keyTextOfHeader(header, sizeof header);
  if (!keyText) return ::testing::AssertionFailure() << "header refused";
  RC4_KEY key;
  RC4_set_key(&key, static_cast<int>(keyText->size()),
              reinterpret_cast<const uint8_t*>(keyText->data()));
  return holdsBook(sealed, bookseal::kHeaderSize, book,
                   [&key](std::span<uint8_t> piece) {
                     RC4(&key, piece.size(), piece.data(), piece.data());
                   });
}

TEST(BooksealLarge, BookPast4GiBSealsInPlaceAndUnsealsToTheSameBytes) {
  LocalScratch dir;
  ASSERT_TRUE(dir.ok());
  struct statvfs space;
  ASSERT_EQ(::statvfs(".", &space), 0);
  const uint64_t room = uint64_t{space.f_bavail} * space.f_frsize;
  ASSERT_GE(room, 2 * kBookSize + kGiB)
      << "this test needs about 9 GiB free beside the build";

  const Book book;
  ASSERT_TRUE(book.writeSparse(dir / "book"));

  ChildOptions child;
  ASSERT_EQ(
      runToEnd(BOOKSEAL_PROGRAM, {"-e", dir / "book", dir / "book"}, child)
          .status,
      0);
  ASSERT_EQ(sizeOf(dir / "book"), bookseal::kHeaderSize + kBookSize);

  // The body is one RC4 keystream over the whole book, under the key the
  // header carries. Both this check and the unsealing only read the sealed
  // file, so the check runs beside the program.
  std::future<::testing::AssertionResult> body =
      std::async(std::launch::async, [&book, sealed = dir / "book"] {
        return bodyIsOneKeystreamOver(sealed, book);
      });
  const int unsealed =
      runToEnd(BOOKSEAL_PROGRAM, {"-d", dir / "book", dir / "back"}, child)
          .status;
  EXPECT_TRUE(body.get());
  ASSERT_EQ(unsealed, 0);
  EXPECT_TRUE(holdsBook(dir / "back", 0, book, nullptr))
      << "unsealed bytes differ from the book";
}

}  // namespace
