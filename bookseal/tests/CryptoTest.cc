// The body cipher and the digest: published known answers, in-place work
// on the caller's buffer, and the key rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/FileIO.h"
#include "bookseal/crypto/RC4.h"
#include "bookseal/crypto/SHA256.h"
#include "bookseal/tests/TestBooks.h"

namespace {

using bookseal::ByteBuffer;

using base::bytesOf;
using bookseal::test::bookBytes;
using bookseal::test::bufferOf;
using bookseal::test::stringOf;

// Writes each byte as two lowercase hex digits, so a byte of 10 becomes "0a"; pair has room for
// the two digits plus the terminating NUL that snprintf always writes.
std::string hexOf(std::span<const uint8_t> bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// Copies the text into a buffer and ciphers it whole; the null error pointer drops the reason, so
// a refusal such as an empty key shows only as nullopt.
std::optional<std::string> rc4(const std::string& key, const std::string& in) {
  std::optional<ByteBuffer> out =
      bookseal::RC4EncryptedDataUsingKey(bufferOf(in), bytesOf(key), nullptr);
  if (!out) return std::nullopt;
  return stringOf(*out);
}

TEST(RC4, KnownAnswers) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipherHex;
  } kCases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::optional<std::string> cipher = rc4(c.key, c.plain);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(hexOf(bytesOf(*cipher)), c.cipherHex);
    // Ciphering the cipher text again with the same key must restore the plain text, since the
    // same keystream is applied both ways.
    EXPECT_EQ(rc4(c.key, *cipher), c.plain) << "not symmetric";
  }
}

TEST(RC4, TransformsTheGivenBufferInPlace) {
  ByteBuffer buffer = bufferOf(std::string(100000, 'x'));
  const uint8_t* where = buffer.data();
  std::optional<ByteBuffer> out = bookseal::RC4EncryptedDataUsingKey(
      std::move(buffer), bytesOf("key"), nullptr);
  ASSERT_TRUE(out.has_value());
  // An unchanged data pointer shows the cipher wrote over the moved-in buffer rather than
  // returning a new one.
  EXPECT_EQ(out->data(), where);
  EXPECT_EQ(out->size(), 100000u);
}

// A book passes the cipher in pieces; however it is cut, the result must be
// that of one pass over the whole.
TEST(RC4, PiecesGiveWhatOnePassGives) {
  const std::string plain = bookBytes(70001, 5);
  // The reference: the whole book ciphered in one call.
  const std::string whole = rc4("piecewise key", plain).value_or("");
  const struct {
    const char* name;
    std::vector<size_t> cuts;  // Piece lengths; the rest is the last piece.
  } kCases[] = {
      {"one byte, then the rest", {1}},
      {"empty pieces between", {0, 17, 0, 4096}},
      {"odd pieces", {255, 256, 257, 65535}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<bookseal::RC4Stream> stream =
        bookseal::RC4Stream::create(bytesOf("piecewise key"), nullptr);
    ASSERT_TRUE(stream.has_value());
    std::string bytes = plain;
    // Each apply must continue the keystream where the previous piece stopped, and an empty piece
    // must not move it; with cuts {1}, one byte goes through, then the other 70000.
    std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(bytes.data()),
                            bytes.size());
    for (size_t cut : c.cuts) {
      stream->apply(rest.first(cut));
      rest = rest.subspan(cut);
    }
    stream->apply(rest);
    EXPECT_TRUE(bytes == whole);
  }
  // A stream cannot be created from an empty key, and the error names that reason.
  base::ErrorValue error;
  EXPECT_FALSE(bookseal::RC4Stream::create({}, &error).has_value());
  EXPECT_EQ(error.code, bookseal::kRC4EmptyKey);
}

TEST(RC4, LongKeysActAsTheirFirst256Bytes) {
  std::string key(600, '\0');
  // Byte i is i*7+1, so bytes past the 256th differ and would change the result if they were used.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  const std::string plain(1000, 'p');
  const std::optional<std::string> reference = rc4(key.substr(0, 256), plain);
  ASSERT_TRUE(reference.has_value());
  for (size_t length : {257u, 512u, 513u, 600u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(rc4(key.substr(0, length), plain), reference);
  }
  // One byte fewer than 256 must give a different stream, so exactly the first 256 bytes count.
  EXPECT_NE(rc4(key.substr(0, 255), plain), reference);
}

TEST(RC4, EmptyKeyGivesNothingAndSaysWhy) {
  base::ErrorValue error;
  EXPECT_FALSE(bookseal::RC4EncryptedDataUsingKey(bufferOf("abc"), {}, &error)
                   .has_value());
  EXPECT_EQ(error.domain, bookseal::kRC4ErrorDomain);
  EXPECT_EQ(error.code, bookseal::kRC4EmptyKey);
  EXPECT_FALSE(error.description.empty());
  // An empty input with a good key is no failure: it gives an empty result.
  EXPECT_EQ(rc4("key", ""), "");
}

TEST(SHA256, KnownAnswers) {
  const struct {
    const char* text;
    const char* digestHex;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The digest of the empty text and of "abc" must match the known values.
    EXPECT_EQ(hexOf(bookseal::sha256(bytesOf(c.text))), c.digestHex);
  }
}

}  // namespace
