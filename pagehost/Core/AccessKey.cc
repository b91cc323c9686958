#include "pagehost/Core/AccessKey.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "pagebook/HostProtocol.h"

namespace {

constexpr char kBase64URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// bytes as base64url without padding.
std::string base64URL(const uint8_t* bytes, size_t count) {
  std::string text;
  uint32_t bits = 0;
  int held = 0;  // Bits waiting in bits.
  for (size_t i = 0; i < count; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kBase64URL[(bits >> held) & 0x3f];
    }
  }
  if (held > 0) text += kBase64URL[(bits << (6 - held)) & 0x3f];
  return text;
}

// Fills bytes from the system's random source; false when it fails.
bool randomBytes(uint8_t* bytes, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<AccessKey> AccessKey::draw() {
  uint8_t bytes[kDrawnBytes];
  if (!randomBytes(bytes, sizeof bytes)) return std::nullopt;
  return AccessKey(base64URL(bytes, sizeof bytes));
}

std::optional<AccessKey> AccessKey::fromText(std::string_view text) {
  if (!pagebook::protocol::isUsableAccessKey(text)) return std::nullopt;
  return AccessKey(std::string(text));
}

bool AccessKey::matches(std::string_view presented) const {
  // Every byte of the key is looked at, whatever came before: no early
  // end tells a guesser how much of a guess was right. The volatile
  // accumulator keeps the compiler from ending the loop early.
  volatile uint8_t difference = presented.size() == text_.size() ? 0 : 1;
  for (size_t i = 0; i < text_.size(); ++i) {
    const uint8_t theirs =
        i < presented.size() ? static_cast<uint8_t>(presented[i]) : 0;
    difference = difference | (static_cast<uint8_t>(text_[i]) ^ theirs);
  }
  return difference == 0;
}
