#include "reception/disk_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

// Free inodes kept back: a flood of small files must not take the last ones.
constexpr uint64_t kInodeFloorMin = 64;
constexpr uint64_t kInodeFloorPercent = 1;
// At most one refusal line per reason in this many seconds.
constexpr int64_t kRefusalLineSeconds = 10;
constexpr int64_t kSecondsPerDay = 24 * 3600;

struct Promise {
  uint64_t amount;  // bytes promised now
  uint64_t need;    // what the pass may write in all
  RoomClaim claim;
};

struct Reservations {
  Mutex mu;
  std::map<std::string, Promise> held GUARDED_BY(mu);
  uint64_t total GUARDED_BY(mu) = 0;
  uint64_t untrusted GUARDED_BY(mu) = 0;     // of total
  int64_t last_line[3] GUARDED_BY(mu) = {};  // per reason, monotonic s
  uint64_t quiet[3] GUARDED_BY(mu) = {};     // refusals not logged since the last line
};
Reservations& reservations() {
  static auto* r = new Reservations;  // never destroyed: detached workers
  return *r;
}

struct TempClaims {
  Mutex mu;
  std::set<std::string> held GUARDED_BY(mu);
};
TempClaims& temp_claims() {
  static auto* c = new TempClaims;  // never destroyed: detached workers
  return *c;
}

std::string dir_of(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
}

uint64_t allocated_bytes(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return uint64_t(st.st_blocks) * 512;
}

enum Reason { kNoRoom = 0, kNoInodes = 1, kNoMoreRoom = 2 };

// A refusal of this reason is logged now (and the quiet ones since are told).
bool line_due(Reservations& r, int64_t now, int reason, uint64_t* quiet) REQUIRES(r.mu) {
  if (r.last_line[reason] != 0 && now - r.last_line[reason] < kRefusalLineSeconds) {
    ++r.quiet[reason];
    return false;
  }
  r.last_line[reason] = now == 0 ? 1 : now;
  *quiet = r.quiet[reason];
  r.quiet[reason] = 0;
  return true;
}

// What TempDir can give: false when it cannot be measured (nothing is refused).
struct Room {
  uint64_t free_bytes = 0, free_inodes = 0, inode_floor = 0;
  bool inodes_known = false;
};
bool measure(Files& files, const std::string& dir, Room* room) {
  FreeSpace space;
  if (!files.free_space(dir, &space)) return false;
  room->free_bytes = space.bytes;
  // File systems without an inode table report none at all.
  if (space.inodes_total > 0) {
    room->inodes_known = true;
    room->inode_floor = std::max(kInodeFloorMin, space.inodes_total * kInodeFloorPercent / 100);
    room->free_inodes = space.inodes;
  }
  return true;
}

// Whether amount more bytes may be promised beside in_use (untrusted_in_use
// of them to untrusted passes) on a disk with free_bytes, keeping keep free.
bool room_admits(uint64_t free_bytes, uint64_t keep, uint64_t in_use, uint64_t untrusted_in_use,
                 uint64_t amount, const RoomClaim& claim) {
  if (free_bytes < keep) return false;
  return trust_share(free_bytes - keep, claim.share_kept)
      .admits(in_use, untrusted_in_use, amount, claim.trusted);
}

void hold(Reservations& r, const std::string& path, const Promise& p) REQUIRES(r.mu) {
  auto [it, fresh] = r.held.emplace(path, p);
  if (!fresh) {
    r.total -= it->second.amount;
    if (!it->second.claim.trusted) r.untrusted -= it->second.amount;
    it->second = p;
  }
  r.total += p.amount;
  if (!p.claim.trusted) r.untrusted += p.amount;
}

}  // namespace

RoomGrant room_grant(uint64_t need, uint64_t received, bool trusted) {
  RoomGrant g;
  const uint64_t left = need - std::min(need, received);
  if (trusted || left <= kUntrustedRoomWindow) {
    g.amount = left;
    return g;
  }
  g.amount = kUntrustedRoomWindow;
  // Asked again with half the window left, so packets never wait for room.
  g.more_room_at = received + kUntrustedRoomWindow / 2;
  return g;
}

bool temp_path_claim(const char* path) {
  TempClaims& c = temp_claims();
  MutexLock lock(c.mu);
  return c.held.insert(path).second;
}

void temp_path_unclaim(const char* path) {
  TempClaims& c = temp_claims();
  MutexLock lock(c.mu);
  c.held.erase(path);
}

bool temp_path_held(const char* path) {
  TempClaims& c = temp_claims();
  MutexLock lock(c.mu);
  return c.held.count(path) != 0;
}

bool temp_space_admit(const Station& st, int32_t min_free_mb, uint32_t id, uint64_t fsize,
                      const char* temp_path, bool continued, RoomClaim claim,
                      uint64_t* more_room_at) {
  uint64_t need = fsize;
  if (continued) {
    uint64_t have = allocated_bytes(temp_path);
    need = have >= need ? 0 : need - have;
  }
  const RoomGrant grant = room_grant(need, 0, claim.trusted);
  std::string dir = dir_of(temp_path);
  Room room;
  const bool checked = min_free_mb > 0 && measure(st.files(), dir, &room);
  const int64_t now = st.clock().monotonic_seconds();
  Reservations& r = reservations();
  MutexLock lock(r.mu);
  int reason = -1;
  const uint64_t keep = uint64_t(min_free_mb) << 20;
  if (checked) {
    if (!room_admits(room.free_bytes, keep, r.total, r.untrusted, grant.amount, claim))
      reason = kNoRoom;
    else if (room.inodes_known && room.free_inodes < room.inode_floor)
      reason = kNoInodes;
  }
  if (reason >= 0) {
    uint64_t quiet = 0;
    if (!line_due(r, now, reason, &quiet)) return false;
    if (reason == kNoRoom)
      log_write(kLogErr,
                "create_block: transmission %u of %llu bytes ignored: %llu MB free on %s, "
                "%llu MB promised to receptions in progress, MinFreeMB %d (%llu more since)",
                id, static_cast<unsigned long long>(fsize),
                static_cast<unsigned long long>(room.free_bytes >> 20), dir.c_str(),
                static_cast<unsigned long long>(r.total >> 20), min_free_mb,
                static_cast<unsigned long long>(quiet));
    else
      log_write(kLogErr,
                "create_block: transmission %u ignored: %llu inodes free on %s, below %llu "
                "(%llu more since)",
                id, static_cast<unsigned long long>(room.free_inodes), dir.c_str(),
                static_cast<unsigned long long>(room.inode_floor),
                static_cast<unsigned long long>(quiet));
    return false;
  }
  hold(r, temp_path, Promise{grant.amount, need, claim});
  if (more_room_at) *more_room_at = checked ? grant.more_room_at : UINT64_MAX;
  return true;
}

bool temp_space_more(const Station& st, int32_t min_free_mb, uint32_t id, uint64_t fsize,
                     const char* temp_path, uint64_t received, uint64_t* more_room_at) {
  std::string dir = dir_of(temp_path);
  Room room;
  const bool checked = min_free_mb > 0 && measure(st.files(), dir, &room);
  const int64_t now = st.clock().monotonic_seconds();
  Reservations& r = reservations();
  MutexLock lock(r.mu);
  auto it = r.held.find(temp_path);
  if (it == r.held.end()) {
    *more_room_at = UINT64_MAX;  // released meanwhile: nothing to extend
    return true;
  }
  Promise p = it->second;
  const RoomGrant grant = room_grant(p.need, received, p.claim.trusted);
  // What it received is on the disk now: the free space shows it.
  const uint64_t others = r.total - p.amount;
  const uint64_t untrusted_others = r.untrusted - (p.claim.trusted ? 0 : p.amount);
  if (checked && !room_admits(room.free_bytes, uint64_t(min_free_mb) << 20, others,
                              untrusted_others, grant.amount, p.claim)) {
    uint64_t quiet = 0;
    if (line_due(r, now, kNoMoreRoom, &quiet))
      log_write(kLogErr,
                "file %s: transmission %u discarded after %llu of %llu bytes, no more room "
                "promised: %llu MB free on %s, %llu MB promised to receptions in progress, "
                "MinFreeMB %d (%llu more since)",
                base_name(temp_path).c_str(), id, static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(fsize),
                static_cast<unsigned long long>(room.free_bytes >> 20), dir.c_str(),
                static_cast<unsigned long long>(others >> 20), min_free_mb,
                static_cast<unsigned long long>(quiet));
    return false;
  }
  p.amount = grant.amount;
  hold(r, temp_path, p);
  *more_room_at = checked ? grant.more_room_at : UINT64_MAX;
  return true;
}

void temp_space_release(const char* temp_path) {
  Reservations& r = reservations();
  MutexLock lock(r.mu);
  auto it = r.held.find(temp_path);
  if (it == r.held.end()) return;
  r.total -= it->second.amount;
  if (!it->second.claim.trusted) r.untrusted -= it->second.amount;
  r.held.erase(it);
}

uint64_t temp_space_reserved() {
  Reservations& r = reservations();
  MutexLock lock(r.mu);
  return r.total;
}

int sweep_old_temp_files(const ServiceConfig& settings, int32_t max_age_days, time_t now) {
  if (max_age_days <= 0) return 0;
  const std::string dir = settings.TempDir;
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return 0;
  }
  static const std::regex kName("norrel_[0-9]+_[0-9]+\\.NORREL(\\.SEQ|\\.NAK)?");
  const time_t limit = now - time_t(max_age_days) * 86400;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!std::regex_match(name, kName)) continue;
    struct stat st {};
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_mtime >= limit) continue;
    // A companion belongs to the record of its temporary file.
    std::string owner = dir + name.substr(0, name.find(".NORREL") + 7);
    if (temp_path_held(owner.c_str())) continue;
    if (unlinkat(dfd, name.c_str(), 0) != 0) continue;
    ++removed;
    log_write(kLogInfo, "file %s deleted: not continued for more than %d days (TempMaxAgeDays)",
              name.c_str(), max_age_days);
  }
  closedir(d);
  return removed;
}

bool start_temp_sweeper(const Station& station) {
  return worker_start(WorkerKind::kOther, [&station](std::stop_token stop) {
    Clock& clock = station.clock();
    Mutex mu;  // the wait's own: it guards nothing
    std::condition_variable_any wake;
    int32_t swept_with = 0;  // the age of the last sweep; 0: none yet
    int64_t last = clock.monotonic_seconds();
    while (!stop.stop_requested()) {
      int32_t days = station.live().get()->TempMaxAgeDays;
      const int64_t now = clock.monotonic_seconds();
      if (days > 0 && (days != swept_with || now - last >= kSecondsPerDay)) {
        sweep_old_temp_files(station.settings(), days, clock.wall_seconds());
        swept_with = days;
        last = now;
      }
      // A reload is seen within the minute.
      MutexLock lock(mu);
      wake.wait_for(mu, stop, std::chrono::minutes(1), [] { return false; });
    }
  });
}

}  // namespace norrel
