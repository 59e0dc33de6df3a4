// AVX2 path: the AVX-512 scheme at 256 bits, 64 bytes (32 symbols) per step.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel::detail {

namespace {

constexpr size_t kStep = 64;
constexpr size_t kHalf = kStep / 2;

struct Tables {
  __m256i lo[4];
  __m256i hi[4];
};

inline __m256i split_order() {
  return _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                          12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
}

// The tables of c: the XOR of the tables of its four nibbles.
inline void make_tables(uint16_t c, Gf16NibbleTables* out) {
  const Gf16NibbleTables* basis = gf16_nibble_basis();
  __m256i acc[4];
  for (int q = 0; q < 4; ++q) {
    const __m256i* part = reinterpret_cast<const __m256i*>(&basis[16 * q + ((c >> (4 * q)) & 15)]);
    for (int i = 0; i < 4; ++i)
      acc[i] = q == 0 ? _mm256_load_si256(part + i)
                      : _mm256_xor_si256(acc[i], _mm256_load_si256(part + i));
  }
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(out) + i, acc[i]);
}

inline void load_tables(const Gf16NibbleTables& t, Tables* v) {
  for (int q = 0; q < 4; ++q) {
    v->lo[q] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[q])));
    v->hi[q] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[q])));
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

inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

void mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  Gf16NibbleTables tb;
  make_tables(c, &tb);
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

// Several outputs from several inputs. The outputs are held split (low bytes,
// then high bytes, per step) while the inputs stream past; each input is
// split into nibble planes once and then serves every output. A partial last
// step works on zero-padded copies in scratch.
void dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
         const uint16_t* coef, size_t bytes, void* scratch) {
  const __m256i order = split_order();
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const size_t full = bytes / kStep;
  const size_t rest = bytes % kStep;
  const size_t steps = full + (rest != 0 ? 1 : 0);
  // Scratch: nibble planes (2·kStep per step), a table set per output, and
  // the accumulators of the partial step (kStep per output).
  uint8_t* planes = static_cast<uint8_t*>(scratch);
  auto* tables = reinterpret_cast<Gf16NibbleTables*>(planes + 2 * kStep * steps);
  uint8_t* tail = reinterpret_cast<uint8_t*>(tables + outputs);
  auto acc = [&](int r, size_t s) {
    return s < full ? dst[r] + kStep * s : tail + kStep * static_cast<size_t>(r);
  };

  for (int r = 0; r < outputs; ++r) {
    if (rest != 0) {
      std::memset(acc(r, full), 0, kStep);
      std::memcpy(acc(r, full), dst[r] + kStep * full, rest);
    }
    for (size_t s = 0; s < steps; ++s) {
      uint8_t* d = acc(r, s);
      __m256i lo, hi;
      split(load(d), load(d + kHalf), order, &lo, &hi);
      store(d, lo);
      store(d + kHalf, hi);
    }
  }
  for (int j = 0; j < inputs; ++j) {
    const uint8_t* in = src[j];
    if (in == nullptr) continue;
    bool any = false;
    for (int r = 0; r < outputs; ++r) {
      const uint16_t c = coef[static_cast<size_t>(r) * inputs + j];
      if (c != 0) {
        make_tables(c, &tables[r]);
        any = true;
      }
    }
    if (!any) continue;
    for (size_t s = 0; s < steps; ++s) {
      alignas(64) uint8_t pad[kStep];
      const uint8_t* from = in + kStep * s;
      if (s == full) {
        std::memset(pad, 0, kStep);
        std::memcpy(pad, from, rest);
        from = pad;
      }
      __m256i lo, hi;
      split(load(from), load(from + kHalf), order, &lo, &hi);
      uint8_t* p = planes + 2 * kStep * s;
      store(p, _mm256_and_si256(lo, mask));
      store(p + kHalf, _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask));
      store(p + 2 * kHalf, _mm256_and_si256(hi, mask));
      store(p + 3 * kHalf, _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask));
    }
    for (int r = 0; r < outputs; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      Tables t;
      load_tables(tables[r], &t);
      for (size_t s = 0; s < steps; ++s) {
        uint8_t* d = acc(r, s);
        const uint8_t* p = planes + 2 * kStep * s;
        const __m256i n0 = load(p), n1 = load(p + kHalf), n2 = load(p + 2 * kHalf),
                      n3 = load(p + 3 * kHalf);
        store(d,
              _mm256_xor_si256(
                  load(d), _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], n0),
                                                             _mm256_shuffle_epi8(t.lo[1], n1)),
                                            _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], n2),
                                                             _mm256_shuffle_epi8(t.lo[3], n3)))));
        store(d + kHalf, _mm256_xor_si256(
                             load(d + kHalf),
                             _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], n0),
                                                               _mm256_shuffle_epi8(t.hi[1], n1)),
                                              _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], n2),
                                                               _mm256_shuffle_epi8(t.hi[3], n3)))));
      }
    }
  }
  for (int r = 0; r < outputs; ++r) {
    for (size_t s = 0; s < steps; ++s) {
      uint8_t* d = acc(r, s);
      __m256i a, b;
      join(load(d), load(d + kHalf), &a, &b);
      store(d, a);
      store(d + kHalf, b);
    }
    if (rest != 0) std::memcpy(dst[r] + kStep * full, acc(r, full), rest);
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
