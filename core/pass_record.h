// A finished pass of a file as the station counts it, with the words that
// name its outcome. Health counts these and the ledger writes them; neither
// needs the other to describe one.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace norrel {

// An IPv4 address in host byte order, (a << 24) | (b << 16) | (c << 8) | d.
std::string ipv4_host_text(uint32_t addr);

// A data channel: group (host byte order) and UDP port.
struct ChannelKey {
  uint32_t group = 0;
  uint16_t port = 0;
  bool operator==(const ChannelKey&) const = default;
  auto operator<=>(const ChannelKey&) const = default;
};
// "a.b.c.d:port".
std::string channel_text(ChannelKey key);

enum class FileOutcome : uint8_t {
  kDelivered,   // delivered as received
  kRepaired,    // completed by the FEC repair and delivered
  kKept,        // left in TempDir for the next pass of the carousel
  kWithErrors,  // delivered incomplete, with its .SEQ
  kDeleted,     // deleted; DeleteReason says why
};
inline constexpr int kFileOutcomeCount = 5;

enum class DeleteReason : uint8_t {
  kNone,  // not deleted
  kSaveMode,
  kUnsafeDestination,
  kMoveFailed,
  kRepairFailed,
  kOther,
  kAlreadyDelivered,  // a continued pass that failed, of a file delivered whole before
};
inline constexpr int kDeleteReasonCount = 7;

// Words used in the ledger, the metrics and the JSON ("delivered", "repaired",
// "kept", "with_errors", "deleted"; "", "save_mode", "unsafe_destination",
// "move_failed", "repair_failed", "other", "already_delivered").
const char* outcome_name(FileOutcome outcome);
const char* reason_name(DeleteReason reason);

// One finished pass of a file.
struct PassRecord {
  int64_t time_ms = 0;  // end of the pass, ms since the epoch (0: Health's clock)
  ChannelKey channel;
  uint32_t sender = 0;  // host byte order
  uint32_t id = 0;
  std::string name;         // as sent: may hold any bytes
  std::string destination;  // where the file went, or would have gone
  uint64_t size = 0;        // announced size in bytes
  FileOutcome outcome = FileOutcome::kDelivered;
  DeleteReason reason = DeleteReason::kNone;  // for kDeleted
  uint64_t packets_expected = 0;
  uint64_t packets_received = 0;
  uint64_t packets_rebuilt = 0;  // by the FEC repair
  bool continued = false;        // the pass continues an earlier one (rcv_flags bit 1)
  uint32_t segment = 0;          // segment_high * 65536 + segment: with id, name and size the file
  bool repair = false;           // the pass went through the FEC repair (save modes 3, 4)
  // Filled by Health::pass_finished:
  uint64_t packets_lost = 0;  // expected less received
  uint32_t pass = 0;          // 1 for a first pass, then counted per transmission
};

}  // namespace norrel
