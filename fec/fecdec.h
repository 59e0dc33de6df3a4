// File repair: completes a received data file in place from the parity packets
// of its FEC file, using the two .SEQ files to know which packets arrived.
//
// Thread contract: fecdec may run in several threads at once on different
// files; they share only the field tables, the matrix cache files and the
// budget of decode threads (repair_pool.h). A call rebuilds its blocks on
// threads of its own, nicer than the caller, and joins them before it returns.
#pragma once

#include <cstdint>

#include "fec/fec_info.h"
#include "fec/packet_list.h"

namespace norrel {

// Everything the block loop needs for one file.
struct RepairJob {
  int fec_fd = -1;                      // FEC file, read
  int data_read_fd = -1;                // data file, read
  int data_update_fd = -1;              // data file, read and write
  PacketList data_list;                 // from the data file's .SEQ
  PacketList fec_list;                  // from the FEC file's .SEQ
  FecInfo info{};                       // header of the FEC file
  const char* fec_directory = nullptr;  // matrix cache directory; nullptr/"" = "./"
  const char* data_path = nullptr;
  const char* fec_path = nullptr;
  int threads = 0;      // decode threads, 0 = from the shared budget (FecdecOptions)
  int max_repairs = 0;  // the MaxRepairs setting (FecdecOptions)
  // Filled by fecdec_blocks: source packets of the file, those lost, those rebuilt.
  uint64_t source_packets = 0;
  uint64_t source_lost = 0;
  uint64_t source_rebuilt = 0;
};

// What a repair found and did, in packets of the data file.
struct FecdecCounts {
  uint64_t packets = 0;  // the data file's packets (0: its FEC header was not read)
  uint64_t lost = 0;     // not received
  uint64_t rebuilt = 0;  // of those, rebuilt
};

struct FecdecOptions {
  // Threads that rebuild blocks. 0: as many as the budget that all running
  // repairs share allows (MaxRepairs and the cores), at least one.
  int threads = 0;
  // The MaxRepairs setting, which bounds that budget (8 when not positive).
  int max_repairs = 0;
  // When given, filled with the counts of the repair.
  FecdecCounts* counts = nullptr;
};

// Rebuilding a block solves up to min(k, n − k) rows of k elements and applies
// each to a packet; codes for which that is more than this many elements per
// byte of a block (k·Psz) are refused. Real carousels stay far below (k 64,
// n 80, Psz 1400: 0.01); k 1448, n 2896 needs Psz 46 or more.
inline constexpr uint64_t kMaxMatrixElementsPerByte = 32;
bool fecdec_code_affordable(uint32_t k, uint32_t n, uint32_t psz);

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
// failed: decoding error (fecdec)" at 6 and counts as failed; a code that is
// not affordable gives, at the first block to rebuild, "file %s repair
// refused: k %u n %u needs %llu matrix elements per block of %llu bytes
// (fecdec)" at 3, and every block it would rebuild fails without a line of
// its own. The data file is never opened through a symbolic link. Output
// bytes, log lines and the report do not depend on the number of threads.
int fecdec(const char* data_path, const char* data_seq_path, const char* fec_path,
           const char* fec_seq_path, uint32_t packet_size, const char* fec_directory,
           uint32_t file_size, const FecdecOptions& options = {});

// Walks the blocks of job, rebuilds what can be rebuilt, appends the repair
// report. Returns the number of blocks that were not rebuilt.
uint32_t fecdec_blocks(RepairJob& job);

// Fills every lost source position (index[i] < 0, i < k) with the next present
// parity packet (k <= j < n, index[j] >= 0), in increasing order; n − 1 when
// none is left. Returns the number of positions filled.
uint32_t assign_parity_packets(int32_t* index, uint32_t k, uint32_t n);

}  // namespace norrel
