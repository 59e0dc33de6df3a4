// Matrix cache files: a finished FecCode for (k, n) kept in the FEC directory
// as "<dir>fec_matrix<k>x<n>.VDM", so that later repairs need not build it.
//
// Layout (little-endian): u32 check word, u32 k, u32 n, u32 low half of the
// matrix address (offsets 0, 4, 8, 12; only k and n are read back), then the
// n x k matrix of u16 elements, row-major. 16 + 2·k·n bytes in all.
//
// Thread contract: any thread; files are written under a temporary name and
// renamed, so a concurrent reader sees either no file or a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fec/fec_code.h"

namespace norrel {

inline constexpr size_t kMatrixHeadSize = 16;
inline constexpr size_t kMatrixPathMax = 260;  // buffer for the file name, NUL included

// "<directory>fec_matrix<k>x<n>.VDM"; empty when it would not fit in 259 characters.
std::string fec_matrix_path(const char* directory, int k, int n);

// Writes code to path (via a temporary file in the same directory). Returns 1
// when written, 0 when the file could not be created ("open(wb, %s) failed
// (%m)" at priority 3) or written. Logs "write vdm matrix to file %s" at 7.
int fec_write_matrix_file(const FecCode* code, const char* path);

// The code for (k, n): read from the cache file when it is exactly
// 16 + 2·k·n bytes, its head holds k and n and its top rows are the identity;
// otherwise built with fec_create_code and (re)written. nullptr only when no
// code exists for k and n. Free with fec_free.
FecCode* fec_load_code(int k, int n, const char* directory);

// Builds a code object from the bytes of a cache file; nullptr when they are
// not a valid cache file for (k, n). For the loader and the fuzzer.
FecCode* fec_parse_matrix_file(const uint8_t* data, size_t size, int k, int n);

}  // namespace norrel
