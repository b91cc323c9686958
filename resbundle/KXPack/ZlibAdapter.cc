/*
 * Implements the direction-free part of the zlib adapters: setting and reading the stream record's
 * input and output areas, and turning zlib result codes into text through a short table. Each
 * accessor checks for a stream record first, so calls made without one change nothing and read as
 * null or 0.
 */
#include "resbundle/KXPack/ZlibAdapter.h"

#include <zlib.h>

#include "resbundle/KXPack/CZlib.h"
#include "resbundle/KXPack/DZlib.h"

const char* zlibErrorText(int code) {
  static constexpr struct {
    int code;
    const char* text;
  } kTexts[] = {{Z_STREAM_ERROR, "invalid stream - bad call"},
                {Z_DATA_ERROR, "data error"},
                {Z_MEM_ERROR, "not enough memory"},
                {Z_BUF_ERROR, "buffer error - bad call"},
                {Z_VERSION_ERROR, "version error"}};
  for (const auto& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "unknown error";
}

template <typename Interface>
void ZlibAdapter<Interface>::SetNextIn(const void* data, unsigned length) {
  if (!stream_) return;
  // The stream record's input pointer is not const-qualified, so the caller's read-only input
  // needs the cast to be stored there.
  stream_->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream_->avail_in = length;
}

template <typename Interface>
void ZlibAdapter<Interface>::SetNextOut(void* data, unsigned length) {
  if (!stream_) return;
  stream_->next_out = static_cast<Bytef*>(data);
  stream_->avail_out = length;
}

template <typename Interface>
void* ZlibAdapter<Interface>::GetNextOut() const {
  return stream_ ? stream_->next_out : nullptr;
}

template <typename Interface>
unsigned ZlibAdapter<Interface>::GetAvailIn() const {
  return stream_ ? stream_->avail_in : 0;
}

template <typename Interface>
unsigned ZlibAdapter<Interface>::GetAvailOut() const {
  return stream_ ? stream_->avail_out : 0;
}

// Explicit instantiations, so these out-of-line definitions serve both the compressor and the
// decompressor.
template class ZlibAdapter<ICompressor>;
template class ZlibAdapter<IDecompressor>;
