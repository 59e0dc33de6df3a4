// The sender's side of the code, kept outside the receiver's path: writes the
// FEC file of a data file (header area, then the n − k parity packets of every
// block, the last block zero-padded), in the layout the repair reads.
//
// Thread contract: no shared state beyond the field tables; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fec/fec_code.h"

namespace norrel {

struct FecEncodeOptions {
  const char* name = nullptr;  // Fname; nullptr = the data file's base name
  int32_t fill = 0;
  uint32_t r = 0;
  bool mtime_from_file = true;  // else mtime below
  int32_t mtime = 0;
  int32_t ctime = 0;
};

// Parity packets k..n−1 of one block: parity[i − k] = sum over c of
// G[i][c]·source[c], psz bytes each (psz even). source[c] == nullptr counts as
// zeros.
void fec_encode_block(const FecCode* code, const uint8_t* const* source, uint8_t* const* parity,
                      size_t psz);

// Writes fec_path for data_path. 0 on success, -1 on failure (bad parameters:
// psz 0, odd or above 65536, k 0, k > n, n > 65536; a file that cannot be read
// or written; a data file of 4 GiB or more); the reason goes to standard error.
int fec_encode_file(const char* data_path, const char* fec_path, uint32_t psz, uint32_t k,
                    uint32_t n, const FecEncodeOptions& options = {});

}  // namespace norrel
