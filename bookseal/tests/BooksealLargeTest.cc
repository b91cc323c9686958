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

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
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

// A sparse file of kBookSize bytes: zeros, except marks of distinct bytes
// at its start, across 2 GiB, across 4 GiB, and at its end.
bool writeSparseBook(const std::string& path) {
  const base::UniqueFd fd =
      base::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kBookSize)) != 0) {
    return false;
  }
  const uint64_t kMarks[] = {0, 2 * kGiB - kMarkSize / 2,
                             4 * kGiB - kMarkSize / 2, kBookSize - kMarkSize};
  uint32_t seed = 1;
  for (uint64_t at : kMarks) {
    const std::string mark = bookBytes(kMarkSize, seed++);
    if (!base::writeAll(fd.get(), base::bytesOf(mark), at)) return false;
  }
  return true;
}

uint64_t sizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size)
                                          : 0;
}

// Whether the sealed file's body is libcrypto's RC4, run as one stream
// under the header's key, over the plain file: recomputed here in pieces
// of a size the tool never uses.
::testing::AssertionResult bodyIsOneKeystreamOver(const std::string& sealed,
                                                  const std::string& plain) {
  const base::UniqueFd sealedFd = base::openFile(sealed, O_RDONLY);
  const base::UniqueFd plainFd = base::openFile(plain, O_RDONLY);
  if (!sealedFd || !plainFd) return ::testing::AssertionFailure() << "open";
  constexpr size_t kStep = 7 * bookseal::kPieceSize + 3;
  std::vector<uint8_t> ours(kStep);
  std::vector<uint8_t> expected(kStep);
  std::span<uint8_t> header(ours.data(), bookseal::kHeaderSize);
  if (base::readFull(sealedFd.get(), header, 0) != header.size()) {
    return ::testing::AssertionFailure() << "no header";
  }
  const std::optional<std::string> keyText =
      KXWORK::keyTextOfHeader(header.data(), header.size());
  if (!keyText) return ::testing::AssertionFailure() << "header refused";
  RC4_KEY key;
  RC4_set_key(&key, static_cast<int>(keyText->size()),
              reinterpret_cast<const uint8_t*>(keyText->data()));
  for (uint64_t at = 0;;) {
    const std::optional<size_t> got = base::readFull(plainFd.get(), expected);
    const std::optional<size_t> gotOurs =
        base::readFull(sealedFd.get(), ours, bookseal::kHeaderSize + at);
    if (!got || got != gotOurs) {
      return ::testing::AssertionFailure() << "lengths differ near " << at;
    }
    if (*got == 0) return ::testing::AssertionSuccess();
    RC4(&key, *got, expected.data(), expected.data());
    if (std::memcmp(ours.data(), expected.data(), *got) != 0) {
      return ::testing::AssertionFailure() << "body differs near " << at;
    }
    at += *got;
  }
}

int runShell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return runToEnd("/bin/sh", all, ChildOptions{}).status;
}

TEST(BooksealLarge, BookPast4GiBSealsInPlaceAndUnsealsToTheSameBytes) {
  LocalScratch dir;
  ASSERT_TRUE(dir.ok());
  struct statvfs space;
  ASSERT_EQ(::statvfs(".", &space), 0);
  const uint64_t room = uint64_t{space.f_bavail} * space.f_frsize;
  ASSERT_GE(room, 2 * kBookSize + kGiB)
      << "this test needs about 9 GiB free beside the build";

  ASSERT_TRUE(writeSparseBook(dir / "book"));
  ASSERT_TRUE(writeSparseBook(dir / "reference"));

  ChildOptions child;
  ASSERT_EQ(
      runToEnd(BOOKSEAL_PROGRAM, {"-e", dir / "book", dir / "book"}, child)
          .status,
      0);
  ASSERT_EQ(sizeOf(dir / "book"), bookseal::kHeaderSize + kBookSize);

  // The body is one RC4 keystream over the whole book, under the key the
  // header carries.
  EXPECT_TRUE(bodyIsOneKeystreamOver(dir / "book", dir / "reference"));

  ASSERT_EQ(
      runToEnd(BOOKSEAL_PROGRAM, {"-d", dir / "book", dir / "back"}, child)
          .status,
      0);
  EXPECT_EQ(sizeOf(dir / "back"), kBookSize);
  EXPECT_EQ(runShell(R"(cmp -s "$1" "$2")", {dir / "back", dir / "reference"}),
            0)
      << "unsealed bytes differ from the book";
}

}  // namespace
