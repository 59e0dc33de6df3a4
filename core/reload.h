// Reading the settings file again while the station runs (SIGHUP).
//
// The keys of ReloadableSettings (TrustedSenders, StatusAllowFrom,
// MinFreeMB, TempMaxAgeDays, AlarmSilenceMinutes) take their new values at
// once, each change in one line at priority 6. Any other key whose value
// changed is named at priority 4 with "takes effect at the next start". A
// settings file that cannot serve (missing, not a file, too large, without
// its [NORRELD] section, with an over-long line) keeps every running value,
// and a value that cannot be used (no number, out of bounds, a list entry
// that is no address or block) keeps that key's running value; either is
// said in a line at priority 3 or 4. Nothing here ends the station.
//
// Thread contract: one reload at a time (the signal watcher's thread); the
// new values reach the other threads through Station::live() and Health.
#pragma once

#include <string>
#include <vector>

#include "core/station.h"

namespace norrel {

struct ReloadReport {
  bool file_read = false;                  // false: every running value kept
  std::vector<std::string> applied;        // keys that took a new value
  std::vector<std::string> refused;        // keys whose new value was refused
  std::vector<std::string> at_next_start;  // changed keys that a start reads
};

// command_line: the switches the station was started with (they still
// override the file).
ReloadReport reload_settings(Station& station, const char* command_line);

}  // namespace norrel
