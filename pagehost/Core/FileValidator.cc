/*
 * Fills a FileValidator from stat results and writes its strong entity tag as hexadecimal fields
 * into a caller's buffer. entityTag builds its EntityTag from that same text with the quotes cut
 * off, so the two forms always agree.
 */
#include "pagehost/Core/FileValidator.h"

#include <algorithm>
#include <string>

namespace {

char* appendHex(char* out, uint64_t value) {
  // A 64-bit value needs at most 16 hex digits; zero still writes "0", and 255 writes "ff".
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

FileValidator FileValidator::of(const struct stat& attributes) {
  FileValidator validator;
  validator.device = static_cast<uint64_t>(attributes.st_dev);
  validator.inode = static_cast<uint64_t>(attributes.st_ino);
  validator.size = static_cast<uint64_t>(attributes.st_size);
  validator.modifiedSeconds = static_cast<int64_t>(attributes.st_mtim.tv_sec);
  validator.modifiedNanoseconds =
      static_cast<uint32_t>(attributes.st_mtim.tv_nsec);
  return validator;
}

std::string_view FileValidator::tagText(ContentCoding coding,
                                        char* buffer) const {
  // The longest text: four 16-digit values, eight nanosecond digits, four separators, "-br" and
  // two quotes make 81 bytes, which fits in kTagTextSize.
  char* out = buffer;
  *out++ = '"';
  out = appendHex(out, device);
  *out++ = '-';
  out = appendHex(out, inode);
  *out++ = '-';
  out = appendHex(out, size);
  *out++ = '-';
  // Before 1970 the bits of the negative count; still one text per time.
  out = appendHex(out, static_cast<uint64_t>(modifiedSeconds));
  *out++ = '.';
  out = appendHex(out, modifiedNanoseconds);
  switch (coding) {
    case ContentCoding::kBrotli:
      out = std::copy_n("-br", 3, out);
      break;
    case ContentCoding::kGzip:
      out = std::copy_n("-gz", 3, out);
      break;
    case ContentCoding::kIdentity:
      break;
  }
  *out++ = '"';
  return std::string_view(buffer, static_cast<size_t>(out - buffer));
}

EntityTag FileValidator::entityTag(ContentCoding coding) const {
  char buffer[kTagTextSize];
  const std::string_view text = tagText(coding, buffer);
  return EntityTag(std::string(text.substr(1, text.size() - 2)), false);
}
