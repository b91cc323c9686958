// DZlib: the unpack reader's decompression adapter. IDecompressor is the
// interface the reader drives (with the common part of ZlibAdapter.h);
// DZlib reads raw deflate streams (window bits -15) through zlib. Used by
// the reader's index (KXPackFiles_startUnpack.cc) and its restore workers
// (PackRestorer.cc).
#pragma once

#include "resbundle/KXPack/ZlibAdapter.h"

class IDecompressor : public IZlibStream {
 public:
  virtual int Decompress(bool finish) = 0;
};

class DZlib : public ZlibAdapter<IDecompressor> {
 public:
  DZlib() = default;
  ~DZlib() override;

  // Sets up raw inflate; both arguments are ignored. Returns zlib's code,
  // 0 (Z_OK) on success.
  int Init(int level, int dictionarySize) override;
  int End() override;
  // Starts a new stream on the state set up by Init, keeping its memory;
  // returns zlib's code.
  int Reset();
  // One inflate call with Z_NO_FLUSH, whatever finish says.
  int Decompress(bool finish) override;
  // One inflate call for output that the caller knows is the rest of the
  // stream (Z_FINISH): when the stream ends within the output area, no
  // copy of it is kept for later matches. Otherwise as Decompress.
  int DecompressToEnd();
};
