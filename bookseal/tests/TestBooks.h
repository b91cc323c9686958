// Reproducible book contents for the sealing tool's tests, and the sealed
// files they should give, made in memory the plain way: the header codec
// and one RC4 call over the whole book.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/FileIO.h"
#include "base/tests/TestFiles.h"
#include "bookseal/ByteBuffer.h"
#include "bookseal/KXWORK.h"
#include "bookseal/crypto/RC4.h"
#include "bookseal/encrypt/qmcrpt.h"

namespace bookseal::test {

// size bytes of a fixed pseudo-random sequence, different for each seed.
inline std::string bookBytes(size_t size, uint32_t seed = 1) {
  return base::test::noiseBytes(size, seed);
}

// A ByteBuffer holding bytes.
inline ByteBuffer bufferOf(const std::string& bytes) {
  std::optional<ByteBuffer> buffer = ByteBuffer::allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return std::move(*buffer);
}

inline std::string stringOf(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     buffer.size());
}

// plain sealed under keyText (which the header must accept): the header,
// then the whole book through one fresh keystream.
inline std::string sealedBook(const std::string& plain, const char* keyText) {
  std::string header(144, '\0');
  if (qmcrpt_bookbin_header(keyText, reinterpret_cast<uint8_t*>(header.data()),
                            144) != 144) {
    return "";
  }
  if (plain.empty()) return header;
  std::optional<ByteBuffer> body = RC4EncryptedDataUsingKey(
      bufferOf(plain), base::bytesOf(keyText), nullptr);
  return header + stringOf(*body);
}

// The plain book behind a sealed file, whatever its key; nullopt when the
// file is refused.
inline std::optional<std::string> unsealed(const std::string& sealed) {
  std::optional<ByteBuffer> body = KXWORK::unsealedBody(bufferOf(sealed));
  if (!body) return std::nullopt;
  return stringOf(*body);
}

}  // namespace bookseal::test
