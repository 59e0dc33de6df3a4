// File repair: completes a received data file in place from the parity packets
// of its FEC file, using the two .SEQ files to know which packets arrived.
//
// Thread contract: fecdec may run in several threads at once on different
// files; they share only the field tables and the matrix cache files.
#pragma once

#include <cstdint>

#include "fec/fec_info.h"
#include "fec/packet_list.h"

namespace norrel {

// Everything the block loop needs for one file.
struct RepairJob {
  int fec_fd = -1;          // FEC file, read
  int data_read_fd = -1;    // data file, read
  int data_update_fd = -1;  // data file, read and write
  PacketList data_list;     // from the data file's .SEQ
  PacketList fec_list;      // from the FEC file's .SEQ
  FecInfo info{};           // header of the FEC file
  const char* fec_directory = nullptr;  // matrix cache directory; nullptr/"" = "./"
  const char* data_path = nullptr;
  const char* fec_path = nullptr;
};

// Repairs data_path. packet_size 0 lets the lists find it from their lines;
// file_size 0 takes the data file's size on disk. fec_directory ends with a
// separator (the caller creates it); nullptr or "" means "./".
// Returns 1 when the file is complete (needed no repair, or every damaged
// block was rebuilt), 0 when it is not. Log lines end in "(fecdec)" or start
// with "fecdec:". On success with a nonzero header mtime the data file gets
// that access and modification time.
// Beyond the usual lines: a header that cannot be used (malformed, values
// that make repair impossible, or an Fsz other than a nonzero file_size) gives
// "fecdec: cannot repair %s - bad fec info in %s (%s)" at priority 3; a block
// whose rebuilt packets could not be written gives "file %s block %u repair
// failed: decoding error (fecdec)" at 6 and counts as failed. The data file
// is never opened through a symbolic link.
int fecdec(const char* data_path, const char* data_seq_path, const char* fec_path,
           const char* fec_seq_path, uint32_t packet_size, const char* fec_directory,
           uint32_t file_size);

// Walks the blocks of job, rebuilds what can be rebuilt, appends the repair
// report. Returns the number of blocks that were not rebuilt.
uint32_t fecdec_blocks(RepairJob& job);

// Fills every lost source position (index[i] < 0, i < k) with the next present
// parity packet (k <= j < n, index[j] >= 0), in increasing order; n − 1 when
// none is left. Returns the number of positions filled.
uint32_t assign_parity_packets(int32_t* index, uint32_t k, uint32_t n);

}  // namespace norrel
