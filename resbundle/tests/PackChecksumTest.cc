// The pack checksum: known values, chaining, and every form (tables,
// folding) agreeing with the byte form at every length and alignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"
#include "resbundle/KXPack/store/mycrc32.h"
#include "resbundle/tests/PackTestSupport.h"

namespace {

// Both myCRC32 and the bytewise reference must give each value. With no bytes the result is the
// init value unchanged, so 5 stays 5.
TEST(PackChecksum, KnownValues) {
  const struct {
    const char* name;
    uint32_t init;
    std::string data;
    uint32_t expected;
  } kCases[] = {
      {"abc", 0, "abc", 0x938FFEBE},
      {"no bytes keep init", 5, "", 5},
      {"no bytes from 0", 0, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(myCRC32(c.init, c.data.data(), c.data.size()), c.expected);
    EXPECT_EQ(myCRC32Bytewise(c.init, c.data.data(), c.data.size()),
              c.expected);
  }
}

// Pins the first four table entries, so a table built differently fails here before any checksum
// test.
TEST(PackChecksum, TableStartsAsDefined) {
  const uint32_t kFirst[] = {0x00000000, 0x376AC201, 0x6ED48403, 0x59BE4602};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(myCRC32TableEntry(i), kFirst[i]);
  }
}

TEST(PackChecksum, IsNotZlibCrc) {
  // The standard CRC-32 of "abc" is 0x352441C2; a pack made with it must
  // not pass.
  EXPECT_NE(myCRC32(0, "abc", 3), 0x352441C2u);
}

// Offsets 0 to 15 cover every start position within a 16-byte step. The lengths sit just below, on
// and just above multiples of 16 to reach the tail handling. The 64 spare bytes keep offset 15
// plus length 4096 inside the data.
TEST(PackChecksum, SlicingMatchesBytewiseAtEveryLengthAndAlignment) {
  const std::string data = base::test::noiseBytes(4096 + 64, 7);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length : {0, 1, 15, 16, 17, 31, 33, 255, 1000, 4096}) {
      SCOPED_TRACE(testing::Message() << offset << "+" << length);
      const char* p = data.data() + offset;
      EXPECT_EQ(myCRC32Slicing16(0x12345678, p, length),
                myCRC32Bytewise(0x12345678, p, length));
    }
  }
}

// Every form against the byte form, the reference: each length from 0 to
// 4 KiB, at each of 64 alignments (a whole 64-byte register's worth), from
// two starting values. The reference for every length comes from the one
// before, a byte at a time, so the byte form's cost stays linear.
class PackChecksumForm : public testing::TestWithParam<MyCRC32Form> {};

// Skips a form the processor lacks, since it could not run; myCRC32 would not pick it anyway.
TEST_P(PackChecksumForm, MatchesBytewiseAtEveryLengthAndAlignment) {
  const MyCRC32Form form = GetParam();
  if (!myCRC32FormAvailable(form)) {
    GTEST_SKIP() << "this processor cannot run the " << myCRC32FormName(form)
                 << " form; myCRC32 does not use it here";
  }
  constexpr size_t kMaxLength = 4096;
  constexpr size_t kAlignments = 64;
  const std::string data = base::test::noiseBytes(kMaxLength + kAlignments, 11);
  std::vector<uint32_t> expected(kMaxLength + 1);
  for (const uint32_t init : {0u, 0x9E3779B9u}) {
    for (size_t offset = 0; offset < kAlignments; ++offset) {
      const char* p = data.data() + offset;
      // Zero bytes leave the value at init, which seeds the chain.
      expected[0] = init;
      for (size_t length = 1; length <= kMaxLength; ++length) {
        // Relies on chaining: the checksum of n bytes is the checksum of the nth byte started from
        // the checksum of the first n - 1.
        expected[length] =
            myCRC32Bytewise(expected[length - 1], p + length - 1, 1);
      }
      for (size_t length = 0; length <= kMaxLength; ++length) {
        // Every form is called from the original init over the whole length, not chained, so its
        // own handling of each length is tested.
        const uint32_t got = myCRC32WithForm(form, init, p, length);
        // One failure names the case; thousands would bury it.
        ASSERT_EQ(got, expected[length]) << "init " << init << ", offset "
                                         << offset << ", length " << length;
      }
    }
  }
}

// Lengths past 64 KiB and near 1 MiB run the forms' main loops for long stretches. The 64 spare
// bytes leave room for offset 63 plus (1 << 20) - 3 bytes.
TEST_P(PackChecksumForm, MatchesBytewiseOnLongRuns) {
  const MyCRC32Form form = GetParam();
  if (!myCRC32FormAvailable(form)) {
    GTEST_SKIP() << "this processor cannot run the " << myCRC32FormName(form)
                 << " form; myCRC32 does not use it here";
  }
  const std::string data = base::test::noiseBytes((1 << 20) + 64, 5);
  for (const size_t length : {65536 + 17, (1 << 20) - 3}) {
    for (const size_t offset : {0, 1, 63}) {
      SCOPED_TRACE(testing::Message() << offset << "+" << length);
      const char* p = data.data() + offset;
      EXPECT_EQ(myCRC32WithForm(form, 7, p, length),
                myCRC32Bytewise(7, p, length));
    }
  }
}

// Runs the two form tests once for each listed form, each run named by myCRC32FormName.
INSTANTIATE_TEST_SUITE_P(Forms, PackChecksumForm,
                         testing::Values(MyCRC32Form::kSlicing16,
                                         MyCRC32Form::kFolded128,
                                         MyCRC32Form::kFolded512),
                         [](const testing::TestParamInfo<MyCRC32Form>& form) {
                           return std::string(myCRC32FormName(form.param));
                         });

// Relies on the enum's order. The chosen form must be available, and any form later than it must
// not be, so the chosen form is the last one available.
TEST(PackChecksum, UsesTheLastFormThisProcessorOffers) {
  const MyCRC32Form chosen = myCRC32ChosenForm();
  EXPECT_TRUE(myCRC32FormAvailable(chosen));
  for (const MyCRC32Form later :
       {MyCRC32Form::kSlicing16, MyCRC32Form::kFolded128,
        MyCRC32Form::kFolded512}) {
    if (later > chosen) {
      EXPECT_FALSE(myCRC32FormAvailable(later));
    }
  }
  const std::string data = base::test::noiseBytes(100000, 9);
  EXPECT_EQ(myCRC32(3, data.data(), data.size()),
            myCRC32Bytewise(3, data.data(), data.size()));
}

// Cuts at 0 and at the full length check that an empty first or second piece still chains to the
// whole.
TEST(PackChecksum, ChainsAcrossPieces) {
  const std::string data = base::test::noiseBytes(100000, 3);
  const uint32_t whole = myCRC32(0, data.data(), data.size());
  for (size_t cut : {0, 1, 17, 65536, 99999, 100000}) {
    SCOPED_TRACE(cut);
    const uint32_t first = myCRC32(0, data.data(), cut);
    EXPECT_EQ(myCRC32(first, data.data() + cut, data.size() - cut), whole);
  }
}

}  // namespace
