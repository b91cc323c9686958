// The blocking reads and writes of the file layer: pieces at a position or
// at an offset, more pieces than one system call takes, a write that stops
// half-way (the file-size limit), a full non-blocking pipe, and reads that
// meet the end of a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/FileIO.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace {

using base::bytesOf;
using base::test::readFile;
using base::test::ScratchDir;
using base::test::writeFile;

base::UniqueFd openForWriting(const std::string& path) {
  return base::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

TEST(FileIO, WriteAllPiecesAtPositionAndAtOffset) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = "head", b, c(100000, 'c');
  const std::span<const uint8_t> pieces[] = {bytesOf(a), bytesOf(b),
                                             bytesOf(c)};
  {
    base::UniqueFd fd = openForWriting(dir / "f");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(base::writeAll(fd.get(), pieces));
    // At an offset: overwrites in place and leaves the position alone.
    ASSERT_TRUE(base::writeAll(fd.get(), bytesOf("HE"), 0));
    ASSERT_TRUE(base::writeAll(fd.get(), bytesOf("!")));
  }
  EXPECT_EQ(readFile(dir / "f"), "HEad" + c + "!");
}

TEST(FileIO, WriteAllTakesMorePiecesThanOneCall) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> texts;
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) texts.push_back(std::to_string(i));
  std::vector<std::span<const uint8_t>> pieces;
  std::string expected;
  for (const std::string& text : texts) {
    pieces.push_back(bytesOf(text));
    expected += text;
  }
  {
    base::UniqueFd fd = openForWriting(dir / "f");
    ASSERT_TRUE(base::writeAll(fd.get(), pieces, 5));
  }
  EXPECT_EQ(readFile(dir / "f"), std::string(5, '\0') + expected);
}

// A file-size limit makes the kernel take part of a write and refuse the
// rest: writeAll must carry on after the short write, then report EFBIG.
TEST(FileIO, WriteAllReportsAWriteThatStopsHalfWay) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  base::ErrorValue error;
  const std::string first(600, 'a'), second(600, 'b');
  const std::span<const uint8_t> pieces[] = {bytesOf(first), bytesOf(second)};
  bool written;
  {
    base::UniqueFd fd = openForWriting(dir / "f");
    written = base::writeAll(fd.get(), pieces, std::nullopt, &error, "f");
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error.code, EFBIG);
  EXPECT_EQ(error.failureReason, "write f");
  EXPECT_EQ(readFile(dir / "f"), first + second.substr(0, 400));
}

// A pipe in non-blocking mode (standard error shared with a process that
// set it so) refuses bytes while it is full: writeAll waits for the reader
// instead of failing, and every byte arrives in order.
TEST(FileIO, WriteAllWaitsForAFullNonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::string sent;
  for (int i = 0; sent.size() < 4 * 65536; ++i) sent += std::to_string(i);
  const std::span<const uint8_t> pieces[] = {bytesOf("head "), bytesOf(sent)};
  std::string received;
  std::thread reader([&] {
    pollfd readable{readEnd.get(), POLLIN, 0};
    char chunk[4096];
    while (::poll(&readable, 1, -1) > 0) {
      const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
      if (got == 0) return;
      if (got > 0) received.append(chunk, static_cast<size_t>(got));
    }
  });
  EXPECT_TRUE(base::writeAll(writeEnd.get(), pieces));
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, "head " + sent);
}

TEST(FileIO, ReadFullStopsAtTheEnd) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "f", "0123456789"));
  base::UniqueFd fd = base::openFile(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  const struct {
    const char* name;
    std::optional<uint64_t> offset;
    size_t size;
    const char* expected;
  } kCases[] = {
      {"from the position", std::nullopt, 4, "0123"},
      {"on from there", std::nullopt, 4, "4567"},
      {"at an offset", 1, 3, "123"},
      {"position untouched by the offset", std::nullopt, 4, "89"},
      {"past the end", 20, 4, ""},
      {"nothing asked", 0, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out(c.size, '\0');
    const std::optional<size_t> got = base::readFull(
        fd.get(), {reinterpret_cast<uint8_t*>(out.data()), out.size()},
        c.offset);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out.substr(0, *got), c.expected);
  }
}

TEST(FileIO, ReadWholeFileAroundItsPieceSize) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536},
                      size_t{65537}, size_t{3 * 65536}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(writeFile(dir / "f", bytes));
    EXPECT_EQ(base::readWholeFile(dir / "f"), bytes);
  }
  base::ErrorValue error;
  EXPECT_FALSE(base::readWholeFile(dir / "missing", &error).has_value());
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.failureReason, "open " + (dir / "missing"));
}

// A pipe tells no length: it is read in pieces until its writer closes it.
TEST(FileIO, ReadWholeFileOfAPipe) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097},
                      size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13);
    std::thread writer([&] {
      const base::UniqueFd fd = base::openFile(fifo, O_WRONLY);
      // Pieces smaller than a page, so the reader's reads end anywhere.
      for (size_t at = 0; fd && at < size; at += 1000) {
        ASSERT_TRUE(base::writeAll(fd.get(), bytesOf(bytes.substr(at, 1000))));
      }
    });
    EXPECT_EQ(base::readWholeFile(fifo), bytes);
    writer.join();
  }
  // A file of /proc tells a length of 0 and has more.
  const std::optional<std::string> status =
      base::readWholeFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rfind("Name:", 0), 0u) << *status;
}

TEST(FileIO, OpenForReadingTellsWhatItOpened) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(writeFile(dir / "f", "12345"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool opens;
    bool isRegular;
    uint64_t size;
  } kCases[] = {
      {"f", true, true, 5},
      {"", true, false, 0},      // The folder itself.
      {"fifo", true, false, 0},  // No writer, yet the open returns.
      {"missing", false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<base::OpenedFile> opened = base::openForReading(dir / c.name);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!opened) continue;
    EXPECT_EQ(opened->isRegular, c.isRegular);
    EXPECT_EQ(opened->size, c.size);
  }
}

}  // namespace
