// Arithmetic in GF(2^16) with the field polynomial x^16 + x^12 + x^3 + x + 1
// (0x1100B) and primitive element 2, plus the small matrix algebra the erasure
// code needs. Elements are uint16_t; matrices are row-major arrays of elements.
//
// Thread contract: the tables are built once per process (gf_setup, guarded by
// std::call_once) and are read-only afterwards, so every function here may be
// called from any thread. Matrices passed in belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norrel {

inline constexpr int GF_BITS = 16;
inline constexpr int GF_SIZE = 65535;  // nonzero elements, and the order of alpha
// Coefficients of the field polynomial, x^0 first, x^16 last.
inline constexpr char kGfPolynomial[] = "11010000000010001";

// The three tables (655,356 bytes together).
struct GfTables {
  uint16_t
      power[2 * GF_SIZE];    // entry i = alpha^(i mod 65535); doubled so products need no reduction
  int32_t log[GF_SIZE + 1];  // log[alpha^i] = i; log[0] = 65535
  uint16_t inverse[GF_SIZE + 1];  // inverse[0] = 0
};
static_assert(sizeof(GfTables) == 655356);

// Builds the tables once; later calls (from any thread) return at once.
void gf_setup();
// True once the tables are complete.
bool gf_is_setup();
// The tables, built first if need be.
const GfTables& gf_tables();

// a·b; 0 when either factor is 0 (no table lookup then).
uint16_t gf_multiply(uint16_t a, uint16_t b);

// x mod 65535 by folding.
uint32_t gf_reduce_exponent(uint64_t x);

// dst[i] ^= c·src[i] for i < count. Symbols are host-order uint16_t (which is
// the little-endian packet layout on the hosts we build for). Uses the fastest
// region kernel of the CPU; c == 0 leaves dst unchanged. dst and src must not
// overlap unless they are the same array.
void gf_accumulate_product(uint16_t* dst, const uint16_t* src, uint16_t c, size_t count);

// The log/power table method, one lookup pair per nonzero symbol, 16 symbols
// per pass. The reference the fast kernels are checked against.
void gf_accumulate_product_table(uint16_t* dst, const uint16_t* src, uint16_t c, size_t count);

// out (rows x cols) = a (rows x inner) · b (inner x cols). out must not alias a or b.
void gf_matrix_product(const uint16_t* a, const uint16_t* b, uint16_t* out, int rows, int inner,
                       int cols);

// Inverts in place a k x k matrix whose row i is (1, x_i, x_i^2, ...), the
// point x_i read from column 1. Uses the general product of (x + x_i) over all
// points, so any set of distinct points works (the generator's first point is 0).
// Distinct points are the caller's promise; O(k^2).
void gf_invert_vandermonde(uint16_t* m, int k);

// Gauss-Jordan inversion with full pivoting, in place. 0 on success, 1 on
// failure ("singular matrix\n", "XXX pivot not found!\n" or
// "singular matrix 2\n" on standard error; m is then left half-inverted).
int gf_invert_matrix(uint16_t* m, int k);
// The same without the standard error texts (for callers that report on their own).
int gf_invert_matrix_quiet(uint16_t* m, int k);
// The same with every row operation done by the log/power table method: the
// plain form, for tests and benchmarks. Same results and texts.
int gf_invert_matrix_table(uint16_t* m, int k);

}  // namespace norrel
