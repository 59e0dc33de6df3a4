// The systematic erasure code: an n x k generator matrix over GF(2^16), the
// decoding matrix of a damaged block, and the block decoder that rebuilds lost
// source packets straight from the data file and the FEC file.
//
// Thread contract: a FecCode is owned by one repair at a time; every function
// here may run concurrently on different objects. The field tables are shared
// read-only (gf16.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norrel {

// XORed into the check word; lets fec_free tell a code object from anything else.
inline constexpr uint32_t kFecCheckConstant = 0x4E52C0DEu;

struct FecCode {
  uint32_t check;    // k ^ n ^ (uint32_t)(uintptr_t)matrix ^ kFecCheckConstant
  int32_t k;         // source packets per block
  int32_t n;         // packets per block, source and parity
  uint16_t* matrix;  // n rows of k elements, row-major; rows 0..k-1 the identity
};

// The check word the object must carry (computed from k, n and matrix).
uint32_t fec_check_word(const FecCode& code);

// Memory for code objects, matrices and buffers. Returns only on success: on
// failure writes "-- malloc failure allocating %s\n" (label) to standard error
// and ends the process with status 1. Labels in use: "new_code" (code object,
// also when loaded from a cache file), "bufSrc", "indxc", "indxr", "ipiv",
// " ## __LINE__ ## " (everything else). Release with fec_release().
void* fec_alloc(size_t size, const char* label);
void fec_release(void* p);

// A new code with the generator matrix G = V · inverse(top of V), top rows set
// to the identity (its elements found as Lagrange coefficients, O(n·k)).
// nullptr (and "Invalid parameters k %d n %d GF_SIZE %d" on standard error
// and in the log at priority 3) when k > 65536, n > 65536, k > n or k < 1. A
// code loaded elsewhere (matrix cache) is built with
// fec_alloc("new_code") for the object, fec_alloc(" ## __LINE__ ## ") for the
// matrix, and code->check = fec_check_word(*code).
FecCode* fec_create_code(int k, int n);

// Frees matrix and object when the check word matches; otherwise writes
// "bad parameters to fec_free\n" to standard error and frees nothing.
void fec_free(FecCode* code);

// The full k x k decoding matrix of a block (the slow general form): row i is
// e_i when index[i] < k, G row index[i] when k <= index[i] < n; inverted with
// gf_invert_matrix. nullptr on "decode: invalid index %d (max %d)\n" or an
// inversion failure. index has k entries. Release with fec_release().
uint16_t* fec_decoding_matrix(const FecCode* code, const int32_t* index);

// Only the rows of the lost positions (index[i] >= k) of the decoding matrix,
// in increasing position order: solves the e x e system of the lost columns
// (O(e^3 + e^2·k)), or for many losses interpolates over the packets' points
// (O(e·k)), instead of inverting k x k. Rows are identical to those of
// fec_decoding_matrix. rows receives e·k elements, lost (may be nullptr) the e
// positions. Returns e (0 when nothing is lost), or -1 with the same standard
// error texts as fec_decoding_matrix on failure. Caller sizes rows for k·k
// elements if it does not know e beforehand.
int fec_decoding_rows(const FecCode* code, const int32_t* index, uint16_t* rows, int32_t* lost);

// Where one block lives. Bases are byte offsets; reads use pread (or a view),
// writes pwrite. source_fd and output_fd may be the same descriptor (the data
// file opened for update) or two descriptors of the same file.
struct FecBlockFiles {
  int source_fd = -1;       // data file, read: source packet x at source_base + x·Psz
  int64_t source_base = 0;  // the block's first byte
  int parity_fd = -1;       // FEC file, read: parity packet x at parity_base + (x-k)·Psz
  int64_t parity_base = 0;  // the block's first parity packet
  int output_fd = -1;       // data file, written: lost position i at output_base + i·Psz
  int64_t output_base = 0;  // normally equal to source_base
  // Optional read-only mappings of the two input files from offset 0
  // (nullptr: none). A whole packet of Psz bytes inside a view is read in
  // place; any other (a short last packet, one past the view) goes through
  // pread as without a view. Never written through.
  const uint8_t* source_view = nullptr;
  uint64_t source_view_size = 0;
  const uint8_t* parity_view = nullptr;
  uint64_t parity_view_size = 0;
};

// Rebuilds the lost source packets of one block (index[i] >= k) and writes
// those that hold file data (i < ceil(block_length / Psz); the last one cut at
// block_length). Every surviving packet is read once and all lost positions
// are rebuilt in one pass, in stripes of bounded memory (per-thread buffers,
// kept for the next block); bytes written are identical to
// fec_decode_block_reference. Positions past the block's data, the file's
// bytes behind block_length and short reads count as zero bytes; only lost
// positions are written. index has k entries (a present source packet stands
// at its own position; a lost one names a parity packet; negative entries are
// rejected as invalid). Safe to call from several threads on different files.
// Returns the number of packets written, or -1 when nothing was written: no
// code, k mismatch, Psz of 0 or odd ("decode: bad packet size %u\n"),
// block_length > k·Psz ("decode: bad block length %u\n"), an invalid index or
// a singular matrix (standard error texts as above), or a failed write
// (whatever was written before it stays).
int fec_decode_block(const FecBlockFiles& files, const int32_t* index, int k, uint32_t packet_size,
                     uint32_t block_length, const FecCode* code);

// What fec_decode_block would write, kept in memory: pieces of bytes and the
// output offsets they go to, in the order the decoder makes them.
struct FecRebuilt {
  struct Piece {
    int64_t offset;  // in the output file
    size_t at;       // in bytes
    size_t length;
  };
  std::vector<uint8_t> bytes;
  std::vector<Piece> pieces;
};

// fec_decode_block without the writes: the rebuilt bytes go to *out (cleared
// first; files.output_fd is not used). Same results, -1 never for a write.
// Lets one thread write what several decoded.
int fec_rebuild_block(const FecBlockFiles& files, const int32_t* index, int k, uint32_t packet_size,
                      uint32_t block_length, const FecCode* code, FecRebuilt* out);
// Writes the pieces of rebuilt to fd, adjacent ones with one pwritev. false on
// a failed write (whatever was written before it stays).
bool fec_write_rebuilt(int fd, const FecRebuilt& rebuilt);

// The plain form: full decoding matrix (inverted by the table method), two
// packet buffers, every input packet re-read for every lost position, table
// multiply. Same arguments and result. For tests and benchmarks.
int fec_decode_block_reference(const FecBlockFiles& files, const int32_t* index, int k,
                               uint32_t packet_size, uint32_t block_length, const FecCode* code);

// In-memory decode of one block: packets[c] is the packet standing at position
// c (packet index[c]; nullptr counts as zeros), out[i] receives lost position i
// (entries of present positions are not touched and may be nullptr). bytes is
// even. Returns the number of lost positions rebuilt, or -1 as above.
int fec_decode_packets(const FecCode* code, const int32_t* index, const uint8_t* const* packets,
                       uint8_t* const* out, size_t bytes);

}  // namespace norrel
