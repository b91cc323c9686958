/*
 * Wraps libcrypto's RC4 state in a move-only stream: create checks the key and runs the key
 * schedule once, apply advances that one keystream over each span in place, and
 * RC4EncryptedDataUsingKey creates a fresh stream and applies it to a whole buffer.
 */
#include "bookseal/crypto/RC4.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

// The low-level RC4 entry points are marked deprecated in OpenSSL 3 but
// stay available without loading the legacy provider, and they run the
// library's assembly code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

namespace bookseal {

std::optional<RC4Stream> RC4Stream::create(std::span<const uint8_t> key,
                                           base::ErrorValue* error) {
  // An empty key is refused before any state is allocated.
  if (key.empty()) {
    base::setError(error, {std::string(kRC4ErrorDomain), kRC4EmptyKey,
                           "RC4 needs a key of 1 byte or more", std::nullopt});
    return std::nullopt;
  }
  std::unique_ptr<rc4_key_st, FreeState> state(new RC4_KEY);
  // Capping the length keeps the cast to int in range: a 1000-byte key is passed as its first 512
  // bytes.
  const size_t keySize = std::min(key.size(), kMaxRC4KeySize);
  RC4_set_key(state.get(), static_cast<int>(keySize), key.data());
  return RC4Stream(std::move(state));
}

RC4Stream::RC4Stream(std::unique_ptr<rc4_key_st, FreeState> state)
    : state_(std::move(state)) {}
RC4Stream::RC4Stream(RC4Stream&&) noexcept = default;
RC4Stream& RC4Stream::operator=(RC4Stream&&) noexcept = default;
RC4Stream::~RC4Stream() = default;

// The deleter pairs with the new RC4_KEY in create.
void RC4Stream::FreeState::operator()(rc4_key_st* state) const {
  delete state;
}

void RC4Stream::apply(std::span<uint8_t> bytes) {
  // Input and output are the same pointer, so the bytes change in place; the state advances, so
  // the next call continues the keystream.
  if (!bytes.empty()) RC4(state_.get(), bytes.size(), bytes.data(), bytes.data());
}

std::optional<ByteBuffer> RC4EncryptedDataUsingKey(ByteBuffer data,
                                                   std::span<const uint8_t> key,
                                                   base::ErrorValue* error) {
  std::optional<RC4Stream> stream = RC4Stream::create(key, error);
  if (!stream) return std::nullopt;
  stream->apply(data.bytes());
  return std::optional<ByteBuffer>(std::move(data));
}

}  // namespace bookseal
