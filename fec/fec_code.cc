#include "fec/fec_code.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "fec/gf16.h"
#include "fec/gf16_kernels.h"
#include "platform/file_io.h"

namespace norrel {

// Packets are little-endian symbols and are handed to the kernels as uint16_t
// rows in memory; the hosts we build for are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr const char* kOtherLabel = " ## __LINE__ ## ";
// Stripe buffers of one block decode (inputs and outputs together) stay under this.
constexpr size_t kDecodeBudget = 8u << 20;

// The multi-output kernel keeps split copies of its inputs; this many bytes
// of them per stripe.
constexpr size_t kStripeInputBytes = size_t{512} * 1024;

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

// Reads of one file closer than this are merged into one read.
constexpr size_t kMergeGap = size_t{16} * 1024;

// Per-thread buffers of the block decoder, kept between blocks (a repair
// decodes block after block) and released when the thread ends. 64-byte aligned.
class Workspace {
 public:
  ~Workspace() { fec_release(raw_); }
  uint8_t* get(size_t bytes) {
    if (bytes > size_) {
      fec_release(raw_);
      raw_ = static_cast<uint8_t*>(fec_alloc(bytes + 64, "bufSrc"));  // holds the sums among others
      size_ = bytes;
    }
    return raw_ + (64 - reinterpret_cast<uintptr_t>(raw_) % 64) % 64;
  }

 private:
  uint8_t* raw_ = nullptr;
  size_t size_ = 0;
};

uint8_t* thread_workspace(size_t bytes) {
  thread_local Workspace space;
  return space.get(bytes);
}

// The multi-output kernel's scratch grows with outputs x inputs; large
// blocks are fed to it in tiles of at most this many.
constexpr int kTileOutputs = 64;
constexpr int kTileInputs = 256;

size_t tiled_scratch_size(int outputs, int inputs, size_t bytes) {
  return gf16_dot_scratch_size(std::min(outputs, kTileOutputs), std::min(inputs, kTileInputs),
                               bytes);
}

// dst[r] ^= sum of coef[r·inputs + j]·src[j], tile by tile.
void dot_tiled(uint8_t* const* dst, int outputs, const uint8_t* const* src, int inputs,
               const uint16_t* coef, size_t bytes, void* scratch) {
  const Gf16Kernels& kern = gf16_kernels();
  if (outputs <= kTileOutputs && inputs <= kTileInputs) {
    kern.dot(dst, outputs, src, inputs, coef, bytes, scratch);
    return;
  }
  std::vector<uint16_t> tile(static_cast<size_t>(kTileOutputs) * kTileInputs);
  for (int r0 = 0; r0 < outputs; r0 += kTileOutputs) {
    const int ro = std::min(kTileOutputs, outputs - r0);
    for (int j0 = 0; j0 < inputs; j0 += kTileInputs) {
      const int jo = std::min(kTileInputs, inputs - j0);
      for (int r = 0; r < ro; ++r) {
        std::memcpy(tile.data() + static_cast<size_t>(r) * jo,
                    coef + static_cast<size_t>(r0 + r) * inputs + j0,
                    static_cast<size_t>(jo) * sizeof(uint16_t));
      }
      kern.dot(dst + r0, ro, src + j0, jo, tile.data(), bytes, scratch);
    }
  }
}

// 64-byte aligned scratch for dot_tiled.
class DotScratch {
 public:
  DotScratch(int outputs, int inputs, size_t bytes)
      : raw_(static_cast<uint8_t*>(
            fec_alloc(tiled_scratch_size(outputs, inputs, bytes) + 64, kOtherLabel))) {}
  ~DotScratch() { fec_release(raw_); }
  DotScratch(const DotScratch&) = delete;
  DotScratch& operator=(const DotScratch&) = delete;
  void* get() const { return raw_ + (64 - reinterpret_cast<uintptr_t>(raw_) % 64) % 64; }

 private:
  uint8_t* raw_;
};

// Checks the index list the way the full decoding matrix does; prints the
// same text for the first entry at or past n.
bool index_valid(const FecCode* code, const int32_t* index) {
  for (int i = 0; i < code->k; ++i) {
    if (index[i] >= code->n) {
      (void)std::fprintf(stderr, "decode: invalid index %d (max %d)\n", index[i], code->n - 1);
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t fec_check_word(const FecCode& code) {
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code.matrix));
  return static_cast<uint32_t>(code.k) ^ static_cast<uint32_t>(code.n) ^ address ^
         kFecCheckConstant;
}

void* fec_alloc(size_t size, const char* label) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    (void)std::fprintf(stderr, "-- malloc failure allocating %s\n", label);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the documented end of the process
  }
  return p;
}

void fec_release(void* p) { std::free(p); }

namespace {

// Packet p of a block is the value at the point X(p) of one polynomial of
// degree below k, X(0) = 0 and X(p) = alpha^(p-1): the sources stand at the
// first k points, the parity packets at the others (that is what G =
// V·Vtop^-1 says). So a generator row and each row of a decoding matrix are
// Lagrange coefficients, found without inverting anything; the arithmetic is
// exact, so they are the very elements the inversions give.

uint32_t mod_order(int64_t x) {
  const int64_t m = x % GF_SIZE;
  return static_cast<uint32_t>(m < 0 ? m + GF_SIZE : m);
}

uint16_t point_of(const GfTables& t, uint32_t p) { return p == 0 ? 0 : t.power[p - 1]; }

// q[x] = log of prod over s = 1..x of (1 + alpha^s), x < count (count <= 65535).
std::vector<uint32_t> one_plus_prefix(const GfTables& t, size_t count) {
  std::vector<uint32_t> q(count, 0);
  for (size_t x = 1; x < count; ++x) q[x] = mod_order(int64_t{q[x - 1]} + t.log[1 ^ t.power[x]]);
  return q;
}

// d[c] = log of prod over the other top points t of (X(c) + X(t)), c < k. With
// m = k - 1 and a = c - 1 the product splits into powers of alpha and two
// runs of (1 + alpha^s) factors, so this is O(k). q covers at least k - 1 entries.
void top_weight_logs(int k, const std::vector<uint32_t>& q, uint32_t* d) {
  const int64_t m = k - 1;
  d[0] = mod_order(m * (m - 1) / 2);
  for (int64_t a = 0; a + 1 < k; ++a) {
    d[a + 1] = mod_order(a + a * (m - 1) - a * (a + 1) / 2 + q[static_cast<size_t>(a)] +
                         q[static_cast<size_t>(m - 1 - a)]);
  }
}

}  // namespace

FecCode* fec_create_code(int k, int n) {
  gf_setup();
  if (k > 65536 || n > 65536 || k > n || k < 1) {
    (void)std::fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, GF_SIZE);
    log_write(kLogErr, "Invalid parameters k %d n %d GF_SIZE %d", k, n, GF_SIZE);
    return nullptr;
  }
  log_write(kLogDebug, "generate vdm matrix with k=%d, n=%d, GF_SIZE=%d", k, n, GF_SIZE);
  const GfTables& t = gf_tables();
  const size_t kk = static_cast<size_t>(k), nn = static_cast<size_t>(n);

  FecCode* code = static_cast<FecCode*>(fec_alloc(sizeof(FecCode), "new_code"));
  code->k = k;
  code->n = n;
  code->matrix = static_cast<uint16_t*>(fec_alloc(kk * nn * sizeof(uint16_t), kOtherLabel));
  code->check = fec_check_word(*code);
  std::memset(code->matrix, 0, kk * kk * sizeof(uint16_t));
  for (size_t i = 0; i < kk; ++i) code->matrix[i * kk + i] = 1;
  if (n == k) return code;

  // Row i: G[i][c] = A_i / ((X(i) + X(c)) · d_c) with A_i the product of
  // (X(i) + X(t)) over all top points; O(n·k) in all.
  const std::vector<uint32_t> q = one_plus_prefix(t, std::min<size_t>(nn, GF_SIZE));
  std::vector<uint32_t> d(kk);
  top_weight_logs(k, q, d.data());
  std::vector<uint32_t> u(kk);  // log d_c plus the alpha^(c-1) of X(i) + X(c)
  for (size_t c = 0; c < kk; ++c) u[c] = mod_order(int64_t{d[c]} + (c == 0 ? 0 : int64_t(c) - 1));
  const int64_t m = k - 1;
  for (size_t i = kk; i < nn; ++i) {
    const int64_t ii = static_cast<int64_t>(i);
    const uint32_t a = mod_order(ii - 1 + m * (m - 1) / 2 + int64_t{q[i - 1]} - q[i - kk]);
    uint16_t* row = code->matrix + i * kk;
    row[0] = t.power[mod_order(int64_t{a} - (ii - 1) - u[0])];
    for (size_t c = 1; c < kk; ++c) {
      // X(i) + X(c) = alpha^(c-1) · (1 + alpha^(i-c)); the doubled power table
      // takes exponents below 2·65535.
      const uint32_t one_plus = static_cast<uint32_t>(t.log[1 ^ t.power[i - c]]);
      uint32_t e = a + 2 * GF_SIZE - one_plus - u[c];
      if (e >= 2 * GF_SIZE) e -= GF_SIZE;
      row[c] = t.power[e];
    }
  }
  return code;
}

void fec_free(FecCode* code) {
  if (code == nullptr || code->check != fec_check_word(*code)) {
    (void)std::fputs("bad parameters to fec_free\n", stderr);
    return;
  }
  fec_release(code->matrix);
  code->check = ~code->check;  // a second free of the same object is caught while memory stays
  fec_release(code);
}

namespace {

// The decoding matrix, inverted by the given form.
uint16_t* decoding_matrix(const FecCode* code, const int32_t* index,
                          int (*invert)(uint16_t*, int)) {
  const int k = code->k;
  const size_t kk = static_cast<size_t>(k);
  uint16_t* m = static_cast<uint16_t*>(fec_alloc(kk * kk * sizeof(uint16_t), kOtherLabel));
  std::memset(m, 0, kk * kk * sizeof(uint16_t));
  for (size_t i = 0; i < kk; ++i) {
    const int32_t x = index[i];
    if (x < k) {
      m[i * kk + i] = 1;
    } else if (x < code->n) {
      std::memcpy(m + i * kk, code->matrix + static_cast<size_t>(x) * kk, kk * sizeof(uint16_t));
    } else {
      (void)std::fprintf(stderr, "decode: invalid index %d (max %d)\n", x, code->n - 1);
      fec_release(m);
      return nullptr;
    }
  }
  if (invert(m, k) != 0) {
    fec_release(m);
    return nullptr;
  }
  return m;
}

}  // namespace

uint16_t* fec_decoding_matrix(const FecCode* code, const int32_t* index) {
  return decoding_matrix(code, index, gf_invert_matrix);
}

namespace {

// Systems up to this size (a block's usual few losses) are solved on the
// stack, without the general inversion's buffers.
constexpr size_t kSmallSystem = 8;
// Where interpolation takes over from solving the lost columns (see below).
constexpr size_t kLagrangeFactor = 100;

// Gauss-Jordan on an e x e matrix in place, by the tables; false (m then
// undefined) when it is singular. The inverse is unique, so it equals what
// the general form finds.
bool invert_small(uint16_t* m, size_t e) {
  const GfTables& t = gf_tables();
  auto mul = [&t](uint16_t a, uint16_t b) -> uint16_t {
    return a == 0 || b == 0 ? 0 : t.power[t.log[a] + t.log[b]];
  };
  uint16_t inv[kSmallSystem * kSmallSystem] = {};
  for (size_t i = 0; i < e; ++i) inv[i * e + i] = 1;
  for (size_t col = 0; col < e; ++col) {
    size_t p = col;
    while (p < e && m[p * e + col] == 0) ++p;
    if (p == e) return false;
    if (p != col) {
      for (size_t c = 0; c < e; ++c) {
        std::swap(m[p * e + c], m[col * e + c]);
        std::swap(inv[p * e + c], inv[col * e + c]);
      }
    }
    const uint16_t scale = t.inverse[m[col * e + col]];
    for (size_t c = 0; c < e; ++c) {
      m[col * e + c] = mul(m[col * e + c], scale);
      inv[col * e + c] = mul(inv[col * e + c], scale);
    }
    for (size_t r = 0; r < e; ++r) {
      const uint16_t f = m[r * e + col];
      if (r == col || f == 0) continue;
      for (size_t c = 0; c < e; ++c) {
        m[r * e + c] ^= mul(f, m[col * e + c]);
        inv[r * e + c] ^= mul(f, inv[col * e + c]);
      }
    }
  }
  std::memcpy(m, inv, e * e * sizeof(uint16_t));
  return true;
}

// The rows of the lost positions `where` by interpolation over the points
// standing at the k positions: lost row i, column c is B_i / ((X(i) + Y(c)) ·
// D_c), with B_i the product of (X(i) + Y(c')) over all positions and D_c
// that of (Y(c) + Y(c')) over the others. A present position's D_c is the top
// points' product with the lost points swapped for the parity points, so the
// whole is O(e·k). false when two positions name one parity packet (a
// singular system: the general form reports it).
bool lagrange_rows(const FecCode* code, const int32_t* index, const std::vector<int32_t>& where,
                   uint16_t* rows) {
  const GfTables& t = gf_tables();
  const int k = code->k;
  const size_t kk = static_cast<size_t>(k), e = where.size();
  std::vector<int32_t> parity(e);
  for (size_t r = 0; r < e; ++r) parity[r] = index[where[r]];
  std::sort(parity.begin(), parity.end());
  if (std::adjacent_find(parity.begin(), parity.end()) != parity.end()) return false;

  std::vector<uint16_t> y(kk);  // the point standing at each position
  for (size_t c = 0; c < kk; ++c) {
    y[c] = point_of(t, index[c] < k ? static_cast<uint32_t>(c) : static_cast<uint32_t>(index[c]));
  }
  std::vector<uint32_t> d(kk);
  top_weight_logs(k, one_plus_prefix(t, kk), d.data());
  for (size_t c = 0; c < kk; ++c) {
    int64_t sum = 0;
    if (index[c] < k) {
      sum = d[c];
      for (int32_t l : where) {
        sum += t.log[y[c] ^ y[static_cast<size_t>(l)]];
        sum -= t.log[y[c] ^ point_of(t, static_cast<uint32_t>(l))];
      }
    } else {
      for (size_t o = 0; o < kk; ++o) {
        if (o != c) sum += t.log[y[c] ^ y[o]];
      }
    }
    d[c] = mod_order(sum);
  }
  std::vector<uint32_t> logs(kk);
  for (size_t r = 0; r < e; ++r) {
    const uint16_t x = point_of(t, static_cast<uint32_t>(where[r]));
    int64_t sum = 0;
    for (size_t c = 0; c < kk; ++c) {
      logs[c] = static_cast<uint32_t>(t.log[x ^ y[c]]);
      sum += logs[c];
    }
    const uint32_t b = mod_order(sum);
    uint16_t* out = rows + r * kk;
    for (size_t c = 0; c < kk; ++c) {
      uint32_t x_exp = b + 2 * GF_SIZE - logs[c] - d[c];
      if (x_exp >= 2 * GF_SIZE) x_exp -= GF_SIZE;
      out[c] = t.power[x_exp];
    }
  }
  return true;
}

}  // namespace

// In the column order (present, lost) the decoding matrix is [[I, 0], [A, B]]
// with B the e x e part of the parity rows in the lost columns; its inverse is
// [[I, 0], [B^-1·A, B^-1]] (minus is plus here). So the lost rows are
// B^-1 times the parity rows, with B^-1 itself in the lost columns.
int fec_decoding_rows(const FecCode* code, const int32_t* index, uint16_t* rows, int32_t* lost) {
  if (!index_valid(code, index)) return -1;
  const int k = code->k;
  const size_t kk = static_cast<size_t>(k);
  std::vector<int32_t> where;
  for (int i = 0; i < k; ++i) {
    if (index[i] >= k) where.push_back(i);
  }
  const size_t e = where.size();
  if (e == 0) return 0;

  // Solving e x e costs about e^2·(e + k) element steps, interpolating about
  // 5·e·k, each slower; interpolate only where the cubic term takes over.
  if (e > kSmallSystem && e * (e + kk) > kLagrangeFactor * kk &&
      lagrange_rows(code, index, where, rows)) {
    if (lost != nullptr) std::copy(where.begin(), where.end(), lost);
    return static_cast<int>(e);
  }

  if (e <= kSmallSystem) {
    uint16_t small[kSmallSystem * kSmallSystem];
    for (size_t r = 0; r < e; ++r) {
      const uint16_t* g = code->matrix + static_cast<size_t>(index[where[r]]) * kk;
      for (size_t c = 0; c < e; ++c) small[r * e + c] = g[where[c]];
    }
    if (invert_small(small, e)) {
      // rows = B^-1 · (the parity rows), row by row.
      const Gf16Kernels& kern = gf16_kernels();
      for (size_t r = 0; r < e; ++r) {
        uint16_t* out = rows + r * kk;
        std::memset(out, 0, kk * sizeof(uint16_t));
        for (size_t j = 0; j < e; ++j) {
          kern.mul_add(reinterpret_cast<uint8_t*>(out),
                       reinterpret_cast<const uint8_t*>(code->matrix +
                                                        static_cast<size_t>(index[where[j]]) * kk),
                       small[r * e + j], kk * sizeof(uint16_t));
        }
        for (size_t j = 0; j < e; ++j) out[where[j]] = small[r * e + j];
        if (lost != nullptr) lost[r] = where[r];
      }
      return static_cast<int>(e);
    }
  }

  uint16_t* b = static_cast<uint16_t*>(fec_alloc(e * e * sizeof(uint16_t), kOtherLabel));
  for (size_t r = 0; r < e; ++r) {
    const uint16_t* g = code->matrix + static_cast<size_t>(index[where[r]]) * kk;
    for (size_t c = 0; c < e; ++c) b[r * e + c] = g[where[c]];
  }
  // A singular B means a singular decoding matrix; the full inversion then
  // fails with its own diagnostic, which is the one to show. (A small system
  // gets here only when it was found singular.)
  const int failed = e <= kSmallSystem ? 1 : gf_invert_matrix_quiet(b, static_cast<int>(e));
  if (failed != 0) {
    fec_release(b);
    uint16_t* full = fec_decoding_matrix(code, index);
    if (full == nullptr) return -1;
    for (size_t r = 0; r < e; ++r) {
      std::memcpy(rows + r * kk, full + static_cast<size_t>(where[r]) * kk, kk * sizeof(uint16_t));
      if (lost != nullptr) lost[r] = where[r];
    }
    fec_release(full);
    return static_cast<int>(e);
  }
  // All lost rows at once: rows = B^-1 · (the parity rows), one pass of the
  // multi-output kernel over k-element rows.
  {
    std::vector<const uint8_t*> src(e);
    std::vector<uint8_t*> dst(e);
    for (size_t j = 0; j < e; ++j) {
      src[j] = reinterpret_cast<const uint8_t*>(code->matrix +
                                                static_cast<size_t>(index[where[j]]) * kk);
    }
    for (size_t r = 0; r < e; ++r) {
      dst[r] = reinterpret_cast<uint8_t*>(rows + r * kk);
      std::memset(dst[r], 0, kk * sizeof(uint16_t));
    }
    const int ei = static_cast<int>(e);
    DotScratch scratch(ei, ei, kk * sizeof(uint16_t));
    dot_tiled(dst.data(), ei, src.data(), ei, b, kk * sizeof(uint16_t), scratch.get());
  }
  for (size_t r = 0; r < e; ++r) {
    uint16_t* out = rows + r * kk;
    for (size_t j = 0; j < e; ++j) out[where[j]] = b[r * e + j];
    if (lost != nullptr) lost[r] = where[r];
  }
  fec_release(b);
  return static_cast<int>(e);
}

namespace {

bool packet_size_valid(uint32_t packet_size) {
  if (packet_size == 0 || (packet_size & 1) != 0) {
    (void)std::fprintf(stderr, "decode: bad packet size %u\n", packet_size);
    return false;
  }
  return true;
}

// Checks shared by both block decoders; false means nothing is to be written.
bool block_args_valid(const int32_t* index, int k, uint32_t packet_size, uint32_t block_length,
                      const FecCode* code) {
  if (code == nullptr || k != code->k || k < 1) return false;
  if (!packet_size_valid(packet_size)) return false;
  if (block_length > static_cast<uint64_t>(packet_size) * static_cast<uint64_t>(k)) {
    (void)std::fprintf(stderr, "decode: bad block length %u\n", block_length);
    return false;
  }
  for (int i = 0; i < k; ++i) {
    if (index[i] < 0) {  // would name a packet before the block
      (void)std::fprintf(stderr, "decode: invalid index %d (max %d)\n", index[i], code->n - 1);
      return false;
    }
  }
  return true;
}

// Reads len bytes at off; whatever is not delivered stays zero.
void read_fill(int fd, uint8_t* buf, size_t len, int64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t r =
        pread(fd, buf + got, len - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < len) std::memset(buf + got, 0, len - got);
}

// Where the packet standing at a position comes from. The last data packet
// of a block is read only up to the block's end: whatever the file holds
// behind it is not data, and the parity was formed on zeros there.
struct InputSource {
  int fd;  // -1: zeros
  int64_t offset;
  size_t length;
  const uint8_t* in_place;  // the whole packet inside a view, or nullptr
};

// A packet of Psz bytes wholly inside the view, or nullptr.
const uint8_t* in_view(const uint8_t* view, uint64_t view_size, int64_t offset, size_t length,
                       uint32_t packet_size) {
  if (view == nullptr || length != packet_size || offset < 0) return nullptr;
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at > view_size || view_size - at < length) return nullptr;
  return view + at;
}

InputSource input_source(const FecBlockFiles& files, int32_t x, int k, uint32_t packet_size,
                         uint32_t block_length) {
  const uint32_t data_packets =
      static_cast<uint32_t>((uint64_t{block_length} + packet_size - 1) / packet_size);
  if (x >= k) {
    const int64_t at = files.parity_base + static_cast<int64_t>(x - k) * packet_size;
    return {files.parity_fd, at, packet_size,
            in_view(files.parity_view, files.parity_view_size, at, packet_size, packet_size)};
  }
  if (static_cast<uint32_t>(x) < data_packets) {
    const size_t start = static_cast<size_t>(x) * packet_size;
    const int64_t at = files.source_base + static_cast<int64_t>(start);
    const size_t length = std::min<size_t>(packet_size, block_length - start);
    return {files.source_fd, at, length,
            in_view(files.source_view, files.source_view_size, at, length, packet_size)};
  }
  return {-1, 0, 0, nullptr};
}

}  // namespace

int fec_decode_packets(const FecCode* code, const int32_t* index, const uint8_t* const* packets,
                       uint8_t* const* out, size_t bytes) {
  if (code == nullptr) return -1;
  if ((bytes & 1) != 0) {
    (void)std::fprintf(stderr, "decode: bad packet size %zu\n", bytes);
    return -1;
  }
  const int k = code->k;
  const size_t kk = static_cast<size_t>(k);
  int lost_count = 0;
  for (int i = 0; i < k; ++i) lost_count += index[i] >= k ? 1 : 0;
  if (lost_count == 0) return index_valid(code, index) ? 0 : -1;
  const size_t e0 = static_cast<size_t>(lost_count);
  uint16_t* rows = static_cast<uint16_t*>(fec_alloc(e0 * kk * sizeof(uint16_t), kOtherLabel));
  std::vector<int32_t> lost(e0);
  const int e = fec_decoding_rows(code, index, rows, lost.data());
  if (e <= 0) {
    fec_release(rows);
    return e;
  }
  const size_t ee = static_cast<size_t>(e);

  std::vector<const uint8_t*> src(kk, nullptr);
  for (size_t c = 0; c < kk; ++c) {
    bool used = false;
    for (size_t r = 0; r < ee && !used; ++r) used = rows[r * kk + c] != 0;
    if (used) src[c] = packets[c];
  }
  std::vector<uint8_t*> dst(ee);
  for (size_t r = 0; r < ee; ++r) {
    dst[r] = out[lost[r]];
    std::memset(dst[r], 0, bytes);
  }

  // Stripes keep the kernel's split copies of the inputs near the core.
  const size_t stripe = std::clamp<size_t>(kStripeInputBytes / kk / kGf16Granule * kGf16Granule,
                                           kGf16Granule, size_t{64} * 1024);
  const size_t first = std::min(stripe, bytes);
  void* scratch = thread_workspace(tiled_scratch_size(e, k, first));
  std::vector<const uint8_t*> s(kk);
  std::vector<uint8_t*> d(ee);
  for (size_t off = 0; off < bytes; off += stripe) {
    const size_t len = std::min(stripe, bytes - off);
    for (size_t c = 0; c < kk; ++c) s[c] = src[c] == nullptr ? nullptr : src[c] + off;
    for (size_t r = 0; r < ee; ++r) d[r] = dst[r] + off;
    dot_tiled(d.data(), e, s.data(), k, rows, len, scratch);
  }
  fec_release(rows);
  return e;
}

namespace {

// The block decoder; rebuilt bytes go to emit(iov, count, output offset),
// which returns false when they could not be taken.
template <typename Emit>
int decode_block(const FecBlockFiles& files, const int32_t* index, int k, uint32_t packet_size,
                 uint32_t block_length, const FecCode* code, Emit&& emit) {
  if (!block_args_valid(index, k, packet_size, block_length, code)) return -1;
  const size_t kk = static_cast<size_t>(k);
  const size_t psz = packet_size;
  const uint32_t data_packets = static_cast<uint32_t>((uint64_t{block_length} + psz - 1) / psz);

  int lost_count = 0;
  for (int i = 0; i < k; ++i) lost_count += index[i] >= k ? 1 : 0;
  if (lost_count == 0) return index_valid(code, index) ? 0 : -1;
  uint16_t* rows = static_cast<uint16_t*>(
      fec_alloc(static_cast<size_t>(lost_count) * kk * sizeof(uint16_t), kOtherLabel));
  std::vector<int32_t> lost(static_cast<size_t>(lost_count));
  int e = fec_decoding_rows(code, index, rows, lost.data());
  // Rebuilt positions past the block's data are not written: leave them out.
  while (e > 0 && static_cast<uint32_t>(lost[static_cast<size_t>(e) - 1]) >= data_packets) --e;
  if (e <= 0) {
    fec_release(rows);
    return e;
  }
  const size_t ee = static_cast<size_t>(e);

  // The inputs worth reading: a column that some lost row uses and that is
  // not a zero position past the block's data.
  struct Read {
    int fd;
    int64_t offset;
    size_t length;
    size_t column;
  };
  // Packets inside a view are read in place; only the others are fetched.
  struct Mapped {
    const uint8_t* at;
    size_t column;
  };
  std::vector<Read> reads;
  std::vector<Mapped> mapped;
  reads.reserve(kk);
  mapped.reserve(kk);
  for (size_t c = 0; c < kk; ++c) {
    bool used = false;
    for (size_t r = 0; r < ee && !used; ++r) used = rows[r * kk + c] != 0;
    if (!used) continue;
    InputSource from = input_source(files, index[c], k, packet_size, block_length);
    if (from.in_place != nullptr)
      mapped.push_back({from.in_place, c});
    else if (from.fd >= 0)
      reads.push_back({from.fd, from.offset, from.length, c});
  }
  // File order, so that neighbouring packets are fetched by one read.
  std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) {
    return a.fd != b.fd ? a.fd < b.fd : a.offset < b.offset;
  });
  const size_t inputs = reads.size();

  // Stripe width: the whole packet when inputs and outputs fit the budget.
  size_t width = psz;
  if ((inputs + ee) * round_up(psz, kGf16Granule) > kDecodeBudget) {
    width = std::max(kGf16Granule, kDecodeBudget / (inputs + ee) / kGf16Granule * kGf16Granule);
  }
  const bool whole = width >= psz;

  // Whole packets are fetched in spans: reads of one file that follow each
  // other within kMergeGap bytes become one read (the gap is read and
  // ignored). A packet shorter than Psz (the block's last) ends its span.
  struct Span {
    size_t first, count;  // reads[first .. first+count)
    int64_t start;
    size_t read_bytes, buffer_offset;
  };
  std::vector<Span> spans;
  size_t in_bytes = 0;
  for (size_t i = 0; i < inputs;) {
    Span sp{i, 1, reads[i].offset, 0, in_bytes};
    if (whole) {
      while (i + sp.count < inputs) {
        const Read& prev = reads[i + sp.count - 1];
        const Read& next = reads[i + sp.count];
        if (prev.length < psz || next.fd != prev.fd ||
            next.offset < prev.offset + static_cast<int64_t>(psz) ||
            next.offset - (prev.offset + static_cast<int64_t>(psz)) >
                static_cast<int64_t>(kMergeGap)) {
          break;
        }
        ++sp.count;
      }
      const Read& last = reads[i + sp.count - 1];
      sp.read_bytes = static_cast<size_t>(last.offset - sp.start) + last.length;
      in_bytes += round_up(static_cast<size_t>(last.offset - sp.start) + psz, 64);
    } else {
      in_bytes += width;
    }
    spans.push_back(sp);
    i += sp.count;
  }

  const size_t out_stride = round_up(width, 64);
  const size_t scratch_bytes = tiled_scratch_size(e, k, width);
  uint8_t* work = thread_workspace(in_bytes + ee * out_stride + scratch_bytes);
  uint8_t* in_base = work;
  uint8_t* out_base = work + in_bytes;
  void* scratch = out_base + ee * out_stride;

  std::vector<const uint8_t*> src(kk, nullptr);
  std::vector<uint8_t*> dst(ee);
  for (const Span& sp : spans) {
    for (size_t q = sp.first; q < sp.first + sp.count; ++q) {
      src[reads[q].column] = in_base + sp.buffer_offset +
                             (whole ? static_cast<size_t>(reads[q].offset - sp.start) : 0);
    }
  }
  for (size_t r = 0; r < ee; ++r) dst[r] = out_base + r * out_stride;
  std::vector<struct iovec> iov;
  iov.reserve(ee);

  int written = 0;
  bool ok = true;
  for (size_t off = 0; off < psz && ok; off += width) {
    const size_t w = std::min(width, psz - off);
    // The kernel walks all its inputs side by side, too many streams for the
    // hardware prefetcher; pulled into the cache in address order first, the
    // mapped packets stream at the memory's pace.
    for (const Mapped& m : mapped) {
      src[m.column] = m.at + off;
      for (size_t b = 0; b < w; b += 64) __builtin_prefetch(m.at + off + b);
    }
    for (const Span& sp : spans) {
      uint8_t* at = in_base + sp.buffer_offset;
      if (whole) {
        read_fill(reads[sp.first].fd, at, sp.read_bytes, sp.start);
        std::memset(at + sp.read_bytes, 0,
                    static_cast<size_t>(reads[sp.first + sp.count - 1].offset - sp.start) + psz -
                        sp.read_bytes);  // zeros behind a short last packet
      } else {
        const Read& rd = reads[sp.first];
        const size_t have = rd.length > off ? std::min(w, rd.length - off) : 0;
        read_fill(rd.fd, at, have, rd.offset + static_cast<int64_t>(off));
        std::memset(at + have, 0, w - have);
      }
    }
    for (size_t r = 0; r < ee; ++r) std::memset(dst[r], 0, w);
    dot_tiled(dst.data(), e, src.data(), k, rows, w, scratch);

    // Write the rebuilt data, adjacent positions with one call.
    for (size_t r = 0; r < ee && ok;) {
      iov.clear();
      const int64_t start = files.output_base +
                            static_cast<int64_t>(lost[r]) * static_cast<int64_t>(psz) +
                            static_cast<int64_t>(off);
      int64_t next = start;
      size_t q = r;
      for (; q < ee; ++q) {
        const uint32_t i = static_cast<uint32_t>(lost[q]);
        const int64_t at = files.output_base + static_cast<int64_t>(i) * static_cast<int64_t>(psz) +
                           static_cast<int64_t>(off);
        if (at != next) break;
        const size_t len = i + 1 == data_packets ? block_length - (data_packets - 1) * psz : psz;
        if (len <= off) break;
        const size_t part = std::min(w, len - off);
        iov.push_back({dst[q], part});
        next = at + static_cast<int64_t>(part);
        if (part < w || !whole) {
          ++q;
          break;
        }
      }
      if (iov.empty()) {
        ++r;
        continue;
      }
      ok = emit(iov.data(), static_cast<int>(iov.size()), start);
      if (ok && off == 0) written += static_cast<int>(q - r);
      r = q;
    }
  }
  fec_release(rows);
  return ok ? written : -1;
}

}  // namespace

int fec_decode_block(const FecBlockFiles& files, const int32_t* index, int k, uint32_t packet_size,
                     uint32_t block_length, const FecCode* code) {
  const int fd = files.output_fd;
  return decode_block(files, index, k, packet_size, block_length, code,
                      [fd](struct iovec* iov, int count, int64_t offset) {
                        return pwritev_all(fd, iov, count, static_cast<off_t>(offset));
                      });
}

int fec_rebuild_block(const FecBlockFiles& files, const int32_t* index, int k, uint32_t packet_size,
                      uint32_t block_length, const FecCode* code, FecRebuilt* out) {
  out->bytes.clear();
  out->pieces.clear();
  if (k > 0 && index != nullptr) {
    size_t lost = 0;
    for (int i = 0; i < k; ++i) lost += index[i] >= k ? 1 : 0;
    out->bytes.reserve(lost * packet_size);
  }
  return decode_block(files, index, k, packet_size, block_length, code,
                      [out](const struct iovec* iov, int count, int64_t offset) {
                        for (int i = 0; i < count; ++i) {
                          const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
                          out->pieces.push_back({offset, out->bytes.size(), iov[i].iov_len});
                          out->bytes.insert(out->bytes.end(), p, p + iov[i].iov_len);
                          offset += static_cast<int64_t>(iov[i].iov_len);
                        }
                        return true;
                      });
}

bool fec_write_rebuilt(int fd, const FecRebuilt& rebuilt) {
  std::vector<struct iovec> iov;
  const size_t count = rebuilt.pieces.size();
  for (size_t i = 0; i < count;) {
    const int64_t start = rebuilt.pieces[i].offset;
    int64_t next = start;
    iov.clear();
    for (; i < count && rebuilt.pieces[i].offset == next; ++i) {
      const FecRebuilt::Piece& piece = rebuilt.pieces[i];
      iov.push_back({const_cast<uint8_t*>(rebuilt.bytes.data()) + piece.at, piece.length});
      next += static_cast<int64_t>(piece.length);
    }
    if (!pwritev_all(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(start)))
      return false;
  }
  return true;
}

int fec_decode_block_reference(const FecBlockFiles& files, const int32_t* index, int k,
                               uint32_t packet_size, uint32_t block_length, const FecCode* code) {
  if (!block_args_valid(index, k, packet_size, block_length, code)) return -1;
  const size_t kk = static_cast<size_t>(k);
  const size_t psz = packet_size;
  const uint32_t data_packets = static_cast<uint32_t>((uint64_t{block_length} + psz - 1) / psz);
  uint16_t* m = decoding_matrix(code, index, gf_invert_matrix_table);
  if (m == nullptr) return -1;
  uint16_t* sum = static_cast<uint16_t*>(fec_alloc(psz, "bufSrc"));
  uint16_t* input = static_cast<uint16_t*>(fec_alloc(psz, "bufInput"));
  int written = 0;
  bool ok = true;
  for (size_t i = 0; i < kk && ok; ++i) {
    if (index[i] < k) continue;
    std::memset(sum, 0, psz);
    for (size_t c = 0; c < kk; ++c) {
      InputSource from = input_source(files, index[c], k, packet_size, block_length);
      std::memset(input, 0, psz);
      if (from.fd >= 0)
        read_fill(from.fd, reinterpret_cast<uint8_t*>(input), from.length, from.offset);
      const uint16_t f = m[i * kk + c];
      if (f != 0) gf_accumulate_product_table(sum, input, f, psz / 2);
    }
    if (i < data_packets) {
      const size_t len = i + 1 == data_packets ? block_length - (data_packets - 1) * psz : psz;
      struct iovec one = {sum, len};
      ok = pwritev_all(files.output_fd, &one, 1,
                       files.output_base + static_cast<int64_t>(i) * static_cast<int64_t>(psz));
      if (ok) ++written;
    }
  }
  fec_release(input);
  fec_release(sum);
  fec_release(m);
  return ok ? written : -1;
}

}  // namespace norrel
