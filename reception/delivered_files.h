// The files this station delivered whole (complete, or completed by the
// repair), so that a later pass of the carousel that would only continue them
// is not received again, and a repeat that fails never replaces them.
//
// A file is known by its transmission id, its destination name (fdir and
// fname), its size and its segment; the FEC file of a pair (odd id, save
// modes 3 and 4) stands for its data file, whose size its header does not
// carry. What is remembered is forgotten after a day, when the data file's
// header of a fresh pass comes (rcv_flags bit 1 clear: the server begins the
// file anew), or when its data file comes with another size; at most
// kDeliveredRemembered files are held, the oldest forgotten first.
//
// Ages are told by the Clock given (the station's).
//
// Thread contract: process-wide, one lock; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "reception/rx_block.h"
#include "reception/wire.h"

namespace norrel {

inline constexpr size_t kDeliveredRemembered = 4096;
inline constexpr int64_t kDeliveredRememberedSeconds = 24 * 3600;

struct FileIdentity {
  uint32_t id = 0;       // the data file's id
  uint32_t segment = 0;  // segment_high * 65536 + segment
  std::string name;      // fdir (ending in "/", every separator "/") and fname
  uint32_t size = 0;     // the data file's size; unknown (0) for a FEC file's header
  bool fec = false;      // taken from the FEC file of a pair
};

FileIdentity file_identity(const HeaderPacket& h);
FileIdentity file_identity(const RxBlock& b);

// Remembers f (not from a FEC file's header) as delivered whole now.
void remember_delivered_whole(const FileIdentity& f, Clock& clock);
// True when f was delivered whole within the day. The data file of f with
// another size makes the station forget the one remembered.
bool delivered_whole(const FileIdentity& f, Clock& clock);
// Forgets f, whatever its size.
void forget_delivered(const FileIdentity& f);
// Forgets everything (tests).
void forget_all_delivered();
size_t delivered_remembered();

}  // namespace norrel
