// Room on TempDir for new receptions, and the removal of temporary files that
// no pass will continue.
//
// A reception in progress holds a reservation of what it may still write
// (its announced size, less what a continued file already holds) until its
// record is released, so that many announced files cannot together fill the
// disk that each alone would fit on.
//
// Thread contract: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/station.h"

namespace norrel {

// True when a transmission of fsize bytes whose temporary file is temp_path
// (continued: an earlier pass's file is reopened) may start: it must leave
// min_free_mb (MinFreeMB as in force) free on TempDir beside the reservations
// of the receptions in progress, and free inodes above a floor (0: no check).
// A refusal is logged at priority 3
// (throttled). On true, the reservation is held under temp_path until
// temp_space_release(temp_path).
bool temp_space_admit(int32_t min_free_mb, uint32_t id, uint64_t fsize, const char* temp_path,
                      bool continued);
void temp_space_release(const char* temp_path);
// Bytes reserved by receptions in progress (tests, health).
uint64_t temp_space_reserved();

// Deletes this station's temporary files (norrel_<id>_<mode>.NORREL and its
// .SEQ and .NAK companions, regular files owned by this user) in TempDir that
// were last modified more than max_age_days (TempMaxAgeDays) before now and
// are held by no record, with a line each. Nothing else is ever deleted.
// Returns the count; 0 days: none.
int sweep_old_temp_files(const ServiceConfig& settings, int32_t max_age_days, time_t now);
// Starts the worker that sweeps at start, then daily, and soon after a reload
// has changed TempMaxAgeDays (0: no sweep). False when it could not be
// started. The station must outlive the worker.
bool start_temp_sweeper(const Station& station);

}  // namespace norrel
