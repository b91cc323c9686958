// AccessKey: the secret of a private preview, which every peer but this
// machine presents to be served (pagebook/HostProtocol.h). Drawn from the
// system's random source at each start of pagehost, or taken from the host.
// Used by AccessGate. Immutable once made; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class AccessKey {
 public:
  // The bytes drawn for a new key: 128 bits.
  static constexpr size_t kDrawnBytes = 16;

  // A new key: kDrawnBytes from the system's random source (getrandom), as
  // base64url without padding (22 characters). nullopt when the system
  // gives no random bytes.
  static std::optional<AccessKey> draw();
  // The key text when it is usable (pagebook::protocol::isUsableAccessKey),
  // else nullopt.
  static std::optional<AccessKey> fromText(std::string_view text);

  // The key as it stands in a URL and in a cookie. Never log it.
  const std::string& text() const { return text_; }

  // Whether presented is this key. The time it takes depends on the key's
  // length alone, never on which bytes of presented agree with the key.
  bool matches(std::string_view presented) const;

 private:
  explicit AccessKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
