// mycrc32: the pack checksum myCRC32 (not zlib's CRC-32). Used for the
// header block, the index and every stored file.
//
// myCRC32(init, data, n): c = ~init; for each byte b:
// c = (c >> 8) ^ T[(c ^ b) & 0xFF]; result ~c. T is built from the
// polynomial 0x01C26A37 (see mycrc32.cc). Checksums chain:
// myCRC32(myCRC32(0, A), B) == myCRC32(0, A followed by B), and over no
// bytes the result is init. Thread-safe; the tables are constants.
//
// The same checksum comes in several forms: two through tables, which run
// on any processor (the byte form is the reference the others are held
// to), and two that fold the data with carry-less multiplication
// (mycrc32fold.h), which need the processor's instructions for it.
// myCRC32 picks the fastest form this processor offers, once.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum, computed with the fastest form available.
// Requires: data points to length readable bytes (may be null when 0).
uint32_t myCRC32(uint32_t init, const void* data, size_t length);

// The plain one-table form, one byte per step. Same results as myCRC32.
uint32_t myCRC32Bytewise(uint32_t init, const void* data, size_t length);

// Slicing form: sixteen bytes per step through sixteen tables derived
// from the byte table (the update is linear). Same results as myCRC32.
uint32_t myCRC32Slicing16(uint32_t init, const void* data, size_t length);

// Entry i of the byte table, for tests of the table itself.
uint32_t myCRC32TableEntry(unsigned index);

// The forms, slowest first.
enum class MyCRC32Form {
  kBytewise,   // myCRC32Bytewise
  kSlicing16,  // myCRC32Slicing16
  kFolded128,  // 16-byte lanes, PCLMULQDQ
  kFolded512,  // 64-byte lanes, VPCLMULQDQ on AVX-512
};

// A name for the form ("folded512"), for tests and benchmarks.
const char* myCRC32FormName(MyCRC32Form form);

// Whether this processor (and the system, for the wide registers) can run
// the form. The table forms always can.
bool myCRC32FormAvailable(MyCRC32Form form);

// The form myCRC32 uses here: the last available one.
MyCRC32Form myCRC32ChosenForm();

// The checksum computed with the given form.
// Requires: myCRC32FormAvailable(form); data as for myCRC32.
uint32_t myCRC32WithForm(MyCRC32Form form, uint32_t init, const void* data,
                         size_t length);
