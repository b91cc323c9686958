#include "pagehost/Core/Compressor.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cassert>
#include <climits>

namespace {

// Owns a deflate stream from a successful deflateInit2 to its end.
class DeflateStream {
 public:
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (open_) deflateEnd(&stream_);
  }
  // A gzip member (window bits 15 + 16) at level.
  bool open(int level) {
    open_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
    return open_;
  }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool open_ = false;
};

std::optional<Bytes> brotli(std::span<const uint8_t> input) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  if (out.empty()) return std::nullopt;  // Too large to bound.
  size_t size = out.size();
  if (!BrotliEncoderCompress(Compressor::kBrotliQuality, BROTLI_DEFAULT_WINDOW,
                             BROTLI_MODE_TEXT, input.size(), input.data(),
                             &size, out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

std::optional<Bytes> gzip(std::span<const uint8_t> input) {
  // zlib counts in unsigned int; the cache never asks for more.
  if (input.size() > UINT_MAX / 2) return std::nullopt;
  DeflateStream stream;
  if (!stream.open(Compressor::kGzipLevel)) return std::nullopt;
  z_stream* z = stream.get();
  Bytes out(deflateBound(z, static_cast<uLong>(input.size())));
  z->next_in = const_cast<Bytef*>(input.data());
  z->avail_in = static_cast<uInt>(input.size());
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole member: one call finishes it.
  if (deflate(z, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  out.resize(z->total_out);
  out.shrink_to_fit();
  return out;
}

}  // namespace

std::optional<Bytes> Compressor::compress(ContentCoding coding,
                                          std::span<const uint8_t> input) {
  switch (coding) {
    case ContentCoding::kBrotli:
      return brotli(input);
    case ContentCoding::kGzip:
      return gzip(input);
    case ContentCoding::kIdentity:
      break;
  }
  assert(false && "identity is not a compression");
  return std::nullopt;
}
