/*
 * Builds a version 4 UUID from 16 random bytes, taken from getrandom or, when that call does not
 * fill all 16, from std::random_device; it then sets the version and variant bits and prints
 * upper-case hexadecimal in five dash-separated groups.
 */
#include "base/UUID.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace base {

std::string newUUIDString() {
  uint8_t bytes[16];
  if (getrandom(bytes, sizeof(bytes), 0) !=
      static_cast<ssize_t>(sizeof(bytes))) {
    std::random_device device;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // Version 4.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122.
  // 32 hexadecimal digits and 4 dashes make 36 characters, plus the terminating zero that snprintf
  // writes.
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace base
