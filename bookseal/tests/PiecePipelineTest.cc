// The pipeline the sealing tool ciphers through: pieces come out in order
// and whole whatever the stream's length, each stage on its thread, never
// more pieces in flight than there are buffers, a failing stage stopping
// the others, flushes behind the writer; and a book larger than the flush
// interval sealed and unsealed through it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "bookseal/KXWORK.h"
#include "bookseal/PiecePipeline.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using bookseal::PiecePipeline;

constexpr size_t kPiece = 4096;
constexpr size_t kSlots = 3;

// A transform whose result depends on every byte before it, as a cipher's
// does: a piece out of order or twice gives other bytes.
class RunningTransform {
 public:
  void apply(std::span<uint8_t> bytes) {
    for (uint8_t& byte : bytes) {
      state_ = state_ * 31 + 7;
      byte ^= static_cast<uint8_t>(state_ >> 24);
    }
  }

 private:
  uint32_t state_ = 1;
};

std::string transformedWhole(std::string bytes) {
  RunningTransform transform;
  transform.apply({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  return bytes;
}

// What one run saw. Each field is touched by one stage only (on one
// thread), and read after run() has returned.
struct Seen {
  std::string out;
  std::vector<uint64_t> readOffsets, writeOffsets, flushes;
  std::thread::id readThread, transformThread, writeThread;
  size_t transformed = 0;
  bool tooFarAhead = false;
};

// Stages over source: reads copy it, the transform is RunningTransform,
// writes append to seen->out. The read of a piece checks that no more
// than kSlots pieces are read and not yet written. failRead and failWrite
// name a piece whose stage fails.
struct Harness {
  explicit Harness(std::string bytes) : source(std::move(bytes)) {}

  PiecePipeline::Stages stages() {
    PiecePipeline::Stages s;
    s.read = [this](uint64_t offset, std::span<uint8_t> piece) {
      seen.readThread = std::this_thread::get_id();
      seen.readOffsets.push_back(offset);
      const uint64_t index = offset / kPiece;
      if (index >= writtenPieces.load() + kSlots) seen.tooFarAhead = true;
      if (failRead && index == *failRead) return false;
      source.copy(reinterpret_cast<char*>(piece.data()), piece.size(), offset);
      return true;
    };
    s.transform = [this](std::span<uint8_t> piece) {
      seen.transformThread = std::this_thread::get_id();
      seen.transformed += piece.size();
      transform.apply(piece);
    };
    s.write = [this](uint64_t offset, std::span<const uint8_t> piece) {
      seen.writeThread = std::this_thread::get_id();
      seen.writeOffsets.push_back(offset);
      if (failWrite && offset / kPiece == *failWrite) return false;
      if (offset != seen.out.size()) return false;
      seen.out.append(reinterpret_cast<const char*>(piece.data()),
                      piece.size());
      writtenBytes.store(seen.out.size());
      writtenPieces.fetch_add(1);
      return true;
    };
    return s;
  }

  const std::string source;
  RunningTransform transform;
  std::optional<uint64_t> failRead, failWrite;
  std::atomic<uint64_t> writtenPieces{0};
  std::atomic<uint64_t> writtenBytes{0};
  Seen seen;
};

TEST(PiecePipeline, PassesEveryLengthWholeAndInOrder) {
  for (const size_t length :
       {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece,
        7 * kPiece + 3, 50 * kPiece}) {
    SCOPED_TRACE(length);
    Harness harness(bookseal::test::bookBytes(length, 5));
    ASSERT_TRUE(PiecePipeline(kPiece, kSlots).run(length, harness.stages()));
    EXPECT_TRUE(harness.seen.out == transformedWhole(harness.source));
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at < length; at += kPiece) offsets.push_back(at);
    EXPECT_EQ(harness.seen.readOffsets, offsets);
    EXPECT_EQ(harness.seen.writeOffsets, offsets);
    EXPECT_FALSE(harness.seen.tooFarAhead);
    if (length == 0) continue;
    // The transform stays on the caller's thread; reading and writing move
    // off it once there is more than one piece.
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_EQ(harness.seen.transformThread, caller);
    const bool onOwnThreads = length > kPiece;
    EXPECT_EQ(harness.seen.readThread != caller, onOwnThreads);
    EXPECT_EQ(harness.seen.writeThread != caller, onOwnThreads);
  }
}

TEST(PiecePipeline, AFailingStageStopsTheOthers) {
  constexpr uint64_t kPieces = 40;
  constexpr uint64_t kFailing = 9;
  const struct {
    const char* name;
    bool read;  // Else the write fails.
  } kCases[] = {{"read fails", true}, {"write fails", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness harness(bookseal::test::bookBytes(kPieces * kPiece, 2));
    (c.read ? harness.failRead : harness.failWrite) = kFailing;
    EXPECT_FALSE(
        PiecePipeline(kPiece, kSlots).run(kPieces * kPiece, harness.stages()));
    // Nothing of the failing piece or after it is written, and the stages
    // before it went no further than the buffers reach.
    if (c.read) {
      EXPECT_LE(harness.seen.out.size(), kFailing * kPiece);
    } else {
      EXPECT_EQ(harness.seen.out.size(), kFailing * kPiece);
    }
    EXPECT_LE(harness.seen.writeOffsets.back(), kFailing * kPiece);
    EXPECT_LE(harness.seen.readOffsets.back(), (kFailing + kSlots) * kPiece);
    EXPECT_LE(harness.seen.transformed, (kFailing + kSlots) * kPiece);
    if (c.read) {
      EXPECT_EQ(harness.seen.readOffsets.back(), kFailing * kPiece);
      EXPECT_LE(harness.seen.transformed, kFailing * kPiece);
    }
  }
}

TEST(PiecePipeline, FlushesBehindTheWriterNeverTheEnd) {
  constexpr uint64_t kLength = 30 * kPiece + 17;
  constexpr uint64_t kEvery = 4 * kPiece;
  Harness harness(bookseal::test::bookBytes(kLength, 3));
  PiecePipeline::Stages stages = harness.stages();
  bool flushedUnwritten = false;
  std::vector<uint64_t> flushes;
  stages.flush = [&](uint64_t written) {
    if (written > harness.writtenBytes.load()) flushedUnwritten = true;
    flushes.push_back(written);
    return true;
  };
  stages.flushEvery = kEvery;
  ASSERT_TRUE(PiecePipeline(kPiece, kSlots).run(kLength, stages));
  EXPECT_TRUE(harness.seen.out == transformedWhole(harness.source));
  EXPECT_FALSE(flushedUnwritten);
  ASSERT_FALSE(flushes.empty());
  uint64_t before = 0;
  for (const uint64_t written : flushes) {
    EXPECT_GE(written, before + kEvery);
    EXPECT_LT(written, kLength);
    before = written;
  }

  Harness failing(bookseal::test::bookBytes(kLength, 3));
  stages = failing.stages();
  stages.flush = [](uint64_t) { return false; };
  stages.flushEvery = kEvery;
  EXPECT_FALSE(PiecePipeline(kPiece, kSlots).run(kLength, stages));
  EXPECT_LT(failing.seen.out.size(), kLength);
}

// The tool's own stages (file reads, the cipher, writes, flushes) over a
// book that passes the flush interval.
TEST(PiecePipeline, SealsAndUnsealsABookThroughIt) {
  base::test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr char kKeyText[] = "0123456789abcdef0123456789abcdef";
  const std::string book =
      bookseal::test::bookBytes((33 << 20) + bookseal::kPieceSize / 2 + 5, 4);
  ASSERT_TRUE(base::test::writeFile(dir / "book", book));
  ASSERT_EQ(
      KXWORK::encryptFileWithKeyText(dir / "book", dir / "sealed", kKeyText),
      0);
  EXPECT_TRUE(base::test::readFile(dir / "sealed") ==
              bookseal::test::sealedBook(book, kKeyText));
  ASSERT_EQ(KXWORK::decryptFile(dir / "sealed", dir / "back"), 0);
  EXPECT_TRUE(base::test::readFile(dir / "back") == book);
}

}  // namespace
