// Fuzzes the "Range" field parser. The first 8 bytes are the body length,
// the rest the field value. Accepted ranges must be non-empty, inside the
// body, sorted and free of overlaps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pagehost/Core/ByteRange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t length = 1000;
  if (size >= sizeof(length)) {
    std::memcpy(&length, data, sizeof(length));
    data += sizeof(length);
    size -= sizeof(length);
  }
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<ByteRange>> ranges = parseByteRanges(value, length);
  if (!ranges) return 0;
  if (ranges->empty()) std::abort();
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& r = (*ranges)[i];
    if (r.length == 0 || r.location >= length ||
        r.length > length - r.location) {
      std::abort();
    }
    if (i > 0) {
      const ByteRange& before = (*ranges)[i - 1];
      if (before.location + before.length > r.location) std::abort();
    }
  }
  return 0;
}
