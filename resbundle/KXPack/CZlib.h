// CZlib: the pack writer's compression adapter. ICompressor is the
// interface the writer drives (with the common part of ZlibAdapter.h);
// CZlib produces raw deflate streams (no zlib header or trailer, 32 KiB
// window, memory level 9) through zlib. Used by the writer's compressor
// (FileDeflater.h).
#pragma once

#include "resbundle/KXPack/ZlibAdapter.h"

class ICompressor : public IZlibStream {
 public:
  virtual int Compress(bool finish) = 0;
};

class CZlib : public ZlibAdapter<ICompressor> {
 public:
  CZlib() = default;
  ~CZlib() override;

  // Sets up raw deflate at level (window bits -15, memory level 9, default
  // strategy); dictionarySize is ignored. Returns zlib's code, 0 (Z_OK) on
  // success.
  int Init(int level, int dictionarySize) override;
  // Ends the stream and frees it; returns zlib's code.
  int End() override;
  // Starts a new stream on the state set up by Init, keeping its memory and
  // parameters; returns zlib's code.
  int Reset();
  // One deflate call: Z_FINISH when finish, Z_NO_FLUSH otherwise.
  int Compress(bool finish) override;
};
