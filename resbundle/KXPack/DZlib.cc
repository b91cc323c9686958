/*
 * Drives zlib inflate for the unpack reader in the same way as CZlib: Init makes a stream, Reset
 * reuses it, each decompress call runs one inflate round, and End frees it.
 */
#include "resbundle/KXPack/DZlib.h"

#include <zlib.h>

#include "resbundle/KXPack/PackFormat.h"

namespace pf = packformat;

DZlib::~DZlib() {
  if (stream_) End();
}

int DZlib::Init(int /*level*/, int /*dictionarySize*/) {
  if (stream_) End();
  stream_ = std::make_unique<z_stream>();
  // Uses the same window bits as the writer's deflateInit2, so the raw streams the writer produces
  // read back here.
  const int result = inflateInit2(stream_.get(), pf::kDeflateWindowBits);
  if (result != Z_OK) stream_.reset();
  return result;
}

int DZlib::End() {
  if (!stream_) return Z_STREAM_ERROR;
  const int result = inflateEnd(stream_.get());
  stream_.reset();
  return result;
}

int DZlib::Reset() {
  if (!stream_) return Z_STREAM_ERROR;
  return inflateReset(stream_.get());
}

int DZlib::Decompress(bool /*finish*/) {
  if (!stream_) return Z_STREAM_ERROR;
  return inflate(stream_.get(), Z_NO_FLUSH);
}

int DZlib::DecompressToEnd() {
  if (!stream_) return Z_STREAM_ERROR;
  return inflate(stream_.get(), Z_FINISH);
}
