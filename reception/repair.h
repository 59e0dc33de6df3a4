// The repair thread of a file pair (save_mode 3 and 4): completes the data
// file from its FEC file and delivers it, leaves it for the next carousel pass
// with a .NAK list, delivers it with errors, or deletes it.
//
// Thread contract: a worker body (WorkerKind::kRepair) owning its copy of the
// record; repairs of one pair are serialized process-wide.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/station.h"
#include "reception/rx_block.h"

namespace norrel {

// The names a repair derives from a record of either file of the pair.
struct RepairNames {
  uint32_t pair_id;
  std::string display;      // data file's name
  std::string destination;  // destination_path(fdir) + display
  std::string data, data_seq, fec, fec_seq, nak;
};
// Fills names; turns every "\" of copy.fdir into "/".
RepairNames repair_names(const ServiceConfig& settings, RxBlock& copy);

// Size of the data file for the record's repair: fsize for the data file's
// record; for the FEC file's record the fsize of the latest header block in
// the data file's .SEQ, else the FEC header's Fsz. false when unknown.
bool repair_file_size(const RxBlock& copy, const RepairNames& names, uint32_t* size);

void norreldRepairFile(Station& st, std::stop_token stop, RxBlock copy);

}  // namespace norrel
