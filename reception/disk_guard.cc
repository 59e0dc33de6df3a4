#include "reception/disk_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/workers.h"
#include "reception/rx_block.h"

namespace norrel {
namespace {

// Free inodes kept back: a flood of small files must not take the last ones.
constexpr uint64_t kInodeFloorMin = 64;
constexpr uint64_t kInodeFloorPercent = 1;
// At most one refusal line per reason in this many seconds.
constexpr int64_t kRefusalLineSeconds = 10;

struct Reservations {
  std::mutex mu;
  std::map<std::string, uint64_t> held;  // guarded by mu
  uint64_t total = 0;                    // guarded by mu
  int64_t last_line[2] = {};             // guarded by mu; per reason, monotonic s
  uint64_t quiet[2] = {};                // refusals not logged since the last line
};
Reservations& reservations() {
  static auto* r = new Reservations;  // never destroyed: detached workers
  return *r;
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

}  // namespace

bool temp_space_admit(const ServiceConfig& settings, uint32_t id, uint64_t fsize,
                      const char* temp_path, bool continued) {
  uint64_t need = fsize;
  if (continued) {
    uint64_t have = allocated_bytes(temp_path);
    need = have >= need ? 0 : need - have;
  }
  std::string dir = dir_of(temp_path);
  struct statvfs vfs {};
  bool measured = statvfs(dir.c_str(), &vfs) == 0;
  Reservations& r = reservations();
  std::lock_guard<std::mutex> lock(r.mu);
  int reason = -1;
  uint64_t free_bytes = 0, free_inodes = 0, inode_floor = 0;
  const uint64_t keep = uint64_t(settings.MinFreeMB) << 20;
  if (measured && settings.MinFreeMB > 0) {
    free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    uint64_t promised = r.total + need;
    if (free_bytes < promised || free_bytes - promised < keep) reason = 0;
    // File systems without an inode table report none at all.
    if (vfs.f_files > 0) {
      inode_floor = std::max(kInodeFloorMin, uint64_t(vfs.f_files) * kInodeFloorPercent / 100);
      free_inodes = vfs.f_favail;
      if (reason < 0 && free_inodes < inode_floor) reason = 1;
    }
  }
  if (reason >= 0) {
    int64_t now = reception_monotonic_now();
    if (r.last_line[reason] == 0 || now - r.last_line[reason] >= kRefusalLineSeconds) {
      r.last_line[reason] = now == 0 ? 1 : now;
      uint64_t quiet = r.quiet[reason];
      r.quiet[reason] = 0;
      if (reason == 0)
        log_write(kLogErr,
                  "create_block: transmission %u of %llu bytes ignored: %llu MB free on %s, "
                  "%llu MB promised to receptions in progress, MinFreeMB %d (%llu more since)",
                  id, static_cast<unsigned long long>(fsize),
                  static_cast<unsigned long long>(free_bytes >> 20), dir.c_str(),
                  static_cast<unsigned long long>(r.total >> 20), settings.MinFreeMB,
                  static_cast<unsigned long long>(quiet));
      else
        log_write(kLogErr,
                  "create_block: transmission %u ignored: %llu inodes free on %s, below %llu "
                  "(%llu more since)",
                  id, static_cast<unsigned long long>(free_inodes), dir.c_str(),
                  static_cast<unsigned long long>(inode_floor),
                  static_cast<unsigned long long>(quiet));
    } else {
      ++r.quiet[reason];
    }
    return false;
  }
  auto [it, fresh] = r.held.emplace(temp_path, need);
  if (!fresh) {
    r.total -= it->second;
    it->second = need;
  }
  r.total += need;
  return true;
}

void temp_space_release(const char* temp_path) {
  Reservations& r = reservations();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.held.find(temp_path);
  if (it == r.held.end()) return;
  r.total -= it->second;
  r.held.erase(it);
}

uint64_t temp_space_reserved() {
  Reservations& r = reservations();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.total;
}

int sweep_old_temp_files(const ServiceConfig& settings, time_t now) {
  if (settings.TempMaxAgeDays <= 0) return 0;
  const std::string dir = settings.TempDir;
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return 0;
  }
  static const std::regex kName("norrel_[0-9]+_[0-9]+\\.NORREL(\\.SEQ|\\.NAK)?");
  const time_t limit = now - time_t(settings.TempMaxAgeDays) * 86400;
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
              name.c_str(), settings.TempMaxAgeDays);
  }
  closedir(d);
  return removed;
}

bool start_temp_sweeper(const ServiceConfig& settings) {
  if (settings.TempMaxAgeDays <= 0) return true;
  return worker_start(WorkerKind::kOther, [&settings](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mu);
    while (!stop.stop_requested()) {
      sweep_old_temp_files(settings, time(nullptr));
      wake.wait_for(lock, stop, std::chrono::hours(24), [] { return false; });
    }
  });
}

}  // namespace norrel
