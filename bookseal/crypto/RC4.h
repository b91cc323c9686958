// RC4: the stream cipher of a sealed book's body. RC4 is symmetric, so the
// same transform seals and unseals. Backed by libcrypto's RC4, which
// measured faster than Nettle's arcfour on this machine class
// (bench/bookseal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/ErrorValue.h"
#include "bookseal/ByteBuffer.h"

struct rc4_key_st;  // libcrypto's RC4 state, kept out of this header.

namespace bookseal {

// Domain of the cipher's errors; its one code is kRC4EmptyKey.
inline constexpr std::string_view kRC4ErrorDomain = "RC4ErrorDomain";
inline constexpr int64_t kRC4EmptyKey = 1;

// RC4 keys longer than this are cut to it. The cipher's key schedule reads
// only the first 256 bytes anyway, so the cut never changes a result.
inline constexpr size_t kMaxRC4KeySize = 512;

// One RC4 keystream, applied piece by piece: the pieces given to apply, in
// order, are transformed exactly as their concatenation would be in one
// call of RC4EncryptedDataUsingKey. This is what lets a book of any size
// pass through one small buffer.
//
// Move-only; not thread-safe (the keystream is one sequence).
class RC4Stream {
 public:
  // A keystream fresh from key, or nullopt when the key is empty (*error,
  // when error is not null, then says why).
  static std::optional<RC4Stream> create(std::span<const uint8_t> key,
                                         base::ErrorValue* error);

  RC4Stream(RC4Stream&&) noexcept;
  RC4Stream& operator=(RC4Stream&&) noexcept;
  ~RC4Stream();

  // Transforms bytes in place with the next bytes.size() keystream bytes.
  void apply(std::span<uint8_t> bytes);

 private:
  struct FreeState {
    void operator()(rc4_key_st* state) const;
  };
  explicit RC4Stream(std::unique_ptr<rc4_key_st, FreeState> state);

  std::unique_ptr<rc4_key_st, FreeState> state_;
};

// Transforms data with a fresh RC4 keystream under key, starting at the
// data's first byte, and returns the same buffer, now transformed in place
// (no second copy is ever made). The result is exactly as long as the
// input.
//
// Returns nullopt when the cipher cannot be set up (an empty key); the
// buffer is then discarded and, when error is not null, *error says why.
std::optional<ByteBuffer> RC4EncryptedDataUsingKey(ByteBuffer data,
                                                   std::span<const uint8_t> key,
                                                   base::ErrorValue* error);

}  // namespace bookseal
