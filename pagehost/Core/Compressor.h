// Compressor: the bytes of a file under a content coding, made in one go
// (the whole input in memory, the whole output returned). Brotli at
// quality 5 and gzip at level 6: a variant is made once and then served
// from CompressedVariantCache, so both lean to size over speed, yet a
// page's text still takes only milliseconds. The output for given bytes
// is the same every time (a strong entity tag may stand for it).
//
// Used by CompressedVariantCache on its worker; stateless, safe on any
// thread.
#pragma once

#include <optional>
#include <span>

#include "pagehost/Core/ContentCoding.h"
#include "pagehost/Socket/Bytes.h"

class Compressor {
 public:
  Compressor() = delete;

  static constexpr int kBrotliQuality = 5;
  static constexpr int kGzipLevel = 6;

  // input under coding; nullopt when the library fails (out of memory).
  // Requires: coding is not ContentCoding::kIdentity.
  static std::optional<Bytes> compress(ContentCoding coding,
                                       std::span<const uint8_t> input);
};
