// Fuzz target: the input is the data of a checksum. Every form of myCRC32
// this processor runs (tables, folding) gives what the one-table byte form
// gives, from a starting value taken from the input, wherever the data
// starts within a 64-byte line; and a checksum chained across a cut gives
// the checksum of the whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "resbundle/KXPack/store/mycrc32.h"

namespace {

constexpr MyCRC32Form kForms[] = {
    MyCRC32Form::kSlicing16, MyCRC32Form::kFolded128, MyCRC32Form::kFolded512};

// Every form agrees with the reference on data.
void checkForms(uint32_t init, const uint8_t* data, size_t size) {
  const uint32_t expected = myCRC32Bytewise(init, data, size);
  for (const MyCRC32Form form : kForms) {
    if (myCRC32FormAvailable(form) &&
        myCRC32WithForm(form, init, data, size) != expected) {
      __builtin_trap();
    }
  }
  if (myCRC32(init, data, size) != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first four bytes, when there are more, give the starting value and
  // where the data is cut for chaining; the rest is the data.
  uint32_t init = 0;
  if (size > 4) {
    std::memcpy(&init, data, 4);
    data += 4;
    size -= 4;
  }
  checkForms(init, data, size);

  // The same bytes at another alignment: a copy that starts (init mod 64)
  // bytes past a 64-byte boundary, in a buffer of exactly that length so
  // that a read past the end is caught.
  const size_t shift = init % 64;
  auto copy = std::make_unique<uint8_t[]>(shift + size);
  if (size > 0) std::memcpy(copy.get() + shift, data, size);
  checkForms(~init, copy.get() + shift, size);

  const size_t cut = size == 0 ? 0 : (init >> 8) % (size + 1);
  const uint32_t first = myCRC32(init, data, cut);
  if (myCRC32(first, data + cut, size - cut) != myCRC32(init, data, size)) {
    __builtin_trap();
  }
  return 0;
}
