#include "fec/fec_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace norrel {
namespace {

// The line is parsed in a copy with one NUL beyond the 1024 bytes, so that no
// search can leave the buffer even when the header area holds no NUL.
struct LineBuffer {
  char c[kFecInfoBlock + 1];
};

// Decimal number as atol reads it: leading white space, optional sign, digits.
// Saturates far outside 32 bits so that the range check below catches it.
int64_t parse_number(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v < (int64_t{1} << 40)) v = v * 10 + (*p - '0');
  }
  return negative ? -v : v;
}

// Values are 32-bit fields; the sender may print sizes either signed or
// unsigned, so both readings of the 32 bits are accepted.
bool fits_32(int64_t v) { return v >= INT32_MIN && v <= int64_t{UINT32_MAX}; }

}  // namespace

const char* fec_parse_info(const void* data, size_t size, FecInfo* info) {
  std::memset(info, 0, sizeof *info);
  LineBuffer line{};
  size_t take = size < kFecInfoBlock ? size : kFecInfoBlock;
  if (take) std::memcpy(line.c, data, take);
  if (!std::memchr(line.c, '\0', kFecInfoBlock)) return "no NUL in the first 1024 bytes";
  char* buf = line.c;

  char* semi = std::strchr(buf, ';');
  if (!semi) return "no ';' after the magic";
  *semi = '\0';
  if (!copy_text(info->magic, buf)) return "magic too long";
  char* field = semi + 1;

  // Psz, k, n, fill, r, Fsz: the number behind the first ':' at or after the
  // field's start, the field cut at its ';'. Keys are not compared.
  static const char* const kNoColon[] = {"no ':' for Psz",  "no ':' for k", "no ':' for n",
                                         "no ':' for fill", "no ':' for r", "no ':' for Fsz"};
  static const char* const kNoSemi[] = {"no ';' after Psz",  "no ';' after k", "no ';' after n",
                                        "no ';' after fill", "no ';' after r", "no ';' after Fsz"};
  int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    char* colon = std::strchr(field, ':');
    if (!colon) return kNoColon[i];
    semi = std::strchr(field, ';');
    if (!semi) return kNoSemi[i];
    *semi = '\0';
    v[i] = parse_number(colon + 1);
    if (!fits_32(v[i])) return "value out of range";
    field = semi + 1;
  }
  info->Psz = static_cast<uint32_t>(v[0]);
  info->k = static_cast<uint32_t>(v[1]);
  info->n = static_cast<uint32_t>(v[2]);
  info->fill = static_cast<int32_t>(static_cast<uint32_t>(v[3]));
  info->r = static_cast<uint32_t>(v[4]);
  info->Fsz = static_cast<int32_t>(static_cast<uint32_t>(v[5]));

  // Fname: behind the first ':', up to the first ';', else tab, else line feed.
  char* colon = std::strchr(field, ':');
  if (!colon) return "no ':' for Fname";
  char* name = colon + 1;
  char* end = std::strchr(name, ';');
  if (!end) end = std::strchr(name, '\t');
  if (!end) end = std::strchr(name, '\n');
  if (!end) return "no end of Fname";
  *end = '\0';
  if (!copy_text(info->Fname, name)) return "Fname too long";
  field = end + 1;

  int64_t t[2];
  static const char* const kTimeNoColon[] = {"no ':' for mtime", "no ':' for ctime"};
  static const char* const kTimeNoSemi[] = {"no ';' after mtime", "no ';' after ctime"};
  for (int i = 0; i < 2; ++i) {
    colon = std::strchr(field, ':');
    if (!colon) return kTimeNoColon[i];
    semi = std::strchr(field, ';');
    if (!semi) return kTimeNoSemi[i];
    *semi = '\0';
    t[i] = parse_number(colon + 1);
    if (!fits_32(t[i])) return "value out of range";
    field = semi + 1;
  }
  info->mtime = static_cast<int32_t>(static_cast<uint32_t>(t[0]));
  info->ctime = static_cast<int32_t>(static_cast<uint32_t>(t[1]));

  // header: a line without a ':' here has the standard 1024-byte area.
  colon = std::strchr(field, ':');
  semi = std::strchr(field, ';');
  if (semi) *semi = '\0';
  if (colon) {
    int64_t h = parse_number(colon + 1);
    if (!fits_32(h)) return "value out of range";
    info->header = static_cast<uint32_t>(h);
  } else {
    info->header = kFecInfoBlock;
  }

  if (info->Psz == 0) return "Psz is 0";
  if (info->Psz % 2 != 0) return "Psz is odd";
  if (info->Psz > kFecMaxPacketSize) return "Psz too large";
  if (info->k == 0) return "k is 0";
  if (info->n == 0) return "n is 0";
  if (info->k > info->n) return "k > n";
  if (info->n > kFecMaxN) return "n > 65536";
  // A header is outside input: bound what one repair may allocate (the
  // generator matrix, and the per-packet and per-block tables).
  if (uint64_t(info->k) * info->n > kFecMaxCodeEntries) return "k * n too large";
  if (uint64_t(static_cast<uint32_t>(info->Fsz)) / info->Psz > kFecMaxPackets)
    return "too many packets for Psz";
  return nullptr;
}

size_t fec_read_info(int fd, FecInfo* info, const char** fault) {
  char buf[kFecInfoBlock] = {};
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  const char* why = fec_parse_info(buf, sizeof buf, info);
  if (fault) *fault = why;
  // Pass over the rest of the header area, stopping at the end of the file.
  size_t total = got;
  while (got == sizeof buf && total < info->header) {
    char skip[kFecInfoBlock];
    size_t want = info->header - total < sizeof skip ? info->header - total : sizeof skip;
    ssize_t r = read(fd, skip, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

size_t fec_format_info(const FecInfo& info, char* out, size_t out_size) {
  int n = std::snprintf(out, out_size,
                        "%s;Psz:%u;k:%u;n:%u;fill:%ld;r:%u;Fsz:%ld;Fname:%s;mtime:%ld;ctime:%ld;"
                        "header:%u;\n",
                        info.magic, info.Psz, info.k, info.n, static_cast<long>(info.fill), info.r,
                        static_cast<long>(info.Fsz), info.Fname, static_cast<long>(info.mtime),
                        static_cast<long>(info.ctime), info.header);
  if (n < 0 || static_cast<size_t>(n) >= out_size) return 0;
  return static_cast<size_t>(n);
}

size_t fec_write_info(int fd, FecInfo* info) {
  info->header = info->Psz < kFecInfoBlock ? static_cast<uint32_t>(kFecInfoBlock) : info->Psz;
  copy_text(info->magic, "FEC0001");
  char block[kFecInfoBlock] = {};
  // The line always fits: every text field is bounded by its area.
  fec_format_info(*info, block, sizeof block);
  size_t written = 0;
  while (written < info->header) {
    size_t want = written == 0 ? sizeof block
                               : (info->header - written < sizeof block ? info->header - written
                                                                        : sizeof block);
    ssize_t w = write(fd, block, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
    if (static_cast<size_t>(w) < want) break;
  }
  return written;
}

}  // namespace norrel
