// SSSE3 path: the AVX-512 scheme at 128 bits, 32 bytes (16 symbols) per step.
#include <immintrin.h>

#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel::detail {

namespace {

constexpr size_t kStep = 32;

struct Tables {
  __m128i lo[4];
  __m128i hi[4];
};

inline __m128i split_order() {
  return _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
}

inline void load_tables(const Gf16NibbleTables& t, Tables* v) {
  for (int q = 0; q < 4; ++q) {
    v->lo[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[q]));
    v->hi[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[q]));
  }
}

inline void split(__m128i a, __m128i b, __m128i order, __m128i* lo, __m128i* hi) {
  a = _mm_shuffle_epi8(a, order);
  b = _mm_shuffle_epi8(b, order);
  *lo = _mm_unpacklo_epi64(a, b);
  *hi = _mm_unpackhi_epi64(a, b);
}

inline void join(__m128i lo, __m128i hi, __m128i* a, __m128i* b) {
  *a = _mm_unpacklo_epi8(lo, hi);
  *b = _mm_unpackhi_epi8(lo, hi);
}

inline __m128i x4(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
}

inline void product(const Tables& t, __m128i a, __m128i b, __m128i order, __m128i mask, __m128i* pa,
                    __m128i* pb) {
  __m128i lo, hi;
  split(a, b, order, &lo, &hi);
  const __m128i n0 = _mm_and_si128(lo, mask);
  const __m128i n1 = _mm_and_si128(_mm_srli_epi16(lo, 4), mask);
  const __m128i n2 = _mm_and_si128(hi, mask);
  const __m128i n3 = _mm_and_si128(_mm_srli_epi16(hi, 4), mask);
  const __m128i plo = x4(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1),
                         _mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3));
  const __m128i phi = x4(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1),
                         _mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3));
  join(plo, phi, pa, pb);
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  Gf16NibbleTables tb;
  gf16_nibble_tables(c, &tb);
  Tables t;
  load_tables(tb, &t);
  const __m128i order = split_order();
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + kStep <= bytes; i += kStep) {
    __m128i pa, pb;
    product(t, load(src + i), load(src + i + 16), order, mask, &pa, &pb);
    store(dst + i, _mm_xor_si128(load(dst + i), pa));
    store(dst + i + 16, _mm_xor_si128(load(dst + i + 16), pb));
  }
  const size_t rest = (bytes - i) & ~size_t{1};
  if (rest > 0) {
    alignas(16) uint8_t in[kStep] = {};
    alignas(16) uint8_t out[kStep];
    std::memcpy(in, src + i, rest);
    __m128i pa, pb;
    product(t, load(in), load(in + 16), order, mask, &pa, &pb);
    store(out, pa);
    store(out + 16, pb);
    for (size_t b = 0; b < rest; ++b) dst[i + b] ^= out[b];
  }
}

void dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
         const uint16_t* coef, size_t bytes, void* scratch) {
  const __m128i order = split_order();
  const __m128i mask = _mm_set1_epi8(0x0F);
  const size_t steps = bytes / kStep;
  uint8_t* planes = static_cast<uint8_t*>(scratch);
  Gf16NibbleTables* tables = reinterpret_cast<Gf16NibbleTables*>(planes + 2 * ((bytes + kGf16Granule - 1) / kGf16Granule * kGf16Granule));

  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m128i lo, hi;
      split(load(d + kStep * s), load(d + kStep * s + 16), order, &lo, &hi);
      store(d + kStep * s, lo);
      store(d + kStep * s + 16, hi);
    }
  }
  for (int j = 0; j < inputs; ++j) {
    const uint8_t* in = src[j];
    if (in == nullptr) continue;
    bool any = false;
    for (int r = 0; r < outputs; ++r) {
      const uint16_t c = coef[static_cast<size_t>(r) * inputs + j];
      if (c != 0) {
        gf16_nibble_tables(c, &tables[r]);
        any = true;
      }
    }
    if (!any) continue;
    for (size_t s = 0; s < steps; ++s) {
      __m128i lo, hi;
      split(load(in + kStep * s), load(in + kStep * s + 16), order, &lo, &hi);
      uint8_t* p = planes + 64 * s;
      store(p, _mm_and_si128(lo, mask));
      store(p + 16, _mm_and_si128(_mm_srli_epi16(lo, 4), mask));
      store(p + 32, _mm_and_si128(hi, mask));
      store(p + 48, _mm_and_si128(_mm_srli_epi16(hi, 4), mask));
    }
    for (int r = 0; r < outputs; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      Tables t;
      load_tables(tables[r], &t);
      uint8_t* d = dst[r];
      for (size_t s = 0; s < steps; ++s) {
        const uint8_t* p = planes + 64 * s;
        const __m128i n0 = load(p), n1 = load(p + 16), n2 = load(p + 32), n3 = load(p + 48);
        const __m128i l = x4(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1),
                             _mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3));
        const __m128i h = x4(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1),
                             _mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3));
        store(d + kStep * s, _mm_xor_si128(load(d + kStep * s), l));
        store(d + kStep * s + 16, _mm_xor_si128(load(d + kStep * s + 16), h));
      }
    }
  }
  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m128i a, b;
      join(load(d + kStep * s), load(d + kStep * s + 16), &a, &b);
      store(d + kStep * s, a);
      store(d + kStep * s + 16, b);
    }
  }
  // Below one step: the region kernel, pair by pair.
  if (const size_t rest = bytes % kStep; rest != 0) {
    const size_t done = bytes - rest;
    for (int j = 0; j < inputs; ++j) {
      if (src[j] == nullptr) continue;
      for (int r = 0; r < outputs; ++r) mul_add(dst[r] + done, src[j] + done, coef[static_cast<size_t>(r) * inputs + j], rest);
    }
  }
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) store(dst + i, _mm_xor_si128(load(dst + i), load(src + i)));
  for (; i < bytes; ++i) dst[i] ^= src[i];
}

const Gf16Kernels kSsse3 = {"ssse3", Gf16Path::kSsse3, mul_add, dot, xor_into};

}  // namespace

const Gf16Kernels* gf16_ssse3_kernels() { return &kSsse3; }

}  // namespace norrel::detail
