#include "resbundle/KXPack/store/mycrc32fold.h"

#include "resbundle/KXPack/store/mycrc32.h"

// The folding is written for x86-64's instructions; elsewhere no folded
// form is offered and myCRC32 keeps to the tables.
#if defined(__x86_64__)

#include <immintrin.h>

namespace mycrc32fold {

namespace {

// The constants, derived from the polynomial (GF(2) arithmetic on bits:
// bit i is the coefficient of x^i).

// P = x^32 + the checksum's polynomial.
constexpr uint64_t kP = (uint64_t{1} << 32) | 0x01C26A37;

// x^e mod P.
constexpr uint64_t xPowerModP(unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r >> 32) r ^= kP;
  }
  return r;
}

// floor(x^64 / P), the 33-bit quotient Barrett's reduction multiplies by.
constexpr uint64_t quotientOfX64ByP() {
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 64; bit >= 0; --bit) {
    rest = (rest << 1) | (bit == 64 ? 1 : 0);
    if (rest >> 32) {
      rest ^= kP;
      quotient |= uint64_t{1} << bit;
    }
  }
  return quotient;
}

// The low 64 bits of the carry-less product a * b.
constexpr uint64_t carrylessLow(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    if ((b >> i) & 1) r ^= a << i;
  }
  return r;
}

constexpr uint64_t kMu = quotientOfX64ByP();
// The quotient is right when x^64 - mu * P leaves a remainder below x^32.
static_assert(carrylessLow(kMu, kP) >> 32 == 0 && kMu >> 32 == 1,
              "floor(x^64 / P) is wrong");
static_assert(xPowerModP(32) == (kP & 0xFFFFFFFF));

// The pair that moves a 128-bit remainder-to-be D bits further: the high
// half is multiplied by x^(D+64) mod P, the low half by x^D mod P.
struct FoldBy {
  explicit constexpr FoldBy(unsigned bits)
      : high(xPowerModP(bits + 64)), low(xPowerModP(bits)) {}
  uint64_t high;
  uint64_t low;
};

constexpr FoldBy kFold128(128);
constexpr FoldBy kFold256(256);
constexpr FoldBy kFold384(384);
constexpr FoldBy kFold512(512);
constexpr FoldBy kFold2048(2048);
// For the final reduction: x^96 and x^64 mod P.
constexpr uint64_t kX96 = xPowerModP(96);
constexpr uint64_t kX64 = xPowerModP(64);

#define FOLD128_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))
#define FOLD512_TARGET                                    \
  __attribute__((                                         \
      target("pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw," \
             "avx512vl,vpclmulqdq")))

// Loads of 16 bytes put the first byte in the highest position, its first
// bit (the most significant) as the highest coefficient.
FOLD128_TARGET inline __m128i reversedBytes() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

FOLD128_TARGET inline __m128i load128(const unsigned char* p, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          reverse);
}

FOLD128_TARGET inline __m128i pair128(const FoldBy& by) {
  return _mm_set_epi64x(static_cast<int64_t>(by.high),
                        static_cast<int64_t>(by.low));
}

// x moved by the distance of k, plus next.
FOLD128_TARGET inline __m128i fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11),
                                     _mm_clmulepi64_si128(x, k, 0x00)),
                       next);
}

// The first 16 bytes with the running state added to their first four (in
// the byte-reversed order the state is kept in, which is memory order).
FOLD128_TARGET inline __m128i firstLoad128(const unsigned char* p,
                                           uint32_t state, __m128i reverse) {
  const __m128i bytes =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                    _mm_cvtsi32_si128(static_cast<int>(state)));
  return _mm_shuffle_epi8(bytes, reverse);
}

// The state (byte-reversed, as the tables keep it) for a 128-bit x that
// is congruent to the message read so far: (x * x^32) mod P.
FOLD128_TARGET inline uint32_t reduce128(__m128i x) {
  const __m128i k =
      _mm_set_epi64x(static_cast<int64_t>(kX64), static_cast<int64_t>(kX96));
  // x * x^32 = high * x^96 + low * x^32: below x^96 once x^96 is reduced.
  const __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x01),
                                   _mm_slli_si128(_mm_move_epi64(x), 4));
  // Its top 32 bits times x^64 mod P: below x^64.
  const __m128i t2 = _mm_xor_si128(
      _mm_clmulepi64_si128(_mm_srli_si128(t1, 8), k, 0x10), _mm_move_epi64(t1));
  // Barrett: the quotient by P is (top 32 bits * mu) / x^32, and what is
  // left below x^32 once quotient * P is taken away is the remainder.
  const __m128i m = _mm_set_epi64x(static_cast<int64_t>(kP & 0xFFFFFFFF),
                                   static_cast<int64_t>(kMu));
  const __m128i quotient =
      _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(t2, 32), m, 0x00), 32);
  const __m128i remainder =
      _mm_xor_si128(t2, _mm_clmulepi64_si128(quotient, m, 0x10));
  return __builtin_bswap32(static_cast<uint32_t>(_mm_cvtsi128_si32(remainder)));
}

// Folds 16-byte blocks into x while 16 bytes are left.
FOLD128_TARGET inline __m128i foldRest128(__m128i x, const unsigned char** p,
                                          size_t* length, __m128i reverse) {
  const __m128i by128 = pair128(kFold128);
  while (*length >= 16) {
    x = fold128(x, by128, load128(*p, reverse));
    *p += 16;
    *length -= 16;
  }
  return x;
}

// Folds from a state over the whole 16-byte blocks of data (at least 64
// bytes), four lanes at a time; the state after them, byte-reversed.
FOLD128_TARGET uint32_t state128(uint32_t state, const unsigned char** p,
                                 size_t* length) {
  const __m128i reverse = reversedBytes();
  // Four lanes, each a chain of its own, so that a product's latency is
  // hidden behind the other three.
  __m128i x0 = firstLoad128(*p, state, reverse);
  __m128i x1 = load128(*p + 16, reverse);
  __m128i x2 = load128(*p + 32, reverse);
  __m128i x3 = load128(*p + 48, reverse);
  const unsigned char* q = *p + 64;
  size_t left = *length - 64;
  const __m128i by512 = pair128(kFold512);
  while (left >= 64) {
    x0 = fold128(x0, by512, load128(q, reverse));
    x1 = fold128(x1, by512, load128(q + 16, reverse));
    x2 = fold128(x2, by512, load128(q + 32, reverse));
    x3 = fold128(x3, by512, load128(q + 48, reverse));
    q += 64;
    left -= 64;
  }
  const __m128i by128 = pair128(kFold128);
  __m128i x = fold128(x0, by128, x1);
  x = fold128(x, by128, x2);
  x = fold128(x, by128, x3);
  x = foldRest128(x, &q, &left, reverse);
  *p = q;
  *length = left;
  return reduce128(x);
}

FOLD512_TARGET inline __m512i load512(const unsigned char* p, __m512i reverse) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// Each 16-byte lane of a register the same. (The masked forms of the
// lane moves, with every lane chosen, do what the plain ones do; GCC 12
// warns about the undefined register inside the plain ones.)
FOLD512_TARGET inline __m512i broadcast512(__m128i lane) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, lane);
}

FOLD512_TARGET inline __m512i pair512(const FoldBy& by) {
  return broadcast512(pair128(by));
}

// Lane i of z.
template <int i>
FOLD512_TARGET inline __m128i lane(__m512i z) {
  return _mm512_maskz_extracti32x4_epi32(0xF, z, i);
}

// Each 16-byte lane of x moved by the distance of k, plus next.
FOLD512_TARGET inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  // 0x96: the exclusive or of the three.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11),
                                   _mm512_clmulepi64_epi128(x, k, 0x00), next,
                                   0x96);
}

// As state128 with 64-byte registers of four lanes: at least 256 bytes,
// sixteen lanes in four registers.
FOLD512_TARGET uint32_t state512(uint32_t state, const unsigned char** p,
                                 size_t* length) {
  const __m512i reverse = broadcast512(reversedBytes());
  const __m512i first = _mm512_xor_si512(
      _mm512_loadu_si512(*p),
      _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state))));
  __m512i z0 = _mm512_shuffle_epi8(first, reverse);
  __m512i z1 = load512(*p + 64, reverse);
  __m512i z2 = load512(*p + 128, reverse);
  __m512i z3 = load512(*p + 192, reverse);
  const unsigned char* q = *p + 256;
  size_t left = *length - 256;
  const __m512i by2048 = pair512(kFold2048);
  while (left >= 256) {
    z0 = fold512(z0, by2048, load512(q, reverse));
    z1 = fold512(z1, by2048, load512(q + 64, reverse));
    z2 = fold512(z2, by2048, load512(q + 128, reverse));
    z3 = fold512(z3, by2048, load512(q + 192, reverse));
    q += 256;
    left -= 256;
  }
  // Lane i of one register is followed by lane i of the next, 512 bits
  // further on.
  const __m512i by512 = pair512(kFold512);
  __m512i z = fold512(z0, by512, z1);
  z = fold512(z, by512, z2);
  z = fold512(z, by512, z3);
  while (left >= 64) {
    z = fold512(z, by512, load512(q, reverse));
    q += 64;
    left -= 64;
  }
  // The four lanes of z, first to last, are 384, 256, 128 and 0 bits
  // before the end.
  const __m128i x =
      fold128(lane<0>(z), pair128(kFold384),
              fold128(lane<1>(z), pair128(kFold256),
                      fold128(lane<2>(z), pair128(kFold128), lane<3>(z))));
  const __m128i rest = foldRest128(x, &q, &left, reversedBytes());
  *p = q;
  *length = left;
  return reduce128(rest);
}

// The tail of fewer than 16 bytes, through the tables: chaining takes the
// inverted state.
uint32_t finish(uint32_t state, const unsigned char* p, size_t length) {
  return myCRC32Slicing16(~state, p, length);
}

}  // namespace

bool haveFolded128() {
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
}

bool haveFolded512() {
  // The run-time check also asks the system whether it saves the wide
  // registers (XGETBV), not only the processor.
  return haveFolded128() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("vpclmulqdq");
}

uint32_t folded128(uint32_t init, const void* data, size_t length) {
  // Below four lanes the tables are as quick.
  if (length < 64) return myCRC32Slicing16(init, data, length);
  const auto* p = static_cast<const unsigned char*>(data);
  const uint32_t state = state128(~init, &p, &length);
  return finish(state, p, length);
}

uint32_t folded512(uint32_t init, const void* data, size_t length) {
  if (length < 256) return folded128(init, data, length);
  const auto* p = static_cast<const unsigned char*>(data);
  const uint32_t state = state512(~init, &p, &length);
  return finish(state, p, length);
}

}  // namespace mycrc32fold

#else

namespace mycrc32fold {

bool haveFolded128() { return false; }
bool haveFolded512() { return false; }

uint32_t folded128(uint32_t init, const void* data, size_t length) {
  return myCRC32Slicing16(init, data, length);
}

uint32_t folded512(uint32_t init, const void* data, size_t length) {
  return myCRC32Slicing16(init, data, length);
}

}  // namespace mycrc32fold

#endif
