// Names of received files in log lines and on the status line, directory
// creation, the destination of a delivered file and the checks on the names
// that come from the network.
//
// Results: plan_destination and its callers give a DestinationFault (kNone
// when the name may be delivered); the checks give true when a name has the
// fault they look for.
//
// Thread contract: no state; any thread. make_parent_dirs writes log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/text.h"  // base_name

namespace norrel {

// fname, without its last four characters when id is odd (the FEC file of a
// pair); a name shorter than four characters stays whole.
std::string display_name(std::string_view fname, uint32_t id);

// Creates every directory named by the path up to each separator after the
// first (a drive or leading root is stepped over); logs each one created.
void make_parent_dirs(const char* path);

// Destination directory for fdir: absolute directories below RootDir,
// relative ones below HomeDir. Changes every "\" of fdir to "/" in place.
std::string destination_path(const ServiceConfig& settings, char* fdir);

// Checks on names that come from the network. Control characters: bytes
// below 0x20, DEL, and the C1 controls, whether encoded in UTF-8 (C2 80 to
// C2 9F) or as bytes 0x80-0x9F that no valid UTF-8 sequence holds.
bool has_control_chars(std::string_view text);
// A ".." component (separators "/" and "\").
bool has_dotdot_component(std::string_view path);

enum class DestinationFault : int32_t { kNone = 0, kUnsafe = 1, kTooLong = 2 };

// Where a file goes, built from fdir and its name the way destination_path
// does and then normalised. base: HomeDir or RootDir with "/" separators and
// a trailing "/" (empty: the current directory); dir: the directory beneath
// base, no empty, "." or ".." components, no leading or trailing "/" ("" for
// base itself); leaf: the file's name in dir; path: base + dir + "/" + leaf.
struct Destination {
  std::string base, dir, leaf, path;
};

// Longest destination (with ".SEQ" where one goes along): the path areas of
// the records. NAME_MAX and PATH_MAX are both larger, so this bound keeps
// every component and the whole path within them too.
inline constexpr size_t kDestinationMax = 255;

// Plans the destination of name sent in fdir. kUnsafe: control characters,
// a ".." anywhere (also one uncovered by dropping a drive), an empty, "." or
// ".." name, an absolute fdir while RootDir is empty (except from a trusted
// sender, whose file then goes to that absolute directory: base "/", a drive
// dropped), a drive with a relative directory while RootDir is empty, or a
// name ending in ".SEQ", ".NAK" or ".NORREL" (any case: the station's own
// companions); kTooLong: path, or path + ".SEQ" when with_seq, is longer
// than kDestinationMax. *out is filled only for kNone.
DestinationFault plan_destination(const ServiceConfig& settings, std::string_view fdir,
                                  std::string_view name, bool with_seq, Destination* out,
                                  bool trusted_sender = false);
// The fault of the destination a record of this header delivers to: the
// display name for save modes 3 and 4, whose .SEQ goes along in modes 2 and
// above except 3.
DestinationFault record_destination_fault(const ServiceConfig& settings, std::string_view fdir,
                                          std::string_view fname, uint32_t id, int8_t save_mode,
                                          bool trusted_sender = false);
// plan_destination(fdir, fname, false) is not kNone.
bool destination_refused(const ServiceConfig& settings, std::string_view fdir,
                         std::string_view fname);

}  // namespace norrel
