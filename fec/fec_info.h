// The FEC information header: the text line at the start of a FEC file that
// names the code parameters and the data file's size, name and times, and the
// header area it sits in. Parity packet i (k <= i < n) of block j lies at
// header + (j·(n−k) + (i−k))·Psz.
//
// Thread contract: no shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norrel {

inline constexpr size_t kFecInfoBlock = 1024;  // the header line lives in the first 1024 bytes
inline constexpr uint32_t kFecMaxN = 65536;    // largest code the field allows
// Bounds on what a header may ask of one repair: a 2^22-entry generator
// matrix is 8 MiB (k = n = 2048); 2^26 packets cover 4 GiB at Psz 64.
inline constexpr uint64_t kFecMaxCodeEntries = uint64_t(1) << 22;
inline constexpr uint64_t kFecMaxPackets = uint64_t(1) << 26;
inline constexpr uint32_t kFecMaxPacketSize = 65536;  // no datagram carries more

struct FecInfo {
  char magic[8];    // first token of the line; "FEC0001" from fec_write_info
  uint32_t Psz;     // packet size in bytes
  uint32_t k;       // source packets per block
  uint32_t n;       // packets per block, source and parity
  int32_t fill;     // carried, unused by the repair
  uint32_t r;       // carried, unused by the repair
  int32_t Fsz;      // data file size (read as unsigned 32-bit by the repair)
  char Fname[256];  // data file name as the sender wrote it
  int32_t mtime;    // data file modification time, 0 = none
  int32_t ctime;    // carried, unused by the repair
  uint32_t header;  // length of the header area
};

// Parses the header line in buf[0..size) (at most kFecInfoBlock bytes are
// looked at; the rest counts as NUL bytes). Fields are taken by position. Returns
// nullptr when the line is well formed and its values make repair possible,
// else a short reason ("no ';' after Psz", "k > n", ...). info is filled as
// far as the parse got. Never reads outside buf.
const char* fec_parse_info(const void* buf, size_t size, FecInfo* info);

// Reads the header from fd (positioned at offset 0 by the caller), fills info
// and leaves fd behind the header area (or at end of file, whichever comes
// first). Returns the bytes read. *fault (when given) receives nullptr for a
// usable header or the reason it is rejected.
size_t fec_read_info(int fd, FecInfo* info, const char** fault = nullptr);

// Sets info->header (Psz, or 1024 when Psz < 1024) and info->magic
// ("FEC0001"), then writes the header area at fd's position: the line padded
// with NUL bytes to 1024, that block repeated and cut to header bytes. Returns
// the bytes written (less than header on a write error).
size_t fec_write_info(int fd, FecInfo* info);

// The header line of info (without the padding), as fec_write_info writes it.
// Returns its length, or 0 when it does not fit in out_size - 1 bytes.
size_t fec_format_info(const FecInfo& info, char* out, size_t out_size);

}  // namespace norrel
