#include "pagehost/Core/FileValidator.h"

#include <string>

namespace {

void appendHex(std::string& out, uint64_t value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += digits[--count];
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

EntityTag FileValidator::entityTag(ContentCoding coding) const {
  std::string opaque;
  opaque.reserve(64);
  appendHex(opaque, device);
  opaque += '-';
  appendHex(opaque, inode);
  opaque += '-';
  appendHex(opaque, size);
  opaque += '-';
  // Before 1970 the bits of the negative count; still one text per time.
  appendHex(opaque, static_cast<uint64_t>(modifiedSeconds));
  opaque += '.';
  appendHex(opaque, modifiedNanoseconds);
  switch (coding) {
    case ContentCoding::kBrotli:
      opaque += "-br";
      break;
    case ContentCoding::kGzip:
      opaque += "-gz";
      break;
    case ContentCoding::kIdentity:
      break;
  }
  return EntityTag(std::move(opaque), false);
}
