#include "core/pass_record.h"

#include <cstdio>
#include <string>

namespace norrel {

std::string ipv4_host_text(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

std::string channel_text(ChannelKey key) {
  return ipv4_host_text(key.group) + ":" + std::to_string(key.port);
}

const char* outcome_name(FileOutcome o) {
  switch (o) {
    case FileOutcome::kDelivered:
      return "delivered";
    case FileOutcome::kRepaired:
      return "repaired";
    case FileOutcome::kKept:
      return "kept";
    case FileOutcome::kWithErrors:
      return "with_errors";
    case FileOutcome::kDeleted:
      return "deleted";
  }
  return "other";
}

const char* reason_name(DeleteReason r) {
  switch (r) {
    case DeleteReason::kNone:
      return "";
    case DeleteReason::kSaveMode:
      return "save_mode";
    case DeleteReason::kUnsafeDestination:
      return "unsafe_destination";
    case DeleteReason::kMoveFailed:
      return "move_failed";
    case DeleteReason::kRepairFailed:
      return "repair_failed";
    case DeleteReason::kOther:
      return "other";
    case DeleteReason::kAlreadyDelivered:
      return "already_delivered";
  }
  return "other";
}

}  // namespace norrel
