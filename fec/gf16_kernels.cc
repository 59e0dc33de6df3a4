#include "fec/gf16_kernels.h"

#include <algorithm>
#include <cstring>

#include "fec/gf16.h"
#include "fec/gf16_kernels_impl.h"

namespace norrel {

namespace {

// The reference: one log/power lookup pair per nonzero symbol, symbols read
// as little-endian byte pairs whatever the host order.
void scalar_mul_add(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes) {
  if (c == 0) return;
  const GfTables& t = gf_tables();
  const int32_t lc = t.log[c];
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const uint16_t s = static_cast<uint16_t>(src[i] | (src[i + 1] << 8));
    if (s == 0) continue;
    const uint16_t p = t.power[lc + t.log[s]];
    dst[i] ^= static_cast<uint8_t>(p);
    dst[i + 1] ^= static_cast<uint8_t>(p >> 8);
  }
}

void scalar_dot(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
                const uint16_t* coef, size_t bytes, void* /*scratch*/) {
  for (int j = 0; j < inputs; ++j) {
    if (src[j] == nullptr) continue;
    for (int r = 0; r < outputs; ++r) {
      scalar_mul_add(dst[r], src[j], coef[static_cast<size_t>(r) * inputs + j], bytes);
    }
  }
}

void scalar_xor(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) dst[i] ^= src[i];
}

const Gf16Kernels kScalar = {"scalar", Gf16Path::kScalar, scalar_mul_add, scalar_dot, scalar_xor};

bool have_avx512() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
bool have_gfni() { return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni"); }

const Gf16Kernels* choose() {
  __builtin_cpu_init();
  if (have_avx512()) {
    return have_gfni() ? detail::gf16_avx512_gfni_kernels() : detail::gf16_avx512_kernels();
  }
  if (__builtin_cpu_supports("avx2")) return detail::gf16_avx2_kernels();
  if (__builtin_cpu_supports("ssse3")) return detail::gf16_ssse3_kernels();
  return &kScalar;
}

}  // namespace

size_t gf16_dot_scratch_size(int outputs, int inputs, size_t bytes) {
  const size_t out = static_cast<size_t>(outputs), in = static_cast<size_t>(inputs);
  const size_t steps = (bytes + kGf16Granule - 1) / kGf16Granule;
  // Shuffle paths: four nibble planes of half an input, then per output a
  // table set and the accumulator of a partial last step.
  const size_t nibble = 2 * steps * kGf16Granule + out * (sizeof(Gf16NibbleTables) + kGf16Granule);
  // Affine path: the split planes of every input, four matrices per coefficient.
  const size_t affine = in * steps * kGf16Granule + out * in * 32;
  return std::max(nibble, affine) + 64;
}

const Gf16Kernels& gf16_kernels() {
  static const Gf16Kernels* const chosen = choose();
  return *chosen;
}

const Gf16Kernels& gf16_scalar_kernels() { return kScalar; }

const Gf16Kernels* gf16_kernels_for(Gf16Path path) {
  __builtin_cpu_init();
  switch (path) {
    case Gf16Path::kScalar:
      return &kScalar;
    case Gf16Path::kSsse3:
      return __builtin_cpu_supports("ssse3") ? detail::gf16_ssse3_kernels() : nullptr;
    case Gf16Path::kAvx2:
      return __builtin_cpu_supports("avx2") ? detail::gf16_avx2_kernels() : nullptr;
    case Gf16Path::kAvx512:
      return have_avx512() ? detail::gf16_avx512_kernels() : nullptr;
    case Gf16Path::kAvx512Gfni:
      return have_avx512() && have_gfni() ? detail::gf16_avx512_gfni_kernels() : nullptr;
  }
  return nullptr;
}

namespace {

// The tables of c the slow way: c·x^j for j = 0..15 are consecutive powers,
// alpha^(log c + j), and entry v of nibble q is the XOR of those picked by v.
void build_nibble_tables(uint16_t c, Gf16NibbleTables* t) {
  if (c == 0) {
    std::memset(t, 0, sizeof(*t));
    return;
  }
  const GfTables& g = gf_tables();
  const uint16_t* basis = g.power + g.log[c];
  for (int q = 0; q < 4; ++q) {
    uint16_t v[16];
    v[0] = 0;
    for (int i = 1; i < 16; ++i) v[i] = v[i & (i - 1)] ^ basis[4 * q + __builtin_ctz(i)];
    for (int i = 0; i < 16; ++i) {
      t->lo[q][i] = static_cast<uint8_t>(v[i]);
      t->hi[q][i] = static_cast<uint8_t>(v[i] >> 8);
    }
  }
}

}  // namespace

const Gf16NibbleTables* detail::gf16_nibble_basis() {
  static const Gf16NibbleTables* const basis = [] {
    auto* b = new Gf16NibbleTables[64];  // lives as long as the process
    for (int q = 0; q < 4; ++q)
      for (int v = 0; v < 16; ++v)
        build_nibble_tables(static_cast<uint16_t>(v << (4 * q)), &b[16 * q + v]);
    return b;
  }();
  return basis;
}

void gf16_nibble_tables(uint16_t c, Gf16NibbleTables* t) {
  // The tables are linear in c: the XOR of those of its four nibbles.
  const Gf16NibbleTables* b = detail::gf16_nibble_basis();
  uint64_t acc[16] = {};
  for (int q = 0; q < 4; ++q) {
    uint64_t part[16];
    std::memcpy(part, &b[16 * q + ((c >> (4 * q)) & 15)], sizeof(part));
    for (int i = 0; i < 16; ++i) acc[i] ^= part[i];
  }
  std::memcpy(t, acc, sizeof(acc));
}

}  // namespace norrel
