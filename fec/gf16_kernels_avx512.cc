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
#include <cstdint>
#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel::detail {

namespace {

constexpr size_t kStep = 128;
constexpr size_t kHalf = kStep / 2;

struct Tables {
  __m512i lo[4];
  __m512i hi[4];
};

inline __m512i split_order() {
  return _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
}

// The tables of c: the XOR of the tables of its four nibbles.
inline void build_tables(uint16_t c, Gf16NibbleTables* out) {
  const Gf16NibbleTables* basis = gf16_nibble_basis();
  __m512i lo = _mm512_load_si512(&basis[c & 15]);
  __m512i hi = _mm512_load_si512(reinterpret_cast<const uint8_t*>(&basis[c & 15]) + 64);
  for (int q = 1; q < 4; ++q) {
    const uint8_t* part = reinterpret_cast<const uint8_t*>(&basis[16 * q + ((c >> (4 * q)) & 15)]);
    lo = _mm512_xor_si512(lo, _mm512_load_si512(part));
    hi = _mm512_xor_si512(hi, _mm512_load_si512(part + 64));
  }
  _mm512_store_si512(out, lo);
  _mm512_store_si512(reinterpret_cast<uint8_t*>(out) + 64, hi);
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
  __m512i l =
      _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(t.lo[0], n0), _mm512_shuffle_epi8(t.lo[1], n1),
                                _mm512_shuffle_epi8(t.lo[2], n2), 0x96);
  __m512i h =
      _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(t.hi[0], n0), _mm512_shuffle_epi8(t.hi[1], n1),
                                _mm512_shuffle_epi8(t.hi[2], n2), 0x96);
  *plo = _mm512_xor_si512(l, _mm512_shuffle_epi8(t.lo[3], n3));
  *phi = _mm512_xor_si512(h, _mm512_shuffle_epi8(t.hi[3], n3));
}

inline void product(const Tables& t, __m512i a, __m512i b, __m512i order, __m512i mask, __m512i* pa,
                    __m512i* pb) {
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
  build_tables(c, &tb);
  Tables t;
  load_tables(tb, &t);
  const __m512i order = split_order();
  const __m512i mask = _mm512_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    __m512i pa, pb;
    product(t, _mm512_loadu_si512(src + i), _mm512_loadu_si512(src + i + 64), order, mask, &pa,
            &pb);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), pa));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), pb));
  }
  if (i < bytes) {
    const size_t rest = (bytes - i) & ~size_t{1};
    if (rest == 0) return;
    const __mmask64 ma = rest >= 64 ? ~__mmask64{0} : (__mmask64{1} << rest) - 1;
    const __mmask64 mb = rest > 64 ? (__mmask64{1} << (rest - 64)) - 1 : 0;
    __m512i pa, pb;
    product(t, _mm512_maskz_loadu_epi8(ma, src + i), _mm512_maskz_loadu_epi8(mb, src + i + 64),
            order, mask, &pa, &pb);
    _mm512_mask_storeu_epi8(dst + i, ma,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, dst + i), pa));
    if (mb != 0) {
      _mm512_mask_storeu_epi8(dst + i + 64, mb,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, dst + i + 64), pb));
    }
  }
}

// Several outputs from several inputs. The outputs are held split (low bytes,
// then high bytes, per step) while the inputs stream past; each input is
// split into nibble planes once and then serves every output. A partial last
// step works on zero-padded copies in scratch.
void dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
         const uint16_t* coef, size_t bytes, void* scratch) {
  const __m512i order = split_order();
  const __m512i mask = _mm512_set1_epi8(0x0F);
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
      __m512i lo, hi;
      split(_mm512_loadu_si512(d), _mm512_loadu_si512(d + kHalf), order, &lo, &hi);
      _mm512_storeu_si512(d, lo);
      _mm512_storeu_si512(d + kHalf, hi);
    }
  }
  for (int j = 0; j < inputs; ++j) {
    const uint8_t* in = src[j];
    if (in == nullptr) continue;
    bool any = false;
    for (int r = 0; r < outputs; ++r) {
      const uint16_t c = coef[static_cast<size_t>(r) * inputs + j];
      if (c != 0) {
        build_tables(c, &tables[r]);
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
      __m512i lo, hi;
      split(_mm512_loadu_si512(from), _mm512_loadu_si512(from + kHalf), order, &lo, &hi);
      uint8_t* p = planes + 2 * kStep * s;
      _mm512_storeu_si512(p, _mm512_and_si512(lo, mask));
      _mm512_storeu_si512(p + kHalf, _mm512_and_si512(_mm512_srli_epi16(lo, 4), mask));
      _mm512_storeu_si512(p + 2 * kHalf, _mm512_and_si512(hi, mask));
      _mm512_storeu_si512(p + 3 * kHalf, _mm512_and_si512(_mm512_srli_epi16(hi, 4), mask));
    }
    for (int r = 0; r < outputs; ++r) {
      if (coef[static_cast<size_t>(r) * inputs + j] == 0) continue;
      Tables t;
      load_tables(tables[r], &t);
      for (size_t s = 0; s < steps; ++s) {
        uint8_t* d = acc(r, s);
        const uint8_t* p = planes + 2 * kStep * s;
        const __m512i n0 = _mm512_loadu_si512(p), n1 = _mm512_loadu_si512(p + kHalf),
                      n2 = _mm512_loadu_si512(p + 2 * kHalf),
                      n3 = _mm512_loadu_si512(p + 3 * kHalf);
        _mm512_storeu_si512(
            d,
            _mm512_xor_si512(_mm512_loadu_si512(d),
                             _mm512_xor_si512(_mm512_xor_si512(_mm512_shuffle_epi8(t.lo[0], n0),
                                                               _mm512_shuffle_epi8(t.lo[1], n1)),
                                              _mm512_xor_si512(_mm512_shuffle_epi8(t.lo[2], n2),
                                                               _mm512_shuffle_epi8(t.lo[3], n3)))));
        _mm512_storeu_si512(
            d + kHalf,
            _mm512_xor_si512(_mm512_loadu_si512(d + kHalf),
                             _mm512_xor_si512(_mm512_xor_si512(_mm512_shuffle_epi8(t.hi[0], n0),
                                                               _mm512_shuffle_epi8(t.hi[1], n1)),
                                              _mm512_xor_si512(_mm512_shuffle_epi8(t.hi[2], n2),
                                                               _mm512_shuffle_epi8(t.hi[3], n3)))));
      }
    }
  }
  for (int r = 0; r < outputs; ++r) {
    for (size_t s = 0; s < steps; ++s) {
      uint8_t* d = acc(r, s);
      __m512i a, b;
      join(_mm512_loadu_si512(d), _mm512_loadu_si512(d + kHalf), &a, &b);
      _mm512_storeu_si512(d, a);
      _mm512_storeu_si512(d + kHalf, b);
    }
    if (rest != 0) std::memcpy(dst[r] + kStep * full, acc(r, full), rest);
  }
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    _mm512_storeu_si512(dst + i,
                        _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_loadu_si512(src + i)));
  }
  if (i < bytes) {
    const __mmask64 m = (__mmask64{1} << (bytes - i)) - 1;
    _mm512_mask_storeu_epi8(
        dst + i, m,
        _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, dst + i), _mm512_maskz_loadu_epi8(m, src + i)));
  }
}

const Gf16Kernels kAvx512 = {"avx512", Gf16Path::kAvx512, mul_add, dot, xor_into};

// ---------------------------------------------------------------------------
// With GFNI the 8x8 bit matrices of the multiply are applied directly: a
// product by c maps the low and high input bytes to the low and high output
// bytes through four GF(2)-linear maps, one affine instruction each.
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
      14, 12, 10, 8, 6, 4, 2, 0, 30, 28, 26, 24, 22, 20, 18, 16,
      15, 13, 11, 9, 7, 5, 3, 1, 31, 29, 27, 25, 23, 21, 19, 17};
  const __m256i rows =
      _mm256_permutexvar_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kGather)), basis);
  return _mm256_gf2p8affine_epi64_epi8(_mm256_set1_epi64x(0x0102040810204080LL), rows, 0);
}

// Splitting and joining use the in-lane shuffles of the path above: two
// one-uop shuffles and an unpack beat the two-source byte permute here.
struct GfniIndex {
  __m512i order;
};

NORREL_GFNI inline GfniIndex gfni_index() { return {split_order()}; }

NORREL_GFNI inline void gfni_split(const GfniIndex& ix, __m512i a, __m512i b, __m512i* lo,
                                   __m512i* hi) {
  split(a, b, ix.order, lo, hi);
}

NORREL_GFNI inline void gfni_join(__m512i lo, __m512i hi, __m512i* a, __m512i* b) {
  join(lo, hi, a, b);
}

// The matrices are linear in c as well: M(c) = M(low byte) ^ M(high byte << 8).
// Both halves tabulated once (16 KiB) make a coefficient two loads and a XOR.
struct GfniByteMatrices {
  alignas(64) uint64_t m[2][256][4];
};

NORREL_GFNI const GfniByteMatrices& gfni_byte_matrices() {
  static const GfniByteMatrices* const table = [] {
    auto* t = new GfniByteMatrices;  // lives as long as the process
    const GfTables& g = gf_tables();
    for (int h = 0; h < 2; ++h) {
      for (int v = 0; v < 256; ++v) {
        const uint16_t c = static_cast<uint16_t>(v << (8 * h));
        if (c == 0) {
          std::memset(t->m[h][v], 0, sizeof(t->m[h][v]));
        } else {
          _mm256_store_si256(reinterpret_cast<__m256i*>(t->m[h][v]), gfni_matrices(g, c));
        }
      }
    }
    return t;
  }();
  return *table;
}

NORREL_GFNI inline __m256i gfni_matrices_of(const GfniByteMatrices& t, uint16_t c) {
  return _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.m[0][c & 0xFF])),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(t.m[1][c >> 8])));
}

struct GfniMatrices {
  __m512i ll, hl, lh, hh;
};

NORREL_GFNI inline GfniMatrices gfni_broadcast(const uint64_t* m) {
  return {_mm512_set1_epi64(static_cast<long long>(m[0])),
          _mm512_set1_epi64(static_cast<long long>(m[1])),
          _mm512_set1_epi64(static_cast<long long>(m[2])),
          _mm512_set1_epi64(static_cast<long long>(m[3]))};
}

NORREL_GFNI inline void gfni_product(const GfniMatrices& m, const GfniIndex& ix, __m512i a,
                                     __m512i b, __m512i* pa, __m512i* pb) {
  __m512i l, h;
  gfni_split(ix, a, b, &l, &h);
  const __m512i ol = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(l, m.ll, 0),
                                      _mm512_gf2p8affine_epi64_epi8(h, m.hl, 0));
  const __m512i oh = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(l, m.lh, 0),
                                      _mm512_gf2p8affine_epi64_epi8(h, m.hh, 0));
  gfni_join(ol, oh, pa, pb);
}

NORREL_GFNI void gfni_mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0 || bytes < 2) return;
  alignas(32) uint64_t mq[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(mq), gfni_matrices_of(gfni_byte_matrices(), c));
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
    gfni_product(m, ix, _mm512_maskz_loadu_epi8(ma, src + i),
                 _mm512_maskz_loadu_epi8(mb, src + i + 64), &pa, &pb);
    _mm512_mask_storeu_epi8(dst + i, ma,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, dst + i), pa));
    if (mb != 0) {
      _mm512_mask_storeu_epi8(dst + i + 64, mb,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, dst + i + 64), pb));
    }
  }
}

// R outputs by N steps: every input is folded into accumulators held in
// registers (its planes loaded once for all R outputs), then they are added
// into dst (the last step may be partial).
// kDirect: no planes; each input is loaded and split here (worth it when
// one block covers every output, so that nothing would reuse the planes).
template <int R, int N, bool kDirect>
NORREL_GFNI inline void gfni_block(uint8_t* const* dst, size_t at, const uint16_t* coef,
                                   const uint64_t* mats, const uint8_t* const* src, int inputs,
                                   const uint8_t* planes, size_t stride, bool partial_last,
                                   __mmask64 ma, __mmask64 mb, const GfniIndex& ix) {
  __m512i lo[R][N], hi[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) lo[r][t] = hi[r][t] = _mm512_setzero_si512();
  for (int j = 0; j < inputs; ++j) {
    if (src[j] == nullptr) continue;
    __m512i l[N], h[N];
    if constexpr (kDirect) {
      const uint8_t* p = src[j] + at;
      for (int t = 0; t < N; ++t) {
        if (t == N - 1 && partial_last) {
          gfni_split(ix, _mm512_maskz_loadu_epi8(ma, p + 128 * static_cast<size_t>(t)),
                     _mm512_maskz_loadu_epi8(mb, p + 128 * static_cast<size_t>(t) + 64), &l[t],
                     &h[t]);
        } else {
          gfni_split(ix, _mm512_loadu_si512(p + 128 * static_cast<size_t>(t)),
                     _mm512_loadu_si512(p + 128 * static_cast<size_t>(t) + 64), &l[t], &h[t]);
        }
      }
    } else {
      const uint8_t* p = planes + static_cast<size_t>(j) * stride;
      for (int t = 0; t < N; ++t) {
        l[t] = _mm512_load_si512(p + 128 * static_cast<size_t>(t));
        h[t] = _mm512_load_si512(p + 128 * static_cast<size_t>(t) + 64);
      }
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
      __m512i pa, pb;
      gfni_join(lo[r][t], hi[r][t], &pa, &pb);
      uint8_t* q = dst[r] + at + 128 * static_cast<size_t>(t);
      if (t == N - 1 && partial_last) {
        _mm512_mask_storeu_epi8(q, ma, _mm512_xor_si512(_mm512_maskz_loadu_epi8(ma, q), pa));
        if (mb != 0)
          _mm512_mask_storeu_epi8(q + 64, mb,
                                  _mm512_xor_si512(_mm512_maskz_loadu_epi8(mb, q + 64), pb));
      } else {
        _mm512_storeu_si512(q, _mm512_xor_si512(_mm512_loadu_si512(q), pa));
        _mm512_storeu_si512(q + 64, _mm512_xor_si512(_mm512_loadu_si512(q + 64), pb));
      }
    }
  }
}

template <int N, bool kDirect>
NORREL_GFNI inline void gfni_block_rows(int rows, uint8_t* const* dst, size_t at,
                                        const uint16_t* coef, const uint64_t* mats,
                                        const uint8_t* const* src, int inputs,
                                        const uint8_t* planes, size_t stride, bool partial_last,
                                        __mmask64 ma, __mmask64 mb, const GfniIndex& ix) {
  switch (rows) {
    case 4:
      gfni_block<4, N, kDirect>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma,
                                mb, ix);
      break;
    case 3:
      gfni_block<3, N, kDirect>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma,
                                mb, ix);
      break;
    case 2:
      gfni_block<2, N, kDirect>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma,
                                mb, ix);
      break;
    default:
      gfni_block<1, N, kDirect>(dst, at, coef, mats, src, inputs, planes, stride, partial_last, ma,
                                mb, ix);
      break;
  }
}

// Two steps of every input's planes (64 inputs: 16 KiB) stay in L1 while
// the outputs pass over them kGfniRows at a time.
constexpr size_t kGfniSteps = 2;
constexpr int kGfniRows = 4;

template <bool kDirect>
NORREL_GFNI void gfni_run(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
                          const uint16_t* coef, const uint64_t* mats, const uint8_t* planes,
                          size_t stride, size_t steps, bool has_rest, __mmask64 ma, __mmask64 mb,
                          const GfniIndex& ix) {
  for (size_t s0 = 0; s0 < steps; s0 += kGfniSteps) {
    const size_t n = std::min(kGfniSteps, steps - s0);
    const bool partial = has_rest && s0 + n == steps;
    const uint8_t* p = planes + 128 * s0;
    for (int r0 = 0; r0 < outputs; r0 += kGfniRows) {
      const int rows = std::min(kGfniRows, outputs - r0);
      const uint16_t* cr = coef + static_cast<size_t>(r0) * inputs;
      const uint64_t* mr = mats + static_cast<size_t>(r0) * inputs * 4;
      if (n == 2) {
        gfni_block_rows<2, kDirect>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride,
                                    partial, ma, mb, ix);
      } else {
        gfni_block_rows<1, kDirect>(rows, dst + r0, 128 * s0, cr, mr, src, inputs, p, stride,
                                    partial, ma, mb, ix);
      }
    }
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

  // With one block of outputs every input is read once anyway: no planes.
  const bool direct = outputs <= kGfniRows;
  for (int j = 0; j < inputs && !direct; ++j) {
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
      __m512i l, h;
      gfni_split(ix, a, b, &l, &h);
      _mm512_store_si512(p + 128 * s, l);
      _mm512_store_si512(p + 128 * s + 64, h);
    }
  }
  const GfniByteMatrices& bm = gfni_byte_matrices();
  for (int r = 0; r < outputs; ++r) {
    const uint16_t* cr = coef + static_cast<size_t>(r) * inputs;
    uint64_t* mr = mats + static_cast<size_t>(r) * inputs * 4;
    for (int j = 0; j < inputs; ++j) {
      if (cr[j] != 0 && src[j] != nullptr) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(mr + 4 * static_cast<size_t>(j)),
                           gfni_matrices_of(bm, cr[j]));
      }
    }
  }

  if (direct) {
    gfni_run<true>(dst, outputs, src, inputs, coef, mats, planes, stride, steps, rest != 0, ma, mb,
                   ix);
  } else {
    gfni_run<false>(dst, outputs, src, inputs, coef, mats, planes, stride, steps, rest != 0, ma, mb,
                    ix);
  }
}

const Gf16Kernels kAvx512Gfni = {"avx512-gfni", Gf16Path::kAvx512Gfni, gfni_mul_add, gfni_dot,
                                 xor_into};

}  // namespace

const Gf16Kernels* gf16_avx512_kernels() { return &kAvx512; }
const Gf16Kernels* gf16_avx512_gfni_kernels() { return &kAvx512Gfni; }

}  // namespace norrel::detail
