/*
 * Drives zlib deflate for the pack writer: Init makes a new stream after ending any old one, Reset
 * and Compress reuse it, and End frees it. Without a stream, each call but Init returns
 * Z_STREAM_ERROR.
 */
#include "resbundle/KXPack/CZlib.h"

#include <zlib.h>

#include "resbundle/KXPack/PackFormat.h"

namespace pf = packformat;

CZlib::~CZlib() {
  if (stream_) End();
}

int CZlib::Init(int level, int /*dictionarySize*/) {
  if (stream_) End();
  stream_ = std::make_unique<z_stream>();
  const int result =
      deflateInit2(stream_.get(), level, Z_DEFLATED, pf::kDeflateWindowBits,
                   pf::kDeflateMemLevel, Z_DEFAULT_STRATEGY);
  // A failed init keeps no stream, so End and the destructor never call deflateEnd on state zlib
  // did not set up.
  if (result != Z_OK) stream_.reset();
  return result;
}

int CZlib::End() {
  if (!stream_) return Z_STREAM_ERROR;
  const int result = deflateEnd(stream_.get());
  stream_.reset();
  return result;
}

int CZlib::Reset() {
  if (!stream_) return Z_STREAM_ERROR;
  return deflateReset(stream_.get());
}

int CZlib::Compress(bool finish) {
  if (!stream_) return Z_STREAM_ERROR;
  return deflate(stream_.get(), finish ? Z_FINISH : Z_NO_FLUSH);
}
