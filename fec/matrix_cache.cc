#include "fec/matrix_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "fec/gf16.h"
#include "platform/file_io.h"

namespace norrel {
namespace {

bool shape_ok(int k, int n) { return k >= 1 && n >= 1 && k <= n && n <= 65536; }

// The generator is V·Vtop^-1 for the Vandermonde rows V[r][c] = x_r^c (x_0 = 0,
// x_r = alpha^(r-1)), so each parity row g satisfies g·Vtop = V[r]. Its first
// two columns say: the elements of g sum to 1, and sum g[c]·x_c = x_r. O(n·k),
// and a damaged element (or two in one row) never passes: a flipped bit in a
// parity row would otherwise repair files into wrong bytes.
bool parity_rows_consistent(const FecCode& code) {
  const GfTables& t = gf_tables();
  const size_t k = static_cast<size_t>(code.k);
  for (size_t r = k; r < static_cast<size_t>(code.n); ++r) {
    const uint16_t* g = code.matrix + r * k;
    uint16_t sum = g[0], weighted = 0;
    for (size_t c = 1; c < k; ++c) {
      sum ^= g[c];
      weighted ^= gf_multiply(g[c], t.power[c - 1]);
    }
    uint16_t x = t.power[gf_reduce_exponent(r - 1)];
    if (sum != 1 || (k > 1 && weighted != x)) return false;
  }
  return true;
}

uint64_t file_bytes(int k, int n) {
  return kMatrixHeadSize + 2 * static_cast<uint64_t>(k) * static_cast<uint64_t>(n);
}

// Builds the code and stores it for the next repair; the code is returned
// whether or not the file could be written.
FecCode* build_and_store(int k, int n, const std::string& path) {
  FecCode* code = fec_create_code(k, n);
  if (code && !path.empty()) fec_write_matrix_file(code, path.c_str());
  return code;
}

}  // namespace

std::string fec_matrix_path(const char* directory, int k, int n) {
  char name[kMatrixPathMax];
  int len =
      std::snprintf(name, sizeof name, "%sfec_matrix%dx%d.VDM", directory ? directory : "", k, n);
  if (len < 0 || static_cast<size_t>(len) >= sizeof name) return {};
  return name;
}

int fec_write_matrix_file(const FecCode* code, const char* path) {
  if (!code || !path || !shape_ok(code->k, code->n)) return 0;
  // A private temporary name in the same directory: a reader never sees half a
  // file, and two repairs writing the same shape do not share one.
  static std::atomic<unsigned> serial{0};
  char tmp[kMatrixPathMax + 48];
  std::snprintf(tmp, sizeof tmp, "%s.%d.%u.tmp", path, static_cast<int>(getpid()),
                serial.fetch_add(1, std::memory_order_relaxed));
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_write(kLogErr, "open(wb, %s) failed (%m)", path);
    return 0;
  }
  log_write(kLogDebug, "write vdm matrix to file %s", path);

  const size_t elements = static_cast<size_t>(code->k) * static_cast<size_t>(code->n);
  std::vector<uint8_t> bytes(kMatrixHeadSize + 2 * elements);
  ByteWriter w(bytes);
  // The head keeps the in-memory object's 32-bit fields; only k and n are read back.
  w.U32(0, code->check);
  w.U32(4, static_cast<uint32_t>(code->k));
  w.U32(8, static_cast<uint32_t>(code->n));
  w.U32(12, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code->matrix)));
  for (size_t i = 0; i < elements; ++i) w.U16(kMatrixHeadSize + 2 * i, code->matrix[i]);

  bool ok = write_all(fd, bytes.data(), bytes.size());
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, path) != 0) ok = false;
  if (!ok) {
    log_write(kLogErr, "write(%s) failed (%m)", path);
    unlink(tmp);
    return 0;
  }
  return 1;
}

FecCode* fec_parse_matrix_file(const uint8_t* data, size_t size, int k, int n) {
  if (!shape_ok(k, n) || size != file_bytes(k, n)) return nullptr;
  ByteReader r(data, size);
  uint32_t fk = 0, fn = 0;
  if (!r.U32(4, &fk) || !r.U32(8, &fn)) return nullptr;
  if (fk != static_cast<uint32_t>(k) || fn != static_cast<uint32_t>(n)) return nullptr;
  // The top rows must be the identity; anything else is not one of our files.
  for (int row = 0; row < k; ++row) {
    for (int col = 0; col < k; ++col) {
      uint16_t v = 0;
      r.U16(kMatrixHeadSize + 2 * (static_cast<size_t>(row) * k + col), &v);
      if (v != (row == col ? 1 : 0)) return nullptr;
    }
  }
  gf_setup();
  const size_t elements = static_cast<size_t>(k) * static_cast<size_t>(n);
  auto* code = static_cast<FecCode*>(fec_alloc(sizeof(FecCode), "new_code"));
  code->k = k;
  code->n = n;
  code->matrix = static_cast<uint16_t*>(fec_alloc(2 * elements, " ## __LINE__ ## "));
  for (size_t i = 0; i < elements; ++i) r.U16(kMatrixHeadSize + 2 * i, &code->matrix[i]);
  code->check = fec_check_word(*code);
  if (!parity_rows_consistent(*code)) {
    fec_free(code);
    return nullptr;
  }
  return code;
}

FecCode* fec_load_code(int k, int n, const char* directory) {
  std::string path = fec_matrix_path(directory, k, n);
  if (path.empty() || !shape_ok(k, n)) return build_and_store(k, n, path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return build_and_store(k, n, path);

  FecCode* code = nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == file_bytes(k, n)) {
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (read_all(fd, bytes.data(), bytes.size()))
      code = fec_parse_matrix_file(bytes.data(), bytes.size(), k, n);
  }
  close(fd);
  if (code) return code;
  // Short, foreign or damaged: replace it.
  log_write(kLogWarning, "matrix file %s invalid - rebuilt", path.c_str());
  return build_and_store(k, n, path);
}

}  // namespace norrel
