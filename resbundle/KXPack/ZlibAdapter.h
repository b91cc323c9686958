// ZlibAdapter: what the pack writer's compressor and the unpack reader's
// decompressor have in common. IZlibStream is the part of both interfaces
// that does not depend on the direction (buffers, counts, names, texts);
// ICompressor and IDecompressor (CZlib.h, DZlib.h) add the one call that
// does. ZlibAdapter implements that common part on one zlib stream record,
// which the concrete adapter creates in Init and frees in End.
//
// Driving loop: SetNextIn(piece); then repeatedly SetNextOut(area), call
// Compress or Decompress and take (area size - GetAvailOut()) bytes, until
// a call leaves output space unused. Call End exactly once after a
// successful Init (the destructor ends a stream that was left open).
#pragma once

#include <memory>

struct z_stream_s;

// Text for a zlib result code: -2..-6 have their own, others "unknown
// error".
const char* zlibErrorText(int code);

class IZlibStream {
 public:
  virtual ~IZlibStream() = default;
  virtual int Init(int level, int dictionarySize) = 0;
  virtual int End() = 0;
  virtual void SetNextIn(const void* data, unsigned length) = 0;
  virtual void SetNextOut(void* data, unsigned length) = 0;
  virtual void* GetNextOut() const = 0;
  virtual unsigned GetAvailIn() const = 0;
  virtual unsigned GetAvailOut() const = 0;
  virtual const char* GetName() const = 0;
  virtual const char* GetErrStr(int code) const = 0;
};

// Interface: ICompressor or IDecompressor. Without an initialised stream
// the setters do nothing and the getters give null or 0.
template <typename Interface>
class ZlibAdapter : public Interface {
 public:
  ZlibAdapter() = default;
  ZlibAdapter(const ZlibAdapter&) = delete;
  ZlibAdapter& operator=(const ZlibAdapter&) = delete;
  // The concrete adapter ends a stream left open in its own destructor:
  // only it knows which kind of stream the record holds.
  ~ZlibAdapter() override = default;

  void SetNextIn(const void* data, unsigned length) override;
  void SetNextOut(void* data, unsigned length) override;
  void* GetNextOut() const override;
  unsigned GetAvailIn() const override;
  unsigned GetAvailOut() const override;
  const char* GetName() const override { return "zlib"; }
  const char* GetErrStr(int code) const override { return zlibErrorText(code); }

 protected:
  // The stream record, from Init to End.
  std::unique_ptr<z_stream_s> stream_;
};
