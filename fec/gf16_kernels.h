// Region kernels over GF(2^16): dst ^= c·src on byte buffers holding
// little-endian 16-bit symbols (byte 2j low half, 2j+1 high half), and a
// multi-output form that rebuilds several packets from several inputs reading
// each input once. One table-driven scalar reference; SSSE3, AVX2 and AVX-512BW
// (with a GFNI variant) paths in files of their own, chosen once with
// __builtin_cpu_supports.
//
// Thread contract: every function may be called from any thread. The kernels
// allocate nothing per call (a few constant tables are built once, on first
// use); the caller supplies scratch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norrel {

// kAvx512Gfni adds AVX-512VBMI and GFNI (affine bit-matrix steps) to AVX-512BW.
enum class Gf16Path { kScalar, kSsse3, kAvx2, kAvx512, kAvx512Gfni };

// dot() works in steps of this many bytes (a shorter tail costs more).
inline constexpr size_t kGf16Granule = 128;

struct Gf16Kernels {
  const char* name;  // "scalar" | "ssse3" | "avx2" | "avx512" | "avx512-gfni"
  Gf16Path path;
  // dst ^= c·src over bytes/2 symbols; bytes even, any alignment, c may be 0.
  // dst and src do not overlap (or are the same buffer).
  void (*mul_add)(uint8_t* dst, const uint8_t* src, uint16_t c, size_t bytes);
  // dst[r] ^= sum over j of coef[r·inputs + j]·src[j], for r < outputs: every
  // src read once for all outputs. src[j] == nullptr counts as zeros. bytes is
  // even; whole multiples of kGf16Granule are the fast case. scratch holds
  // gf16_dot_scratch_size(outputs, inputs, bytes) bytes, 64-byte aligned. No
  // dst may overlap a src or another dst (srcs may overlap each other).
  void (*dot)(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
              const uint16_t* coef, size_t bytes, void* scratch);
  // dst ^= src (the XOR ceiling of the benchmarks).
  void (*xor_into)(uint8_t* dst, const uint8_t* src, size_t bytes);
};

size_t gf16_dot_scratch_size(int outputs, int inputs, size_t bytes);

// The path chosen for this CPU (once, on first use).
const Gf16Kernels& gf16_kernels();
// A given path, or nullptr when this CPU (or this build) lacks it.
const Gf16Kernels* gf16_kernels_for(Gf16Path path);
const Gf16Kernels& gf16_scalar_kernels();

// Per-coefficient shuffle tables shared by the SIMD paths: for input nibble q
// (bits 4q..4q+3 of a symbol) and value v, lo[q][v] / hi[q][v] are the low and
// high bytes of c·(v << 4q). 128 bytes.
struct alignas(64) Gf16NibbleTables {
  uint8_t lo[4][16];
  uint8_t hi[4][16];
};
void gf16_nibble_tables(uint16_t c, Gf16NibbleTables* t);

}  // namespace norrel
