// mycrc32fold: the pack checksum (mycrc32.h) computed by folding the data
// with carry-less multiplication, many bytes per instruction instead of
// one table look-up per byte.
//
// Why it works: with the state kept with its four bytes reversed, the
// checksum is the plain CRC that feeds each byte most significant bit
// first over P = x^32 + 0x01C26A37 (the table's construction reads so). The
// message is then a polynomial over GF(2), its first bit the highest, and
// its checksum the remainder of (message * x^32) by P, with the starting
// state added to the message's first four bytes. Folding keeps a 128-bit
// remainder-to-be of everything read so far: moving it D bits further is
// one carry-less product of each 64-bit half with x^(D+64) mod P and
// x^D mod P, after which the next 16 bytes are added; at the end a Barrett
// reduction brings the 128 bits down to 32. Every constant is derived from
// P at compile time (mycrc32fold.cc).
//
// Internal to mycrc32.cc, which chooses among the forms; call myCRC32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mycrc32fold {

// Whether the processor offers carry-less multiplication of 128-bit lanes
// with the byte shuffles the folding needs.
bool haveFolded128();

// Whether it offers it on 512-bit registers (VPCLMULQDQ, AVX-512BW) and
// the system saves those registers.
bool haveFolded512();

// myCRC32 by folding 16-byte lanes.
// Requires: haveFolded128(); data points to length readable bytes.
uint32_t folded128(uint32_t init, const void* data, size_t length);

// myCRC32 by folding 64-byte registers.
// Requires: haveFolded512(); data points to length readable bytes.
uint32_t folded512(uint32_t init, const void* data, size_t length);

}  // namespace mycrc32fold
