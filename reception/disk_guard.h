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

namespace norrel {

// True when a transmission of fsize bytes whose temporary file is temp_path
// (continued: an earlier pass's file is reopened) may start: it must leave
// MinFreeMB free on TempDir beside the reservations of the receptions in
// progress, and free inodes above a floor (MinFreeMB 0: no check at all).
// A refusal is logged at priority 3
// (throttled). On true, the reservation is held under temp_path until
// temp_space_release(temp_path).
bool temp_space_admit(const ServiceConfig& settings, uint32_t id, uint64_t fsize,
                      const char* temp_path, bool continued);
void temp_space_release(const char* temp_path);
// Bytes reserved by receptions in progress (tests, health).
uint64_t temp_space_reserved();

// Deletes this station's temporary files (norrel_<id>_<mode>.NORREL and its
// .SEQ and .NAK companions, regular files owned by this user) in TempDir that
// were last modified more than TempMaxAgeDays before now and are held by no
// record, with a line each. Nothing else is ever deleted. Returns the count.
int sweep_old_temp_files(const ServiceConfig& settings, time_t now);
// Starts the worker that sweeps at start and then daily (TempMaxAgeDays 0:
// none). False when it could not be started. settings must outlive the worker.
bool start_temp_sweeper(const ServiceConfig& settings);

}  // namespace norrel
