// Private to the kernel files: the per-ISA tables of entry points.
#pragma once

#include "fec/gf16_kernels.h"

namespace norrel::detail {

// Nibble tables of v << 4q at [16q + v], built once: the tables of any c are
// the XOR of four of them.
const Gf16NibbleTables* gf16_nibble_basis();

const Gf16Kernels* gf16_ssse3_kernels();
const Gf16Kernels* gf16_avx2_kernels();
const Gf16Kernels* gf16_avx512_kernels();
// Needs AVX-512VBMI and GFNI besides.
const Gf16Kernels* gf16_avx512_gfni_kernels();

}  // namespace norrel::detail
