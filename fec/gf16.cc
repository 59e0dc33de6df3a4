#include "fec/gf16.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "fec/fec_code.h"
#include "fec/gf16_kernels.h"

namespace norrel {

namespace {

alignas(64) GfTables g_tables;
std::atomic<bool> g_ready{false};
std::once_flag g_once;

void build_tables() {
  GfTables& t = g_tables;
  t.power[16] = 0;
  for (int i = 0; i < 16; ++i) {
    t.power[i] = static_cast<uint16_t>(1u << i);
    t.log[1u << i] = i;
    if (kGfPolynomial[i] == '1') t.power[16] ^= static_cast<uint16_t>(1u << i);
  }
  t.log[t.power[16]] = 16;
  for (int i = 17; i < GF_SIZE; ++i) {
    uint32_t prev = t.power[i - 1];
    uint16_t v = static_cast<uint16_t>(prev << 1);
    if (prev >= 0x8000) v ^= t.power[16];
    t.power[i] = v;
    t.log[v] = i;
  }
  t.log[0] = GF_SIZE;
  for (int i = GF_SIZE; i < 2 * GF_SIZE; ++i) t.power[i] = t.power[i - GF_SIZE];
  t.inverse[0] = 0;
  t.inverse[1] = 1;
  for (int x = 2; x <= GF_SIZE; ++x) t.inverse[x] = t.power[GF_SIZE - t.log[x]];
}

inline const GfTables& tables() {
  if (!g_ready.load(std::memory_order_acquire)) gf_setup();
  return g_tables;
}

}  // namespace

void gf_setup() {
  std::call_once(g_once, [] {
    build_tables();
    g_ready.store(true, std::memory_order_release);
  });
}

bool gf_is_setup() { return g_ready.load(std::memory_order_acquire); }

const GfTables& gf_tables() { return tables(); }

uint16_t gf_multiply(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const GfTables& t = tables();
  return t.power[t.log[a] + t.log[b]];
}

uint32_t gf_reduce_exponent(uint64_t x) {
  while (x >= static_cast<uint64_t>(GF_SIZE)) {
    x -= GF_SIZE;
    x = (x >> 16) + (x & 65535);
  }
  return static_cast<uint32_t>(x);
}

void gf_accumulate_product(uint16_t* dst, const uint16_t* src, uint16_t c, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    gf16_kernels().mul_add(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src),
                           c, count * 2);
  } else {
    gf_accumulate_product_table(dst, src, c, count);
  }
}

void gf_accumulate_product_table(uint16_t* dst, const uint16_t* src, uint16_t c, size_t count) {
  if (c == 0) return;
  const GfTables& t = tables();
  const uint16_t* power = t.power;
  const int32_t* log = t.log;
  const int32_t lc = log[c];
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (size_t j = i; j < i + 16; ++j) {
      uint16_t s = src[j];
      if (s != 0) dst[j] ^= power[lc + log[s]];
    }
  }
  for (; i < count; ++i) {
    uint16_t s = src[i];
    if (s != 0) dst[i] ^= power[lc + log[s]];
  }
}

void gf_matrix_product(const uint16_t* a, const uint16_t* b, uint16_t* out, int rows, int inner,
                       int cols) {
  const GfTables& t = tables();
  const size_t nc = static_cast<size_t>(cols), ni = static_cast<size_t>(inner);
  for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
    const uint16_t* pa = a + r * ni;
    uint16_t* po = out + r * nc;
    if (nc >= 32) {
      // Long rows: the output row as a sum of rows of b, by the region kernel.
      std::memset(po, 0, nc * sizeof(uint16_t));
      for (size_t i = 0; i < ni; ++i) {
        if (pa[i] != 0) gf_accumulate_product(po, b + i * nc, pa[i], nc);
      }
      continue;
    }
    for (size_t c = 0; c < nc; ++c) {
      uint16_t acc = 0;
      for (size_t i = 0; i < ni; ++i) {
        const uint16_t x = pa[i];
        const uint16_t y = b[i * nc + c];
        if (x != 0 && y != 0) acc ^= t.power[t.log[x] + t.log[y]];
      }
      po[c] = acc;
    }
  }
}

// Column r of the inverse holds the coefficients of prod over i != r of
// (x + x_i), divided by its value at x_r. The full product P(x) is built one
// factor at a time for any points (a recurrence that only seeds c[k-1] = x_0
// and never forms the constant term would be right only for x_0 = 0, which
// the generator's first point happens to be).
void gf_invert_vandermonde(uint16_t* m, int k) {
  if (k == 1) return;
  const GfTables& t = tables();
  auto mul = [&t](uint16_t a, uint16_t b) -> uint16_t {
    return (a == 0 || b == 0) ? 0 : t.power[t.log[a] + t.log[b]];
  };
  const size_t kk = static_cast<size_t>(k);
  uint16_t* c = static_cast<uint16_t*>(fec_alloc(kk * sizeof(uint16_t), " ## __LINE__ ## "));
  uint16_t* b = static_cast<uint16_t*>(fec_alloc(kk * sizeof(uint16_t), " ## __LINE__ ## "));
  uint16_t* x = static_cast<uint16_t*>(fec_alloc(kk * sizeof(uint16_t), " ## __LINE__ ## "));
  for (size_t i = 0; i < kk; ++i) x[i] = m[i * kk + 1];

  // c[j] is the coefficient of x^j, the leading 1 of x^k implicit. A partial
  // product of degree d keeps its coefficients in c[k-d .. k-1], so that the
  // last factor leaves them in place.
  std::memset(c, 0, kk * sizeof(uint16_t));
  c[kk - 1] = x[0];
  for (size_t i = 1; i < kk; ++i) {
    // Times (x + x_i): in this frame each slot adds x_i times the slot above
    // it (not yet updated, lowest first), down to the new constant term in
    // c[k-1-i]; the implicit leading 1 feeds c[k-1].
    const uint16_t xi = x[i];
    for (size_t j = kk - 1 - i; j < kk - 1; ++j) c[j] ^= mul(xi, c[j + 1]);
    c[kk - 1] ^= xi;
  }

  // Divide P by (x + x_r) and evaluate the quotient at x_r in the same pass.
  for (size_t r = 0; r < kk; ++r) {
    const uint16_t xr = x[r];
    uint16_t tt = 1;
    b[kk - 1] = 1;
    for (size_t j = kk - 1; j >= 1; --j) {
      b[j - 1] = static_cast<uint16_t>(c[j] ^ mul(xr, b[j]));
      tt = static_cast<uint16_t>(mul(xr, tt) ^ b[j - 1]);
    }
    const uint16_t inv = t.inverse[tt];
    for (size_t j = 0; j < kk; ++j) m[j * kk + r] = mul(inv, b[j]);
  }
  fec_release(x);
  fec_release(b);
  fec_release(c);
}

namespace {

int invert_matrix(uint16_t* m, int k, bool report, bool table_only) {
  const GfTables& t = tables();
  const size_t kk = static_cast<size_t>(k);
  int32_t* indxc = static_cast<int32_t*>(fec_alloc(kk * sizeof(int32_t), "indxc"));
  int32_t* indxr = static_cast<int32_t*>(fec_alloc(kk * sizeof(int32_t), "indxr"));
  int32_t* ipiv = static_cast<int32_t*>(fec_alloc(kk * sizeof(int32_t), "ipiv"));
  uint16_t* id_row = static_cast<uint16_t*>(fec_alloc(kk * sizeof(uint16_t), " ## __LINE__ ## "));
  std::memset(ipiv, 0, kk * sizeof(int32_t));
  std::memset(id_row, 0, kk * sizeof(uint16_t));
  // Row elimination through the multi-output kernel (little-endian rows).
  const Gf16Kernels& kernels =
      std::endian::native == std::endian::little ? gf16_kernels() : gf16_scalar_kernels();
  uint8_t** targets = static_cast<uint8_t**>(fec_alloc(kk * sizeof(uint8_t*), " ## __LINE__ ## "));
  uint16_t* factors = static_cast<uint16_t*>(fec_alloc(kk * sizeof(uint16_t), " ## __LINE__ ## "));
  uint8_t* scratch_raw = static_cast<uint8_t*>(
      fec_alloc(gf16_dot_scratch_size(k, 1, kk * 2) + 64, " ## __LINE__ ## "));
  void* scratch = scratch_raw + (64 - reinterpret_cast<uintptr_t>(scratch_raw) % 64) % 64;
  int result = 0;
  const char* failure = nullptr;

  for (size_t col = 0; col < kk; ++col) {
    int irow = -1, icol = -1;
    if (ipiv[col] != 1 && m[col * kk + col] != 0) {
      irow = static_cast<int>(col);
      icol = static_cast<int>(col);
    } else {
      for (size_t row = 0; row < kk && irow < 0 && failure == nullptr; ++row) {
        if (ipiv[row] == 1) continue;
        for (size_t ix = 0; ix < kk; ++ix) {
          if (ipiv[ix] == 0) {
            if (m[row * kk + ix] != 0) {
              irow = static_cast<int>(row);
              icol = static_cast<int>(ix);
              break;
            }
          } else if (ipiv[ix] > 1) {
            failure = "singular matrix\n";
            break;
          }
        }
      }
      if (failure == nullptr && icol < 0) failure = "XXX pivot not found!\n";
    }
    if (failure != nullptr) break;
    ipiv[icol] += 1;
    if (irow != icol) {
      uint16_t* ra = m + static_cast<size_t>(irow) * kk;
      uint16_t* rb = m + static_cast<size_t>(icol) * kk;
      for (size_t ix = 0; ix < kk; ++ix) std::swap(ra[ix], rb[ix]);
    }
    indxr[col] = irow;
    indxc[col] = icol;
    const size_t p = static_cast<size_t>(icol);
    uint16_t* pivot_row = m + p * kk;
    uint16_t c = pivot_row[p];
    if (c == 0) {
      failure = "singular matrix 2\n";
      break;
    }
    if (c != 1) {
      const uint16_t v = t.inverse[c];
      pivot_row[p] = 1;
      const int32_t lv = t.log[v];
      for (size_t ix = 0; ix < kk; ++ix) {
        uint16_t s = pivot_row[ix];
        pivot_row[ix] = s == 0 ? 0 : t.power[lv + t.log[s]];
      }
    }
    id_row[p] = 1;
    if (std::memcmp(pivot_row, id_row, kk * sizeof(uint16_t)) != 0) {
      if (kk >= 8 && !table_only) {
        // Every other row at once: one source row, many destinations.
        size_t n = 0;
        for (size_t ix = 0; ix < kk; ++ix) {
          if (ix == p) continue;
          uint16_t* row = m + ix * kk;
          const uint16_t d = row[p];
          row[p] = 0;
          if (d != 0) {
            targets[n] = reinterpret_cast<uint8_t*>(row);
            factors[n++] = d;
          }
        }
        const uint8_t* from = reinterpret_cast<const uint8_t*>(pivot_row);
        if (n > 0) kernels.dot(targets, static_cast<int>(n), &from, 1, factors, kk * 2, scratch);
      } else {
        for (size_t ix = 0; ix < kk; ++ix) {
          if (ix == p) continue;
          uint16_t* row = m + ix * kk;
          const uint16_t d = row[p];
          row[p] = 0;
          if (d == 0) continue;
          const int32_t ld = t.log[d];
          for (size_t ix2 = 0; ix2 < kk; ++ix2) {
            const uint16_t s = pivot_row[ix2];
            if (s != 0) row[ix2] ^= t.power[ld + t.log[s]];
          }
        }
      }
    }
    id_row[p] = 0;
  }

  if (failure == nullptr) {
    for (size_t s = kk; s-- > 0;) {
      const int r = indxr[s];
      const int c = indxc[s];
      if (r < 0 || r >= k) {
        if (report) (void)std::fprintf(stderr, "AARGH, indxr[col] %d\n", r);
      } else if (c < 0 || c >= k) {
        if (report) (void)std::fprintf(stderr, "AARGH, indxc[col] %d\n", c);
      } else if (r != c) {
        for (size_t row = 0; row < kk; ++row) {
          std::swap(m[row * kk + static_cast<size_t>(r)], m[row * kk + static_cast<size_t>(c)]);
        }
      }
    }
  } else {
    if (report) (void)std::fputs(failure, stderr);
    result = 1;
  }
  fec_release(scratch_raw);
  fec_release(factors);
  fec_release(targets);
  fec_release(id_row);
  fec_release(ipiv);
  fec_release(indxr);
  fec_release(indxc);
  return result;
}

}  // namespace

int gf_invert_matrix(uint16_t* m, int k) { return invert_matrix(m, k, true, false); }
int gf_invert_matrix_quiet(uint16_t* m, int k) { return invert_matrix(m, k, false, false); }
int gf_invert_matrix_table(uint16_t* m, int k) { return invert_matrix(m, k, true, true); }

}  // namespace norrel
