// AVX-512BW paths. 128 bytes (64 symbols) per step. Without GFNI: the low and high bytes of
// the symbols are gathered into two vectors (within 128-bit lanes, so that
// the byte unpacks put them back in order), split into four nibble vectors,
// and each output byte is four shuffle lookups XORed together.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the intrinsics' own undefined-vector placeholders.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel::detail {

namespace {

struct Tables {
  __m512i lo[4];
  __m512i hi[4];
};

inline __m512i split_order() {
  return _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
}

// Nibble tables of c from the sixteen products c·x^j, which are the sixteen
// consecutive powers alpha^(log c + j): entry v of nibble q is the XOR of the
// basis words selected by the bits of v.
inline void build_tables(const GfTables& g, uint16_t c, Gf16NibbleTables* out) {
  const __m512i basis =
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.power + g.log[c])));
  // Word w of a half covers nibble q = w / 16 (plus 2 for the second half), value w % 16.
  static constexpr __mmask32 kBit[4] = {0xAAAAAAAAu, 0xCCCCCCCCu, 0xF0F0F0F0u, 0xFF00FF00u};
  __m512i half[2];
  for (int h = 0; h < 2; ++h) {
    __m512i acc = _mm512_setzero_si512();
    for (int j = 0; j < 4; ++j) {
      const __m512i idx = _mm512_set_epi16(
          8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j,
          8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j,
          8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + 4 + j, 8 * h + j, 8 * h + j, 8 * h + j,
          8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j,
          8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j, 8 * h + j);
      acc = _mm512_xor_si512(acc, _mm512_maskz_permutexvar_epi16(kBit[j], idx, basis));
    }
    half[h] = acc;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(&out->lo[0][0]), _mm512_cvtepi16_epi8(half[0]));
  _mm256_store_si256(reinterpret_cast<__m256i*>(&out->lo[2][0]), _mm512_cvtepi16_epi8(half[1]));
  _mm256_store_si256(reinterpret_cast<__m256i*>(&out->hi[0][0]),
                     _mm512_cvtepi16_epi8(_mm512_srli_epi16(half[0], 8)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(&out->hi[2][0]),
                     _mm512_cvtepi16_epi8(_mm512_srli_epi16(half[1], 8)));
}

inline void load_tables(const Gf16NibbleTables& t, Tables* v) {
  for (int q = 0; q < 4; ++q) {
    v->lo[q] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[q])));
    v->hi[q] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[q])));
  }
}

// Two vectors of interleaved symbols -> low-byte and high-byte vectors.
inline void split(__m512i a, __m512i b, __m512i order, __m512i* lo, __m512i* hi) {
  a = _mm512_shuffle_epi8(a, order);
  b = _mm512_shuffle_epi8(b, order);
  *lo = _mm512_unpacklo_epi64(a, b);
  *hi = _mm512_unpackhi_epi64(a, b);
}

inline void join(__m512i lo, __m512i hi, __m512i* a, __m512i* b) {
  *a = _mm512_unpacklo_epi8(lo, hi);
  *b = _mm512_unpackhi_epi8(lo, hi);
}

inline void lookup(const Tables& t, __m512i n0, __m512i n1, __m512i n2, __m512i n3, __m512i* plo,
                   __m512i* phi) {
  __m512i l = _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(t.lo[0], n0), _mm512_shuffle_epi8(t.lo[1], n1),
                                        _mm512_shuffle_epi8(t.lo[2], n2), 0x96);
  __m512i h = _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(t.hi[0], n0), _mm512_shuffle_epi8(t.hi[1], n1),
                                        _mm512_shuffle_epi8(t.hi[2], n2), 0x96);
  *plo = _mm512_xor_si512(l, _mm512_shuffle_epi8(t.lo[3], n3));
  *phi = _mm512_xor_si512(h, _mm512_shuffle_epi8(t.hi[3], n3));
}

inline void product(const Tables& t, __m512i a, __m512i b, __m512i order, __m512i mask,
                    __m512i* pa, __m512i* pb) {
  __m512i lo, hi;
  split(a, b, order, &lo, &hi);
  const __m512i n0 = _mm512_and_si512(lo, mask);
  const __m512i n1 = _mm512_and_si512(_mm512_srli_epi16(lo, 4), mask);
  const __m512i n2 = _mm512_and_si512(hi, mask);
  const __m512i n3 = _mm512_and_si512(_mm512_srli_epi16(hi, 4), mask);
  __m512i plo, phi;
  lookup(t, n0, n1, n2, n3, &plo, &phi);
  join(plo, phi, pa, pb);
}

void mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  Gf16NibbleTables tb;
  build_tables(gf_tables(), c, &tb);
  Tables t;
  load_tables(tb, &t);
  const __m512i order = split_order();
  const __m512i mask = _mm512_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    __m512i pa, pb;
    product(t, _mm512_loadu_si512(src + i), _mm512_loadu_si512(src + i + 64), order, mask, &pa, &pb);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), pa));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), pb));
  }
  if (i < bytes) {
    const size_t rest = (bytes - i) & ~size_t{1};
    if (rest == 0) return;
    const __mmask64 ma = rest >= 64 ? ~__mmask64{0} : (__mmask64{1} << rest) - 1;
    const __mmask64 mb = rest > 64 ? (__mmask64{1} << (rest - 64)) - 1 : 0;
    __m512i pa, pb;
    product(t, _mm512_maskz_loadu_epi8(ma, src + i), _mm512_maskz_loadu_epi8(mb, src + i + 64), order,
            mask, &pa, &pb);
    _mm512_mask_storeu_epi8(dst + i, ma, _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, dst + i), pa));
    if (mb != 0) {
      _mm512_mask_storeu_epi8(dst + i + 64, mb,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, dst + i + 64), pb));
    }
  }
}

// Several outputs from several inputs. The outputs are held split (low bytes,
// then high bytes, per 128-byte step) while the inputs stream past; each
// input is split into nibble planes once and then serves every output.
void dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
         const uint16_t* coef, size_t bytes, void* scratch) {
  const GfTables& g = gf_tables();
  const __m512i order = split_order();
  const __m512i mask = _mm512_set1_epi8(0x0F);
  const size_t steps = bytes / 128;
  uint8_t* planes = static_cast<uint8_t*>(scratch);
  Gf16NibbleTables* tables = reinterpret_cast<Gf16NibbleTables*>(planes + 2 * ((bytes + kGf16Granule - 1) / kGf16Granule * kGf16Granule));

  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m512i lo, hi;
      split(_mm512_loadu_si512(d + 128 * s), _mm512_loadu_si512(d + 128 * s + 64), order, &lo, &hi);
      _mm512_storeu_si512(d + 128 * s, lo);
      _mm512_storeu_si512(d + 128 * s + 64, hi);
    }
  }

  for (int j = 0; j < inputs; ++j) {
    const uint8_t* in = src[j];
    if (in == nullptr) continue;
    bool any = false;
    for (int r = 0; r < outputs; ++r) {
      const uint16_t c = coef[static_cast<size_t>(r) * inputs + j];
      if (c != 0) {
        build_tables(g, c, &tables[r]);
        any = true;
      }
    }
    if (!any) continue;
    for (size_t s = 0; s < steps; ++s) {
      __m512i lo, hi;
      split(_mm512_loadu_si512(in + 128 * s), _mm512_loadu_si512(in + 128 * s + 64), order, &lo, &hi);
      uint8_t* p = planes + 256 * s;
      _mm512_store_si512(p, _mm512_and_si512(lo, mask));
      _mm512_store_si512(p + 64, _mm512_and_si512(_mm512_srli_epi16(lo, 4), mask));
      _mm512_store_si512(p + 128, _mm512_and_si512(hi, mask));
      _mm512_store_si512(p + 192, _mm512_and_si512(_mm512_srli_epi16(hi, 4), mask));
    }
    for (int r = 0; r < outputs; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      Tables t;
      load_tables(tables[r], &t);
      uint8_t* d = dst[r];
      for (size_t s = 0; s < steps; ++s) {
        const uint8_t* p = planes + 256 * s;
        const __m512i n0 = _mm512_load_si512(p);
        const __m512i n1 = _mm512_load_si512(p + 64);
        const __m512i n2 = _mm512_load_si512(p + 128);
        const __m512i n3 = _mm512_load_si512(p + 192);
        const __m512i l = _mm512_ternarylogic_epi32(_mm512_loadu_si512(d + 128 * s),
                                                    _mm512_shuffle_epi8(t.lo[0], n0),
                                                    _mm512_shuffle_epi8(t.lo[1], n1), 0x96);
        const __m512i h = _mm512_ternarylogic_epi32(_mm512_loadu_si512(d + 128 * s + 64),
                                                    _mm512_shuffle_epi8(t.hi[0], n0),
                                                    _mm512_shuffle_epi8(t.hi[1], n1), 0x96);
        _mm512_storeu_si512(d + 128 * s, _mm512_ternarylogic_epi32(l, _mm512_shuffle_epi8(t.lo[2], n2),
                                                                   _mm512_shuffle_epi8(t.lo[3], n3), 0x96));
        _mm512_storeu_si512(d + 128 * s + 64,
                            _mm512_ternarylogic_epi32(h, _mm512_shuffle_epi8(t.hi[2], n2),
                                                      _mm512_shuffle_epi8(t.hi[3], n3), 0x96));
      }
    }
  }

  for (int r = 0; r < outputs; ++r) {
    uint8_t* d = dst[r];
    for (size_t s = 0; s < steps; ++s) {
      __m512i a, b;
      join(_mm512_loadu_si512(d + 128 * s), _mm512_loadu_si512(d + 128 * s + 64), &a, &b);
      _mm512_storeu_si512(d + 128 * s, a);
      _mm512_storeu_si512(d + 128 * s + 64, b);
    }
  }
  // Below one step: the region kernel, pair by pair.
  if (const size_t rest = bytes % 128; rest != 0) {
    const size_t done = bytes - rest;
    for (int j = 0; j < inputs; ++j) {
      if (src[j] == nullptr) continue;
      for (int r = 0; r < outputs; ++r) mul_add(dst[r] + done, src[j] + done, coef[static_cast<size_t>(r) * inputs + j], rest);
    }
  }
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_loadu_si512(src + i)));
  }
  if (i < bytes) {
    const __mmask64 m = (__mmask64{1} << (bytes - i)) - 1;
    _mm512_mask_storeu_epi8(dst + i, m,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, dst + i), _mm512_maskz_loadu_epi8(m, src + i)));
  }
}

const Gf16Kernels kAvx512 = {"avx512", Gf16Path::kAvx512, mul_add, dot, xor_into};

// ---------------------------------------------------------------------------
// With GFNI the 8x8 bit matrices of the multiply are applied directly: a
// product by c maps the low and high input bytes to the low and high output
// bytes through four GF(2)-linear maps, one affine instruction each. VBMI's
// two-source byte permute splits and joins the bytes.
#define NORREL_GFNI __attribute__((target("avx512vbmi,gfni")))

// The four matrices of c as qwords: lo->lo, hi->lo, lo->hi, hi->hi. Matrix
// (s, t) holds in byte 7-j the input bits of half s that feed output bit j of
// half t. The basis rows (c·x^i, consecutive powers) are gathered byte-wise
// in reverse row order, then one affine step against the anti-diagonal
// transposes each 8x8 block.
NORREL_GFNI inline __m256i gfni_matrices(const GfTables& g, uint16_t c) {
  const __m256i basis = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.power + g.log[c]));
  alignas(32) static constexpr uint8_t kGather[32] = {
      // qword q = s + 2t, byte m: byte t of basis row 8s + 7 - m
      14, 12, 10, 8, 6, 4, 2, 0,  30, 28, 26, 24, 22, 20, 18, 16,
      15, 13, 11, 9, 7, 5, 3, 1,  31, 29, 27, 25, 23, 21, 19, 17};
  const __m256i rows = _mm256_permutexvar_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kGather)), basis);
  return _mm256_gf2p8affine_epi64_epi8(_mm256_set1_epi64x(0x0102040810204080LL), rows, 0);
}

struct GfniIndex {
  __m512i lo, hi, join_a, join_b;
};

// Byte permutes: low bytes, high bytes of 64 symbols in two vectors, and back.
struct GfniIndexBytes {
  uint8_t lo[64], hi[64], join_a[64], join_b[64];
};

constexpr GfniIndexBytes make_gfni_index() {
  GfniIndexBytes t{};
  for (int j = 0; j < 64; ++j) {
    t.lo[j] = static_cast<uint8_t>(2 * j);
    t.hi[j] = static_cast<uint8_t>(2 * j + 1);
  }
  for (int j = 0; j < 32; ++j) {
    t.join_a[2 * j] = static_cast<uint8_t>(j);
    t.join_a[2 * j + 1] = static_cast<uint8_t>(64 + j);
    t.join_b[2 * j] = static_cast<uint8_t>(32 + j);
    t.join_b[2 * j + 1] = static_cast<uint8_t>(96 + j);
  }
  return t;
}

alignas(64) constexpr GfniIndexBytes kGfniIndex = make_gfni_index();

NORREL_GFNI inline GfniIndex gfni_index() {
  return {_mm512_load_si512(kGfniIndex.lo), _mm512_load_si512(kGfniIndex.hi), _mm512_load_si512(kGfniIndex.join_a),
          _mm512_load_si512(kGfniIndex.join_b)};
}

struct GfniMatrices {
  __m512i ll, hl, lh, hh;
};

NORREL_GFNI inline GfniMatrices gfni_broadcast(const uint64_t* m) {
  return {_mm512_set1_epi64(static_cast<long long>(m[0])), _mm512_set1_epi64(static_cast<long long>(m[1])),
          _mm512_set1_epi64(static_cast<long long>(m[2])), _mm512_set1_epi64(static_cast<long long>(m[3]))};
}

NORREL_GFNI inline void gfni_product(const GfniMatrices& m, const GfniIndex& ix, __m512i a, __m512i b,
                                     __m512i* pa, __m512i* pb) {
  const __m512i l = _mm512_permutex2var_epi8(a, ix.lo, b);
  const __m512i h = _mm512_permutex2var_epi8(a, ix.hi, b);
  const __m512i ol = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(l, m.ll, 0), _mm512_gf2p8affine_epi64_epi8(h, m.hl, 0));
  const __m512i oh = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(l, m.lh, 0), _mm512_gf2p8affine_epi64_epi8(h, m.hh, 0));
  *pa = _mm512_permutex2var_epi8(ol, ix.join_a, oh);
  *pb = _mm512_permutex2var_epi8(ol, ix.join_b, oh);
}

NORREL_GFNI void gfni_mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  alignas(32) uint64_t mq[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(mq), gfni_matrices(gf_tables(), c));
  const GfniMatrices m = gfni_broadcast(mq);
  const GfniIndex ix = gfni_index();
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    __m512i pa, pb;
    gfni_product(m, ix, _mm512_loadu_si512(src + i), _mm512_loadu_si512(src + i + 64), &pa, &pb);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), pa));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), pb));
  }
  if (i < bytes) {
    const size_t rest = (bytes - i) & ~size_t{1};
    if (rest == 0) return;
    const __mmask64 ma = rest >= 64 ? ~__mmask64{0} : (__mmask64{1} << rest) - 1;
    const __mmask64 mb = rest > 64 ? (__mmask64{1} << (rest - 64)) - 1 : 0;
    __m512i pa, pb;
    gfni_product(m, ix, _mm512_maskz_loadu_epi8(ma, src + i), _mm512_maskz_loadu_epi8(mb, src + i + 64), &pa, &pb);
    _mm512_mask_storeu_epi8(dst + i, ma, _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, dst + i), pa));
    if (mb != 0) {
      _mm512_mask_storeu_epi8(dst + i + 64, mb, _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, dst + i + 64), pb));
    }
  }
}

// R outputs by N steps: every input is folded into accumulators held in
// registers (its planes loaded once for all R outputs), then they are added
// into dst (the last step may be partial).
template <int R, int N>
NORREL_GFNI inline void gfni_block(uint8_t* const* dst, size_t at, const uint16_t* coef, const uint64_t* mats,
                                   const uint8_t* const* src, int inputs, const uint8_t* planes, size_t stride,
                                   bool partial_last, __mmask64 ma, __mmask64 mb, const GfniIndex& ix) {
  __m512i lo[R][N], hi[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) lo[r][t] = hi[r][t] = _mm512_setzero_si512();
  for (int j = 0; j < inputs; ++j) {
    if (src[j] == nullptr) continue;
    const uint8_t* p = planes + static_cast<size_t>(j) * stride;
    __m512i l[N], h[N];
    for (int t = 0; t < N; ++t) {
      l[t] = _mm512_load_si512(p + 128 * t);
      h[t] = _mm512_load_si512(p + 128 * t + 64);
    }
    for (int r = 0; r < R; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      const GfniMatrices m = gfni_broadcast(mats + (static_cast<size_t>(r) * inputs + j) * 4);
      for (int t = 0; t < N; ++t) {
        lo[r][t] = _mm512_ternarylogic_epi32(lo[r][t], _mm512_gf2p8affine_epi64_epi8(l[t], m.ll, 0),
                                             _mm512_gf2p8affine_epi64_epi8(h[t], m.hl, 0), 0x96);
        hi[r][t] = _mm512_ternarylogic_epi32(hi[r][t], _mm512_gf2p8affine_epi64_epi8(l[t], m.lh, 0),
                                             _mm512_gf2p8affine_epi64_epi8(h[t], m.hh, 0), 0x96);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int t = 0; t < N; ++t) {
      const __m512i pa = _mm512_permutex2var_epi8(lo[r][t], ix.join_a, hi[r][t]);
      const __m512i pb = _mm512_permutex2var_epi8(lo[r][t], ix.join_b, hi[r][t]);
      uint8_t* q = dst[r] + at + 128 * t;
      if (t == N - 1 && partial_last) {
        _mm512_mask_storeu_epi8(q, ma, _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, q), pa));
        if (mb != 0) _mm512_mask_storeu_epi8(q + 64, mb, _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, q + 64), pb));
      } else {
        _mm512_storeu_si512(q, _mm512_xor_si512(_mm512_loadu_si512(q), pa));
        _mm512_storeu_si512(q + 64, _mm512_xor_si512(_mm512_loadu_si512(q + 64), pb));
      }
    }
  }
}

template <int N>
NORREL_GFNI inline void gfni_block_rows(int rows, uint8_t* const* dst, size_t at, const uint16_t* coef,
                                        const uint64_t* mats, const uint8_t* const* src, int inputs,
                                        const uint8_t* planes, size_t stride, bool partial_last, __mmask64 ma,
                                        __mmask64 mb, const GfniIndex& ix) {
  switch (rows) {
    case 8:
      gfni_block<8, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
    case 7:
    case 6:
    case 5:
      gfni_block<4, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      gfni_block_rows<N>(rows - 4, dst + 4, at, coef + 4 * static_cast<size_t>(inputs), mats + 16 * static_cast<size_t>(inputs), src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
    case 4:
      gfni_block<4, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
    case 3:
      gfni_block<3, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
    case 2:
      gfni_block<2, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
    default:
      gfni_block<1, N>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma, mb, ix);
      break;
  }
}

// Output-stationary: every input is split once into low-byte and high-byte
// planes (zeros past the end), then blocks of outputs and steps are held in
// registers while all inputs are folded into them, so that the accumulators
// go back to memory once.
NORREL_GFNI void gfni_dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
                          const uint16_t* coef, size_t bytes, void* scratch) {
  const GfniIndex ix = gfni_index();
  const size_t full = bytes / 128;
  const size_t rest = bytes % 128;
  const size_t steps = full + (rest != 0 ? 1 : 0);
  const size_t stride = steps * 128;
  uint8_t* planes = static_cast<uint8_t*>(scratch);
  uint64_t* mats = reinterpret_cast<uint64_t*>(planes + static_cast<size_t>(inputs) * stride);
  const __mmask64 ma = rest >= 64 ? ~__mmask64{0} : (__mmask64{1} << rest) - 1;
  const __mmask64 mb = rest > 64 ? (__mmask64{1} << (rest - 64)) - 1 : 0;

  for (int j = 0; j < inputs; ++j) {
    const uint8_t* in = src[j];
    if (in == nullptr) continue;
    uint8_t* p = planes + static_cast<size_t>(j) * stride;
    for (size_t s = 0; s < steps; ++s) {
      __m512i a, b;
      if (s < full) {
        a = _mm512_loadu_si512(in + 128 * s);
        b = _mm512_loadu_si512(in + 128 * s + 64);
      } else {
        a = _mm512_maskz_loadu_epi8(ma, in + 128 * s);
        b = _mm512_maskz_loadu_epi8(mb, in + 128 * s + 64);
      }
      _mm512_store_si512(p + 128 * s, _mm512_permutex2var_epi8(a, ix.lo, b));
      _mm512_store_si512(p + 128 * s + 64, _mm512_permutex2var_epi8(a, ix.hi, b));
    }
  }
  const GfTables& g = gf_tables();
  for (int r = 0; r < outputs; ++r) {
    const uint16_t* cr = coef + static_cast<size_t>(r) * inputs;
    uint64_t* mr = mats + static_cast<size_t>(r) * inputs * 4;
    for (int j = 0; j < inputs; ++j) {
      if (cr[j] != 0 && src[j] != nullptr) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(mr + 4 * j), gfni_matrices(g, cr[j]));
      }
    }
  }

  // Two steps of every input's planes (64 inputs: 16 KiB) stay in L1 while
  // the outputs pass over them four at a time.
#ifndef NORREL_GFNI_STEPS
#define NORREL_GFNI_STEPS 2
#define NORREL_GFNI_ROWS 4
#endif
  constexpr size_t kSteps = NORREL_GFNI_STEPS;
  constexpr int kRows = NORREL_GFNI_ROWS;
  for (size_t s0 = 0; s0 < steps; s0 += kSteps) {
    const size_t n = std::min(kSteps, steps - s0);
    const bool partial = rest != 0 && s0 + n == steps;
    const uint8_t* p = planes + 128 * s0;
    for (int r0 = 0; r0 < outputs; r0 += kRows) {
      const int rows = std::min(kRows, outputs - r0);
      const uint16_t* cr = coef + static_cast<size_t>(r0) * inputs;
      const uint64_t* mr = mats + static_cast<size_t>(r0) * inputs * 4;
      switch (n) {
        case 4:
          gfni_block_rows<4>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride, partial, ma, mb, ix);
          break;
        case 3:
          gfni_block_rows<3>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride, partial, ma, mb, ix);
          break;
        case 2:
          gfni_block_rows<2>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride, partial, ma, mb, ix);
          break;
        default:
          gfni_block_rows<1>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride, partial, ma, mb, ix);
          break;
      }
    }
  }
}

const Gf16Kernels kAvx512Gfni = {"avx512-gfni", Gf16Path::kAvx512Gfni, gfni_mul_add, gfni_dot, xor_into};

}  // namespace

const Gf16Kernels* gf16_avx512_kernels() { return &kAvx512; }
const Gf16Kernels* gf16_avx512_gfni_kernels() { return &kAvx512Gfni; }

}  // namespace norrel::detail
