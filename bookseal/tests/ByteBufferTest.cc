// The one buffer that holds a whole book.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "bookseal/ByteBuffer.h"

namespace {

TEST(ByteBuffer, SizesAroundTheMappedThreshold) {
  // Small buffers come from new[], large ones from a mapping of their own;
  // every byte of each must be usable and the tail must survive
  // removePrefix and moves.
  for (size_t size : {size_t{1}, size_t{4095}, (size_t{4} << 20) - 1,
                      size_t{4} << 20, (size_t{9} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::optional<bookseal::ByteBuffer> buffer =
        bookseal::ByteBuffer::allocate(size);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->size(), size);
    std::memset(buffer->data(), 0xA5, size);
    buffer->data()[size - 1] = 0x5A;
    buffer->removePrefix(size - 1);
    bookseal::ByteBuffer moved = std::move(*buffer);
    EXPECT_EQ(buffer->size(), 0u);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved.data()[0], 0x5A);
  }
  EXPECT_TRUE(bookseal::ByteBuffer::allocate(0)->empty());
  EXPECT_FALSE(bookseal::ByteBuffer::allocate(SIZE_MAX - 4096).has_value());
}

}  // namespace
