#include "fec/fec_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"
#include "fec/fec_info.h"
#include "fec/gf16.h"
#include "platform/file_io.h"

namespace norrel {
namespace {

// Reads up to size bytes at offset; the rest of the buffer is zeroed.
bool read_block(int fd, uint8_t* p, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t r = pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  std::memset(p + got, 0, size - got);
  return true;
}

const char* base_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void fec_encode_block(const FecCode* code, const uint8_t* const* source, uint8_t* const* parity,
                      size_t psz) {
  const int k = code->k;
  const size_t symbols = psz / 2;
  for (int i = k; i < code->n; ++i) {
    uint8_t* out = parity[i - k];
    std::memset(out, 0, psz);
    const uint16_t* row = code->matrix + static_cast<size_t>(i) * k;
    for (int c = 0; c < k; ++c) {
      if (!source[c] || row[c] == 0) continue;
      gf_accumulate_product(reinterpret_cast<uint16_t*>(out),
                            reinterpret_cast<const uint16_t*>(source[c]), row[c], symbols);
    }
  }
}

int fec_encode_file(const char* data_path, const char* fec_path, uint32_t psz, uint32_t k,
                    uint32_t n, const FecEncodeOptions& options) {
  if (psz == 0 || psz % 2 != 0 || psz > kFecMaxPacketSize || k == 0 || k > n || n > kFecMaxN) {
    std::fprintf(stderr, "fec encode: invalid parameters Psz %u k %u n %u\n", psz, k, n);
    return -1;
  }
  int in = open(data_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "fec encode: cannot open %s: %s\n", data_path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || st.st_size > static_cast<off_t>(UINT32_MAX)) {
    std::fprintf(stderr, "fec encode: %s is too large\n", data_path);
    close(in);
    return -1;
  }
  FecCode* code = fec_create_code(static_cast<int>(k), static_cast<int>(n));
  if (!code) {
    close(in);
    return -1;
  }
  int out = open(fec_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "fec encode: cannot create %s: %s\n", fec_path, std::strerror(errno));
    fec_free(code);
    close(in);
    return -1;
  }

  FecInfo info{};
  info.Psz = psz;
  info.k = k;
  info.n = n;
  info.fill = options.fill;
  info.r = options.r;
  info.Fsz = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
  copy_text(info.Fname, options.name ? options.name : base_of(data_path));
  info.mtime = options.mtime_from_file ? static_cast<int32_t>(st.st_mtime) : options.mtime;
  info.ctime = options.mtime_from_file ? static_cast<int32_t>(st.st_ctime) : options.ctime;
  bool ok = fec_write_info(out, &info) == info.header;

  const uint64_t block_bytes = uint64_t{psz} * k;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t blocks = (size + block_bytes - 1) / block_bytes;
  // uint16_t storage keeps the packets aligned for the symbol kernels.
  std::vector<uint16_t> source(block_bytes / 2);
  std::vector<uint16_t> parity(uint64_t{n - k} * psz / 2);
  std::vector<const uint8_t*> src(k);
  std::vector<uint8_t*> par(n - k);
  for (uint32_t c = 0; c < k; ++c)
    src[c] = reinterpret_cast<const uint8_t*>(source.data()) + uint64_t{c} * psz;
  for (uint32_t i = 0; i < n - k; ++i)
    par[i] = reinterpret_cast<uint8_t*>(parity.data()) + uint64_t{i} * psz;

  for (uint64_t j = 0; ok && j < blocks; ++j) {
    ok = read_block(in, reinterpret_cast<uint8_t*>(source.data()), block_bytes,
                    static_cast<off_t>(j * block_bytes));
    if (!ok) break;
    fec_encode_block(code, src.data(), par.data(), psz);
    ok = write_all(out, reinterpret_cast<const uint8_t*>(parity.data()), uint64_t{n - k} * psz);
  }
  if (close(out) != 0) ok = false;
  close(in);
  fec_free(code);
  if (!ok) {
    std::fprintf(stderr, "fec encode: writing %s failed: %s\n", fec_path, std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace norrel
