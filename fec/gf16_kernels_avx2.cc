// AVX2 path: the AVX-512 scheme at 256 bits, 64 bytes (32 symbols) per step.
#include <immintrin.h>

#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel::detail {

namespace {

constexpr size_t kStep = 64;

struct Tables {
  __m256i lo[4];
  __m256i hi[4];
};

inline __m256i split_order() {
  return _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                          14, 1, 3, 5, 7, 9, 11, 13, 15);
}

inline void load_tables(const Gf16NibbleTables& t, Tables* v) {
  for (int q = 0; q < 4; ++q) {
    v->lo[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[q])));
    v->hi[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[q])));
  }
}

inline void split(__m256i a, __m256i b, __m256i order, __m256i* lo, __m256i* hi) {
  a = _mm256_shuffle_epi8(a, order);
  b = _mm256_shuffle_epi8(b, order);
  *lo = _mm256_unpacklo_epi64(a, b);
  *hi = _mm256_unpackhi_epi64(a, b);
}

inline void join(__m256i lo, __m256i hi, __m256i* a, __m256i* b) {
  *a = _mm256_unpacklo_epi8(lo, hi);
  *b = _mm256_unpackhi_epi8(lo, hi);
}

inline __m256i x4(__m256i a, __m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
}

inline void product(const Tables& t, __m256i a, __m256i b, __m256i order, __m256i mask, __m256i* pa,
                    __m256i* pb) {
  __m256i lo, hi;
  split(a, b, order, &lo, &hi);
  const __m256i n0 = _mm256_and_si256(lo, mask);
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
  const __m256i plo = x4(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1),
                         _mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3));
  const __m256i phi = x4(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1),
                         _mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3));
  join(plo, phi, pa, pb);
}

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

void mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  Gf16NibbleTables tb;
  gf16_nibble_tables(c, &tb);
  Tables t;
  load_tables(tb, &t);
  const __m256i order = split_order();
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + kStep <= bytes; i += kStep) {
    __m256i pa, pb;
    product(t, load(src + i), load(src + i + 32), order, mask, &pa, &pb);
    store(dst + i, _mm256_xor_si256(load(dst + i), pa));
    store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), pb));
  }
  const size_t rest = (bytes - i) & ~size_t{1};
  if (rest > 0) {
    alignas(32) uint8_t in[kStep] = {};
    alignas(32) uint8_t out[kStep];
    std::memcpy(in, src + i, rest);
    __m256i pa, pb;
    product(t, load(in), load(in + 32), order, mask, &pa, &pb);
    store(out, pa);
    store(out + 32, pb);
    for (size_t b = 0; b < rest; ++b) dst[i + b] ^= out[b];
  }
}

void dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
         const uint16_t* coef, size_t bytes, void* scratch) {
  const __m256i order = split_order();
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const size_t steps = bytes / kStep;
  uint8_t* planes = static_cast<uint8_t*>(scratch);
  Gf16NibbleTables* tables = reinterpret_cast<Gf16NibbleTables*>(planes + 2 * ((bytes + kGf16Granule - 1) / kGf16Granule * kGf16Granule));

  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m256i lo, hi;
      split(load(d + kStep * s), load(d + kStep * s + 32), order, &lo, &hi);
      store(d + kStep * s, lo);
      store(d + kStep * s + 32, hi);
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
      __m256i lo, hi;
      split(load(in + kStep * s), load(in + kStep * s + 32), order, &lo, &hi);
      uint8_t* p = planes + 128 * s;
      store(p, _mm256_and_si256(lo, mask));
      store(p + 32, _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask));
      store(p + 64, _mm256_and_si256(hi, mask));
      store(p + 96, _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask));
    }
    for (int r = 0; r < outputs; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      Tables t;
      load_tables(tables[r], &t);
      uint8_t* d = dst[r];
      for (size_t s = 0; s < steps; ++s) {
        const uint8_t* p = planes + 128 * s;
        const __m256i n0 = load(p), n1 = load(p + 32), n2 = load(p + 64), n3 = load(p + 96);
        const __m256i l = x4(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1),
                             _mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3));
        const __m256i h = x4(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1),
                             _mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3));
        store(d + kStep * s, _mm256_xor_si256(load(d + kStep * s), l));
        store(d + kStep * s + 32, _mm256_xor_si256(load(d + kStep * s + 32), h));
      }
    }
  }
  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m256i a, b;
      join(load(d + kStep * s), load(d + kStep * s + 32), &a, &b);
      store(d + kStep * s, a);
      store(d + kStep * s + 32, b);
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
  for (; i + 32 <= bytes; i += 32) store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
  for (; i < bytes; ++i) dst[i] ^= src[i];
}

const Gf16Kernels kAvx2 = {"avx2", Gf16Path::kAvx2, mul_add, dot, xor_into};

}  // namespace

const Gf16Kernels* gf16_avx2_kernels() { return &kAvx2; }

}  // namespace norrel::detail
