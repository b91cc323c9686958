// The writer's buffers and the zlib adapters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/CZlib.h"
#include "resbundle/KXPack/DZlib.h"
#include "resbundle/KXPack/store/growbuf.h"
#include "resbundle/KXPack/store/mmap.h"
#include "resbundle/tests/PackTestSupport.h"

namespace {

// Returns -1 when fstat fails, so a failed call can never pass for an empty file in the length
// checks below.
off_t fileLength(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Copies the view and releases it before returning, so the next get starts with no view held. A
// null view gives an empty string, which makes the comparison fail instead of crashing.
std::string readBack(MMapBuf& buf, int offset, int size) {
  auto* p = static_cast<const char*>(buf.get(offset, size));
  std::string s = p ? std::string(p, size) : std::string();
  buf.release();
  return s;
}

TEST(PackGrowBuf, GrowsKeepsAndFrees) {
  GrowBuf buf;
  EXPECT_EQ(buf.add("abc", 3), 0);
  EXPECT_EQ(buf.add("defg", 4), 3);
  EXPECT_EQ(buf.getlen(), 7);
  // The first add of 3 bytes reserves 2 * 3 + 32768 = 32774 bytes. The 7 bytes then fit, so the
  // second add does not grow the allocation.
  EXPECT_EQ(buf.allocatedSize(), 2 * 3 + 32768);
  EXPECT_EQ(std::string(static_cast<char*>(buf.get()), 7), "abcdefg");
  // A zero length and a null source both return 0 and leave the length at 7. Here 0 is not the
  // offset of anything added.
  EXPECT_EQ(buf.add("x", 0), 0);
  EXPECT_EQ(buf.add(nullptr, 5), 0);
  EXPECT_EQ(buf.getlen(), 7);

  ASSERT_TRUE(buf.resize(100000));
  EXPECT_EQ(std::string(static_cast<char*>(buf.get()), 7), "abcdefg");
  ASSERT_TRUE(buf.resize(0));  // Above 64 KiB allocated: freed.
  EXPECT_EQ(buf.allocatedSize(), 0);
  EXPECT_EQ(buf.get(), nullptr);
  EXPECT_FALSE(buf.resize(-1));

  // Shrinking to 1 and growing to 50 must zero the cut-off 'z' at index 1 too, so the check starts
  // at 1. Index 0 keeps its 'z'.
  GrowBuf zeroed;
  zeroed.setZeroFill(true);
  zeroed.add("zz", 2);
  zeroed.resize(1);
  zeroed.resize(50);
  const auto* z = static_cast<const unsigned char*>(zeroed.get());
  for (int i = 1; i < 50; ++i) ASSERT_EQ(z[i], 0) << i;
}

TEST(PackMMapBuf, MovesToFileAt16MiBAndKeepsEveryByte) {
  MMapBuf buf;
  const std::string chunk = base::test::noiseBytes(65536, 11);
  const int limit = MMapBuf::kFileModeThreshold - 1;  // 16,777,215
  while (buf.getlen() + 65536 <= limit) buf.add(chunk.data(), 65536);
  // The limit, 16,777,215, is 255 * 65536 + 65535. The loop stops after 255 chunks, so the tail is
  // 65535 bytes and fills the buffer exactly to the limit.
  const std::string tail = chunk.substr(0, limit - buf.getlen());
  buf.add(tail.data(), static_cast<int>(tail.size()));
  ASSERT_EQ(buf.getlen(), limit);
  EXPECT_FALSE(buf.inFileMode());

  // add returns the offset the bytes landed at. This one byte reaches the threshold and moves the
  // buffer to a file.
  EXPECT_EQ(buf.add("!", 1), limit);
  ASSERT_TRUE(buf.inFileMode());
  EXPECT_EQ(buf.getlen(), limit + 1);
  // The allocation is 32 MiB, twice the 16 MiB threshold.
  EXPECT_EQ(buf.allocatedSize(), 33554432);
  EXPECT_EQ(fileLength(buf.filePart().descriptor()), 33554433);

  // Compared as booleans: a mismatch would print megabytes.
  EXPECT_TRUE(readBack(buf, 0, 65536) == chunk);
  // The tail holds the last 65535 bytes before "!", so it starts at limit - 65535.
  EXPECT_TRUE(readBack(buf, limit - 65535, 65535) == tail);
  EXPECT_EQ(readBack(buf, limit, 1), "!");

  // Shrinking keeps file mode; growing again within the allocation keeps
  // the file as it is.
  ASSERT_TRUE(buf.resize(100));
  EXPECT_TRUE(buf.inFileMode());
  // After the cut to 100, new bytes land at offset 100 in the same file.
  EXPECT_EQ(buf.add("more", 4), 100);
  EXPECT_EQ(readBack(buf, 100, 4), "more");
}

TEST(PackMMapBuf, GrowsInTheCallersFileAndFinishesThere) {
  base::test::ScratchDir dir;
  const std::string chunk = base::test::noiseBytes(1 << 20, 12);
  // In the file the source gives: no copy at the end, only a cut.
  const int fd = ::open((dir / "product").c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Counts the calls to the source; the buffer must ask only once, when it moves to file mode.
  int asked = 0;
  {
    MMapBuf buf;
    buf.setFileSource([&] {
      ++asked;
      return fd;
    });
    // 17 MiB plus 3 bytes passes the 16 MiB threshold, so the buffer grows inside the given
    // descriptor.
    for (int i = 0; i < 17; ++i) buf.add(chunk.data(), 1 << 20);
    buf.add("end", 3);
    ASSERT_TRUE(buf.inFileMode());
    EXPECT_EQ(buf.filePart().descriptor(), fd);
    ASSERT_TRUE(buf.finishInto(fd));
    // Only the 17 MiB + 3 bytes written remain; the rest of the allocation is cut off.
    EXPECT_EQ(fileLength(fd), 17 * (1 << 20) + 3);
  }
  EXPECT_EQ(asked, 1);
  const std::string product = base::test::readFile(dir / "product").value();
  // The 17th chunk starts at 16 MiB.
  EXPECT_TRUE(product.substr(16 << 20, 1 << 20) == chunk);
  EXPECT_EQ(product.substr(17 << 20), "end");
  ::close(fd);

  // A buffer that stayed in memory writes its bytes out.
  const int small = ::open((dir / "small").c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  MMapBuf inMemory;
  // The source is never called here, because 5 bytes stay in memory and finishInto writes them to
  // the descriptor.
  inMemory.setFileSource([] { return -1; });
  inMemory.add("bytes", 5);
  ASSERT_TRUE(inMemory.finishInto(small));
  EXPECT_EQ(base::test::readFile(dir / "small").value(), "bytes");
  ::close(small);

  // No file to grow into: the growth fails, nothing is added.
  testing::internal::CaptureStdout();
  // Reaching the threshold calls the source, which gives -1. The resize fails, the message is
  // printed and the length stays 5.
  EXPECT_FALSE(inMemory.resize(MMapBuf::kFileModeThreshold));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Internal compiler error #12345"),
            std::string::npos);
  EXPECT_EQ(inMemory.getlen(), 5);
}

TEST(PackMMapBuf, LargestAllocationIsCapped) {
  MMapBuf buf;
  // 2130706432 is 2^31 - 16 MiB. Doubling it would overflow an int, so the allocation stops at
  // INT_MAX.
  ASSERT_TRUE(buf.resize(2130706432));
  EXPECT_EQ(buf.allocatedSize(), INT_MAX);
  EXPECT_EQ(buf.add("x", 1), 2130706432);
  // Nothing can be added once the 2 GiB limit would be passed.
  ASSERT_TRUE(buf.resize(INT_MAX - 1));
  // INT_MAX - 1 + 2 would pass INT_MAX, so add returns 0 and the length stays the same.
  EXPECT_EQ(buf.add("ab", 2), 0);
  EXPECT_EQ(buf.getlen(), INT_MAX - 1);
}

TEST(PackMMapFile, ViewsAreAlignedAndChecked) {
  MMapFile file;
  ASSERT_TRUE(file.resize(100000));
  // resize only grows; a smaller size returns false.
  EXPECT_FALSE(file.resize(50000));  // Already large enough.
  auto* p = static_cast<char*>(file.get(5001, 10));
  ASSERT_NE(p, nullptr);
  const int page = MMapFile::allocationGranularity();
  // The mapping starts at an offset rounded down to the granularity. The pointer returned keeps
  // the remainder, 5001 % page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 5001u % page);
  std::memcpy(p, "0123456789", 10);
  file.release();
  char back[10];
  // After release, the bytes written through the view are read back from the file through its
  // descriptor.
  ASSERT_EQ(pread(file.descriptor(), back, 10, 5001), 10);
  EXPECT_EQ(std::string(back, 10), "0123456789");

  int size = 10;
  ASSERT_NE(file.get(5001, &size), nullptr);
  // The pointer form widens size by the distance from the aligned start. With 4096-byte pages this
  // is 10 + 905 = 915.
  EXPECT_EQ(size, 10 + 5001 % page);
  file.release();

  testing::internal::CaptureStdout();
  // 99995 + 10 passes the file's 100000 bytes.
  EXPECT_EQ(file.get(99995, 10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Internal compiler error #12345: error mmapping file (99995, 10) "
            "is out of range.\n");
  // A zero-length view also gives null.
  EXPECT_EQ(file.get(0, 0), nullptr);
}

TEST(PackMMapFile, RefusesEmptyOrMissingFiles) {
  base::test::ScratchDir dir;
  ASSERT_TRUE(base::test::writeFile(dir / "empty", ""));
  std::FILE* f = std::fopen((dir / "empty").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  MMapFile file;
  // A zero length and a null file are both refused, so the later get finds nothing in range.
  EXPECT_FALSE(file.setfile(f, 0));
  EXPECT_FALSE(file.setfile(nullptr, 10));
  testing::internal::CaptureStdout();
  EXPECT_EQ(file.get(0, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("out of range"),
            std::string::npos);
  std::fclose(f);
}

// Both adapters share one table. Code 0, code 1 and codes outside -2..-6 all fall back to "unknown
// error".
TEST(PackZlib, ErrorTexts) {
  const struct {
    int code;
    const char* text;
  } kCases[] = {{-2, "invalid stream - bad call"},
                {-3, "data error"},
                {-4, "not enough memory"},
                {-5, "buffer error - bad call"},
                {-6, "version error"},
                {0, "unknown error"},
                {1, "unknown error"},
                {-7, "unknown error"}};
  CZlib c;
  DZlib d;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.code);
    EXPECT_STREQ(c.GetErrStr(k.code), k.text);
    EXPECT_STREQ(d.GetErrStr(k.code), k.text);
  }
  EXPECT_STREQ(c.GetName(), "zlib");
}

TEST(PackZlib, RawStreamRoundTripAndFinishIgnoredByInflate) {
  const std::string text = packtest::textBytes(200000);
  CZlib c;
  ASSERT_EQ(c.Init(9, 8388608), Z_OK);
  std::string stored;
  char out[4096];
  c.SetNextIn(text.data(), static_cast<unsigned>(text.size()));
  do {
    c.SetNextOut(out, sizeof out);
    c.Compress(true);
    stored.append(out, sizeof out - c.GetAvailOut());
  } while (c.GetAvailOut() == 0);
  EXPECT_EQ(c.End(), Z_OK);
  ASSERT_GT(stored.size(), 2u);
  EXPECT_NE(static_cast<unsigned char>(stored[0]), 0x78);  // No zlib header.
  // rawInflate uses window bits -15, so it accepts only a stream without a header.
  EXPECT_EQ(packtest::rawInflate(stored), text);

  // Half of the stream with the finish flag: a finishing inflate would
  // report a buffer error; this one carries on like a plain call.
  DZlib d;
  ASSERT_EQ(d.Init(9, 0), Z_OK);
  std::string restored;
  // Static, so the 300000 bytes are not put on the stack.
  static char big[300000];
  d.SetNextIn(stored.data(), static_cast<unsigned>(stored.size() / 2));
  d.SetNextOut(big, sizeof big);
  EXPECT_EQ(d.Decompress(true), Z_OK);
  d.SetNextIn(stored.data() + stored.size() / 2,
              static_cast<unsigned>(stored.size() - stored.size() / 2));
  EXPECT_EQ(d.Decompress(true), Z_STREAM_END);
  // next_out is not reset between the two calls, so the output of both calls adds up to the whole
  // text.
  EXPECT_EQ(sizeof big - d.GetAvailOut(), text.size());
  EXPECT_EQ(std::string(big, text.size()), text);
  EXPECT_EQ(d.End(), Z_OK);
}

}  // namespace
