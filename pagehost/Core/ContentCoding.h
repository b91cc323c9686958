// ContentCoding: the codings the server may apply to a file's bytes on the
// way out ("Content-Encoding"), in the order it prefers them when a client
// accepts several equally: the smallest first, the bytes as they are last.
#pragma once

#include <string_view>

enum class ContentCoding { kBrotli, kGzip, kIdentity };

inline constexpr ContentCoding kContentCodings[] = {
    ContentCoding::kBrotli, ContentCoding::kGzip, ContentCoding::kIdentity};

// The coding's name in "Accept-Encoding" and "Content-Encoding".
constexpr std::string_view contentCodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kBrotli:
      return "br";
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kIdentity:
      break;
  }
  return "identity";
}
