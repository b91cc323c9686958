// Reproducible book contents for the sealing tool's tests.
#pragma once

#include <cstdint>
#include <string>

namespace bookseal::test {

// size bytes of a fixed pseudo-random sequence (xorshift), different for
// each seed.
inline std::string bookBytes(size_t size, uint32_t seed = 1) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace bookseal::test
