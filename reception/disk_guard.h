// TempDir for the receptions in progress: the temporary paths they hold, the
// room promised to them, and the removal of temporary files that no pass
// will continue. Space is measured through the station's Files, refusals are
// throttled on its Clock.
//
// Results: true when admitted or claimed; false when refused (logged where
// said).
//
// A reception in progress holds a promise of what it may still write (its
// announced size, less what a continued file already holds; for an untrusted
// sender a window of it at a time) until its record is released, so that
// many announced files cannot together fill the disk that each alone would
// fit on, and announcements alone cannot promise the disk away.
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

// Who asks for room. A trusted sender's pass is promised all it may write at
// its header. Any other sender's pass is promised a window at a time
// (kUntrustedRoomWindow beyond what it has received), and the untrusted
// passes together never take the share of the room kept for trusted ones
// (trust_share of what may be promised; none is kept where nobody is trusted).
struct RoomClaim {
  bool trusted = true;
  bool share_kept = false;
};
inline constexpr uint64_t kUntrustedRoomWindow = 16u << 20;

// What a pass is promised next: amount (bytes it may write beyond what it
// has received) and the count of received bytes at which it asks again
// (UINT64_MAX: nothing more to ask). need: what the pass may write in all.
struct RoomGrant {
  uint64_t amount = 0;
  uint64_t more_room_at = UINT64_MAX;
};
RoomGrant room_grant(uint64_t need, uint64_t received, bool trusted);

// The temporary paths held by started records, process-wide, so that two
// records never write one file. claim fails when already held.
bool temp_path_claim(const char* path);
void temp_path_unclaim(const char* path);
bool temp_path_held(const char* path);

// True when a transmission of fsize bytes whose temporary file is temp_path
// (continued: an earlier pass's file is reopened) may start: what it is
// promised must leave MinFreeMB free on TempDir beside the promises to the
// receptions in progress (within its share, for an untrusted claim), and
// free inodes above a floor (MinFreeMB 0: no check at all). A refusal is
// logged at priority 3 (throttled). On true, the promise is held under
// temp_path until temp_space_release(temp_path), and *more_room_at (if
// given) says when to call temp_space_more.
bool temp_space_admit(const Station& st, int32_t min_free_mb, uint32_t id, uint64_t fsize,
                      const char* temp_path, bool continued, RoomClaim claim = {},
                      uint64_t* more_room_at = nullptr);
// The next window of an untrusted pass that has received `received` bytes,
// checked as at the header. False (logged, throttled): no room is promised
// any more and the caller discards the pass. fsize and id for the line.
bool temp_space_more(const Station& st, int32_t min_free_mb, uint32_t id, uint64_t fsize,
                     const char* temp_path, uint64_t received, uint64_t* more_room_at);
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
