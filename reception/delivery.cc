#include "reception/delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/beneath.h"
#include "platform/process.h"
#include "platform/spawner.h"
#include "platform/thread_annotations.h"
#include "reception/delivered_files.h"
#include "reception/disk_guard.h"

namespace norrel {

DeliveryDir::~DeliveryDir() { reset(-1); }

DeliveryDir::DeliveryDir(DeliveryDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DeliveryDir& DeliveryDir::operator=(DeliveryDir&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void DeliveryDir::reset(int fd) {
  int err = errno;  // of the open that gave fd
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  errno = err;
}

Status DeliveryDir::open_path(const std::string& dir) {
  reset(open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return ok() ? Status::Ok() : Status::Error("open", errno);
}

namespace {

// ---- the station's own places ------------------------------------------------

struct Place {
  std::string text;     // where it does not exist: the directory (of a file), absolute
  std::string leaf;     // a file's name; empty for a directory
  bool subtree = true;  // everything beneath the directory too
  bool exists = false;  // dev/ino hold the directory's identity
  dev_t dev = 0;
  ino_t ino = 0;
};

// Lexical: the text is what is compared where nothing exists yet.
std::string absolute_normal(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') full = current_directory() + "/" + full;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= full.size(); ++i) {
    if (i < full.size() && full[i] != '/') continue;
    std::string c = full.substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (const std::string& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

// The directory that files named prefix + "name" land in.
std::string directory_of_prefix(const std::string& prefix) {
  size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : prefix.substr(0, slash);
}

Place& add_place(std::vector<Place>* places, const std::string& dir, const std::string& leaf,
                 bool subtree) {
  Place p;
  p.leaf = leaf;
  p.subtree = subtree && leaf.empty();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    p.exists = true;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
  } else {
    p.text = absolute_normal(dir);  // only compared where nothing exists
  }
  places->push_back(std::move(p));
  return places->back();
}

void add_file(std::vector<Place>* places, const std::string& path) {
  if (path.empty()) return;
  size_t slash = path.rfind('/');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return;
  add_place(places, directory_of_prefix(path), leaf, false);
}

void add_dir_setting(std::vector<Place>* places, const char* prefix) {
  if (prefix && prefix[0]) add_place(places, directory_of_prefix(prefix), "", true);
}

// The program's path as first seen: an update that replaces the file later
// must not move the protection to "... (deleted)".
const std::string& program_path() {
  static const std::string* path = new std::string(executable_path());
  return *path;
}

// Looked up for every delivery: folders such as FecDir or the web root may be
// made while the station runs.
std::vector<Place> station_places(const ServiceConfig& settings) {
  std::vector<Place> places;
  places.reserve(8);
  add_file(&places, settings.config_path);
  // Beside a packaged program the settings file is a link (to /etc): the file
  // it names is as much the station's own.
  char real[PATH_MAX];
  if (realpath(settings.config_path, real) && std::strcmp(real, settings.config_path) != 0)
    add_file(&places, real);
  add_file(&places, program_path());
  add_dir_setting(&places, settings.LogDir);
  add_dir_setting(&places, log_current_path().c_str());
  if (settings.TempDir[0]) {
    Place& temp = add_place(&places, directory_of_prefix(settings.TempDir), "", true);
    struct stat sys {};
    if (temp.exists && stat(system_temp_dir().c_str(), &sys) == 0 && sys.st_dev == temp.dev &&
        sys.st_ino == temp.ino)
      temp.subtree = false;
  }
  add_dir_setting(&places, settings.FecDir);
  std::string cwd = current_directory();
  if (!cwd.empty()) add_place(&places, cwd + "/web", "", true);
  return places;
}

bool all_exist(const std::vector<Place>& places) {
  for (const Place& p : places)
    if (!p.exists) return false;
  return true;
}

// A directory (by identity) that is a place, or lies beneath one; `last`: the
// directory the file goes into, where places without their subtree count too.
bool stat_is_place(const struct stat& st, const std::vector<Place>& places, bool last) {
  for (const Place& p : places)
    if (p.leaf.empty() && p.exists && p.dev == st.st_dev && p.ino == st.st_ino &&
        (p.subtree || last))
      return true;
  return false;
}

bool dir_is_place(int fd, const std::vector<Place>& places, bool last) {
  struct stat st {};
  return fstat(fd, &st) != 0 || stat_is_place(st, places, last);  // unknown: never trusted
}

// The base and every directory above it.
bool base_is_place(int base_fd, const std::vector<Place>& places, bool last) {
  struct stat st {};
  if (fstat(base_fd, &st) != 0) return true;
  if (stat_is_place(st, places, last)) return true;
  int cur = -1;
  int from = base_fd;
  bool found = false;
  for (int depth = 0; depth < 512; ++depth) {
    int up = openat(from, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    if (up < 0 || fstat(up, &above) != 0) {
      found = up >= 0;  // an ancestor that cannot be looked at is not trusted
      if (up >= 0) close(up);
      break;
    }
    if (cur >= 0) close(cur);
    cur = from = up;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;  // the root
    if (stat_is_place(above, places, false)) {
      found = true;
      break;
    }
    st = above;
  }
  if (cur >= 0) close(cur);
  return found;
}

bool text_beneath(const std::string& dir, const std::string& place) {
  if (dir == place) return true;
  if (place == "/") return true;
  return dir.size() > place.size() && dir.compare(0, place.size(), place) == 0 &&
         dir[place.size()] == '/';
}

// Places that do not exist yet, by text: a delivery must not make them.
bool text_is_place(const std::string& dir, const std::vector<Place>& places) {
  for (const Place& p : places)
    if (p.leaf.empty() && !p.exists && (p.subtree ? text_beneath(dir, p.text) : dir == p.text))
      return true;
  return false;
}

bool names_a_file_place(int dir_fd, const std::string& dir_text, const std::string& leaf,
                        bool with_seq, const std::vector<Place>& places) {
  struct stat st {};
  bool known = fstat(dir_fd, &st) == 0;
  for (const Place& p : places) {
    if (p.leaf.empty()) continue;
    if (p.leaf != leaf && !(with_seq && p.leaf == leaf + ".SEQ")) continue;
    if (p.exists ? known && p.dev == st.st_dev && p.ino == st.st_ino : p.text == dir_text)
      return true;
  }
  return false;
}

// ---- syncing and copying -------------------------------------------------------

struct SyncObserver {
  Mutex mu;
  std::function<void(int)> see GUARDED_BY(mu);
};
SyncObserver& sync_observer() {
  static auto* o = new SyncObserver;  // never destroyed: detached workers
  return *o;
}

bool sync_fd(int fd) {
  {
    SyncObserver& o = sync_observer();
    MutexLock lock(o.mu);
    if (o.see) o.see(fd);
  }
  return fsync(fd) == 0;
}

constexpr size_t kChunk = 8u << 20;  // stop is looked at between chunks

bool copy_by_reading(int in, int out, off_t from, off_t length, std::vector<char>* buf) {
  if (buf->empty()) buf->resize(1u << 20);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(length, off_t(buf->size())));
    ssize_t n = pread(in, buf->data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the source shrank under us, or an error
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(out, buf->data() + done, size_t(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    from += n;
    length -= n;
  }
  return true;
}

// Copies [from, from + length) to the same offsets of out.
int copy_range(int in, int out, off_t from, off_t length, bool* kernel_copy, std::vector<char>* buf,
               const std::stop_token& stop) {
  while (length > 0) {
    if (stop.stop_requested()) return kMoveStopped;
    size_t want = static_cast<size_t>(std::min<off_t>(length, off_t(kChunk)));
    if (*kernel_copy) {
      loff_t a = from, b = from;
      ssize_t n = copy_file_range(in, &a, out, &b, want, 0);
      if (n > 0) {
        from += n;
        length -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Older kernels and some file systems copy nothing across devices.
      if (n == 0 || !(errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF))
        return -1;
      *kernel_copy = false;
    }
    if (!copy_by_reading(in, out, from, off_t(want), buf)) return -1;
    from += off_t(want);
    length -= off_t(want);
  }
  return 0;
}

// Holes stay holes: only the data ranges are copied, and the size is set at
// the end, so a sparse temporary file costs no more on the destination.
int copy_sparse(int in, int out, off_t size, const std::stop_token& stop) {
  bool kernel_copy = true;
  std::vector<char> buf;
  for (off_t pos = 0; pos < size;) {
    off_t data = lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return -1;
      data = pos;  // the file system cannot tell: copy it all
    } else {
      hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    if (data >= size) break;
    int r = copy_range(in, out, data, hole - data, &kernel_copy, &buf, stop);
    if (r != 0) return r;
    pos = hole;
  }
  return ftruncate(out, size) == 0 ? 0 : -1;
}

std::string random_tag() {
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned v = counter.fetch_add(1) ^ unsigned(getpid()) ^ unsigned(time(nullptr));
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 2654435761u + 1;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string tag;
  for (unsigned char b : bytes) tag += kHex[b & 15];
  return tag;
}

// The copy is built under a name that no delivery can have (".NORREL" names
// are refused), synced, and renamed over leaf.
int copy_into(const char* source, const DeliveryDir& dir, const std::string& leaf,
              const std::stop_token& stop) {
  if (stop.stop_requested()) return kMoveStopped;
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return -1;
  }
  std::string name;
  int out = -1;
  for (int attempt = 0; attempt < 8 && out < 0; ++attempt) {
    name.assign(1, '.').append(leaf, 0, 200).append(1, '.').append(random_tag()).append(".NORREL");
    out = open_beneath(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    close(in);
    return -1;
  }
  fchmod(out, st.st_mode & 07777);
  int result = copy_sparse(in, out, st.st_size, stop);
  close(in);
  if (result == 0 && !sync_fd(out)) result = -1;
  if (close(out) != 0 && result == 0) result = -1;
  if (result == 0 && renameat(dir.fd(), name.c_str(), dir.fd(), leaf.c_str()) != 0) result = -1;
  if (result != 0) {
    unlinkat(dir.fd(), name.c_str(), 0);
    return result;
  }
  unlink(source);
  return 0;
}

// ---- copy workers ----------------------------------------------------------

// Trusted deliveries have a share of the workers and of the queue that no
// other sender's copies can take: untrusted jobs run on at most
// kCopyWorkers - 1 workers and wait at most kCopyQueueMax - 32 at a time.
constexpr int kCopyWorkers = 3;
constexpr size_t kCopyQueueMax = 256;

struct CopyQueue {
  Mutex mu;
  std::condition_variable_any room;
  // Jobs waiting, by trust; workers running; of those, the ones on an
  // untrusted job.
  std::deque<std::function<void(std::stop_token)>> trusted_jobs GUARDED_BY(mu), other_jobs
      GUARDED_BY(mu);
  int workers GUARDED_BY(mu) = 0;
  int on_other GUARDED_BY(mu) = 0;
};
CopyQueue& copy_queue() {
  static auto* q = new CopyQueue;  // never destroyed: detached workers
  return *q;
}

TrustShare copy_worker_share() { return trust_share(kCopyWorkers, true); }
TrustShare copy_queue_share() { return trust_share(kCopyQueueMax, true); }

void drain_copies(const std::stop_token& stop) {
  CopyQueue& q = copy_queue();
  bool other = false;  // the job this worker ran last
  for (;;) {
    std::function<void(std::stop_token)> job;
    {
      MutexLock lock(q.mu);
      if (other) --q.on_other;
      other = false;
      if (!q.trusted_jobs.empty()) {
        job = std::move(q.trusted_jobs.front());
        q.trusted_jobs.pop_front();
      } else if (!q.other_jobs.empty() &&
                 copy_worker_share().admits(uint64_t(q.workers - 1), uint64_t(q.on_other), 1,
                                            false)) {
        job = std::move(q.other_jobs.front());
        q.other_jobs.pop_front();
        other = true;
        ++q.on_other;
      } else {
        --q.workers;
        return;
      }
      q.room.notify_all();
    }
    job(stop);
  }
}

// Queues job once the queue has room for it (or stop is raised). True when
// a worker is to be started for it, counted already.
bool queue_copy(CopyQueue& q, const StopFlag& stop, std::function<void(std::stop_token)> job,
                bool trusted) {
  MutexLock lock(q.mu);
  const TrustShare queue = copy_queue_share();
  while (!queue.admits(uint64_t(q.trusted_jobs.size() + q.other_jobs.size()), q.other_jobs.size(),
                       1, trusted) &&
         !stop.raised())
    q.room.wait_for(q.mu, std::chrono::milliseconds(100));
  (trusted ? q.trusted_jobs : q.other_jobs).push_back(std::move(job));
  // An untrusted job starts a worker only where one would take it.
  const TrustShare workers = copy_worker_share();
  if (!workers.admits(uint64_t(q.workers), uint64_t(q.workers), 1, trusted)) return false;
  ++q.workers;
  return true;
}

// The worker counted by queue_copy could not start: unless another runs, the
// jobs waiting run here, with a token that is already stopped.
void run_copies_left(CopyQueue& q) {
  std::deque<std::function<void(std::stop_token)>> left;
  {
    MutexLock lock(q.mu);
    --q.workers;
    if (q.workers > 0) return;  // a running worker takes the job
    left.swap(q.trusted_jobs);
    for (auto& j : q.other_jobs) left.push_back(std::move(j));
    q.other_jobs.clear();
    q.room.notify_all();
  }
  std::stop_source stopped;
  stopped.request_stop();
  for (auto& j : left) j(stopped.get_token());
}

}  // namespace

DirResult open_destination_dir(const ServiceConfig& settings, const Destination& d, bool with_seq,
                               DeliveryDir* out) {
  out->reset(-1);
  DeliveryDir base;
  if (Status opened = base.open_path(d.base); !opened.ok()) {
    if (opened.error() != ENOENT || d.base.empty()) return DirResult::kFailed;
    make_parent_dirs(d.base.c_str());
    if (!base.open_path(d.base).ok()) return DirResult::kFailed;
  }
  std::vector<Place> places = station_places(settings);
  std::string dir_text = all_exist(places) ? std::string() : absolute_normal(d.base + d.dir);
  if (text_is_place(dir_text, places) || base_is_place(base.fd(), places, d.dir.empty()))
    return DirResult::kUnsafe;
  BeneathVisit visit = [&](int fd, std::string_view walked, bool created) {
    if (created)
      log_write(kLogDebug, "mkdir %s successful", (d.base + std::string(walked)).c_str());
    return !dir_is_place(fd, places, walked == d.dir);
  };
  int fd = open_dirs_beneath(base.fd(), d.dir, 0755, visit);
  if (fd < 0) {
    return errno == ECANCELED || errno == EXDEV || errno == ELOOP ? DirResult::kUnsafe
                                                                  : DirResult::kFailed;
  }
  out->reset(fd);
  if (names_a_file_place(fd, dir_text, d.leaf, with_seq, places)) {
    out->reset(-1);
    return DirResult::kUnsafe;
  }
  return DirResult::kOpen;
}

Status sync_file(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::Error("open", errno);
  Status synced = sync_fd(fd) ? Status::Ok() : Status::Error("fsync", errno);
  close(fd);
  return synced;
}

void start_writeback(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  close(fd);
}

bool on_other_file_system(const char* source, const DeliveryDir& dir) {
  struct stat src {
  }, target{};
  return dir.ok() && lstat(source, &src) == 0 && fstat(dir.fd(), &target) == 0 &&
         src.st_dev != target.st_dev;
}

int move_into_dir(const char* source, const DeliveryDir* dir, const std::string& leaf,
                  bool may_copy, const std::stop_token& stop, bool source_synced) {
  struct stat src {};
  if (lstat(source, &src) != 0) {
    log_write(kLogDebug, "moveAndRenameFile: nothing todo - %s does not exist", source);
    return -2;
  }
  if (!dir || !dir->ok() || leaf.empty() || !S_ISREG(src.st_mode)) return -1;
  struct stat there {};
  // A directory in the way is never removed.
  if (fstatat(dir->fd(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
    return -1;
  struct stat target {};
  if (fstat(dir->fd(), &target) != 0) return -1;
  if (target.st_dev == src.st_dev) {
    if (!source_synced && !sync_file(source).ok()) return -1;
    if (renameat(AT_FDCWD, source, dir->fd(), leaf.c_str()) == 0) return 0;
    if (errno != EXDEV) return -1;
  }
  if (!may_copy) return kMoveNeedsCopy;
  return copy_into(source, *dir, leaf, stop);
}

DeliveryMove move_file_and_seq(const char* file, const char* seq, const DeliveryDir* dir,
                               const std::string& leaf, bool may_copy, const std::stop_token& stop,
                               bool synced) {
  DeliveryMove m;
  m.file_result = move_into_dir(file, dir, leaf, may_copy, stop, synced);
  switch (m.file_result) {
    case 0:
      break;
    case kMoveNeedsCopy:
      m.outcome = DeliveryOutcome::kNeedsCopy;
      return m;
    case kMoveStopped:
      m.outcome = DeliveryOutcome::kStopped;
      return m;
    default:
      m.outcome = DeliveryOutcome::kFailed;
      return m;
  }
  m.outcome = DeliveryOutcome::kMoved;
  if (seq && move_into_dir(seq, dir, leaf + ".SEQ", may_copy, stop, synced) != 0)
    m.outcome = DeliveryOutcome::kSeqFailed;
  return m;
}

void log_kept_for_later_pass(const std::string& name, const char* op) {
  log_write(kLogInfo, "file %s kept for a later pass (stop) (%s)", name.c_str(), op);
}

void sync_dir(const DeliveryDir& dir) {
  if (!dir.ok()) return;
  int fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sync_fd(fd);
  close(fd);
}

void run_on_copy_worker(const StopFlag& stop, std::function<void(std::stop_token)> job,
                        bool trusted) {
  CopyQueue& q = copy_queue();
  if (!queue_copy(q, stop, std::move(job), trusted)) return;
  if (worker_start(WorkerKind::kOther, [](std::stop_token stop) { drain_copies(stop); })) return;
  run_copies_left(q);
}

std::string post_command_line(const char* postcmd, const char* status, const std::string& path,
                              uint32_t id) {
  std::string line = postcmd;
  line += " -s ";
  line += shell_quote(status);
  line += " -f ";
  line += shell_quote(path);
  line += " -j ";
  line += std::to_string(id);
  line += ' ';
  return line;
}

void run_post_command(const Station& st, const std::string& line, uint32_t sender_addr_net,
                      const char* op) {
  if (!st.trusts(sender_addr_net)) {
    log_write(kLogWarning, "postcmd refused: sender %s is not trusted (%s)",
              ipv4_text(sender_addr_net).c_str(), op);
    return;
  }
  log_write(kLogInfo, "postcmd: %s (%s)", line.c_str(), op);
  int status = st.spawner().run_shell(line);
  log_write(kLogInfo, "postcmd exit %d from %s (%s)", status, ipv4_text(sender_addr_net).c_str(),
            op);
}

void log_destination_refused(DestinationFault fault, const std::string& what,
                             const std::string& shown, const char* op) {
  if (fault == DestinationFault::kTooLong)
    log_write(kLogErr, "file %s deleted (destination too long %s) (%s)", what.c_str(),
              shown.c_str(), op);
  else
    log_write(kLogErr, "file %s deleted (unsafe destination %s) (%s)", what.c_str(), shown.c_str(),
              op);
}

PassRecord pass_record_of(const ServiceConfig& settings, const RxBlock& b) {
  PassRecord r;
  r.channel = {b.channel_group, b.channel_port};
  r.sender = ntohl(b.sender_addr);
  r.id = b.id;
  r.name = b.fname;
  char fdir[kPathArea];
  copy_text(fdir, b.fdir);
  r.destination = destination_path(settings, fdir) + b.fname;
  r.size = b.fsize;
  // Without a packet size in the header the longest packet seen stands in.
  uint32_t psz = b.packet_size ? b.packet_size : b.largest_packet;
  if (psz) r.packets_expected = (uint64_t{b.fsize} + psz - 1) / psz;
  if (b.bytes_received == b.fsize) r.packets_expected = b.packets_received;
  r.packets_received = b.packets_received;
  r.continued = (b.rcv_flags & 2) != 0;
  r.segment = segment_value(b.segment, b.segment_high);
  return r;
}

void count_pass(const Station& st, const RxBlock& b, FileOutcome outcome, DeleteReason reason) {
  Health* health = st.health();
  if (!health) return;
  PassRecord r = pass_record_of(st.settings(), b);
  r.outcome = outcome;
  r.reason = reason;
  health->pass_finished(std::move(r));
}

int moveAndRenameFile(const char* source, const char* destination) {
  make_parent_dirs(destination);
  std::string dest(destination);
  size_t slash = dest.rfind('/');
  std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? dest : dest.substr(slash + 1);
  DeliveryDir target;
  bool opened = !leaf.empty() && target.open_path(dir).ok();
  int result = move_into_dir(source, opened ? &target : nullptr, leaf, true, std::stop_token());
  if (result == 0) sync_dir(target);
  return result == -2 ? -2 : result == 0 ? 0 : -1;
}

namespace {

// One delivery of block_file_move: done in the receiver thread, or by a copy
// worker when the destination lies on another file system. It holds the
// claim of its temporary file until it is done.
struct BlockDelivery {
  std::string name;  // base_name(temp_path)
  std::string temp_path;
  std::string seq_path;  // empty: no .SEQ goes along
  Destination dest;
  DeliveryDir dir;  // !ok(): it could not be made, a failed move
  std::string postcmd;
  uint32_t id = 0;
  uint32_t sender = 0;
  bool claimed = false;
  bool whole = false;  // every byte arrived: remembered once delivered
  FileIdentity file;
  Health* health = nullptr;  // counts the outcome into pass
  PassRecord pass;
};

void count_delivery(BlockDelivery& d, FileOutcome outcome, DeleteReason reason) {
  if (!d.health) return;
  d.pass.outcome = outcome;
  d.pass.reason = reason;
  d.health->pass_finished(std::move(d.pass));
}

// Moves the file and then its .SEQ, syncs the directory, logs, runs the
// post-command and posts the status. kMoveNeedsCopy (only without may_copy):
// nothing done yet; kMoveStopped: the files are kept.
int finish_delivery(Station& st, BlockDelivery& d, bool may_copy, const std::stop_token& stop) {
  const char* op = "block_file_move";
  const DeliveryDir* dir = d.dir.ok() ? &d.dir : nullptr;
  bool synced = false;
  if (!may_copy && dir) {
    // The .SEQ is on its way to the disk before the file is synced: one
    // journal commit then covers the pair.
    if (!d.seq_path.empty()) start_writeback(d.seq_path.c_str());
    synced = sync_file(d.temp_path.c_str()).ok() &&
             (d.seq_path.empty() || sync_file(d.seq_path.c_str()).ok());
  }
  DeliveryMove m =
      move_file_and_seq(d.temp_path.c_str(), d.seq_path.empty() ? nullptr : d.seq_path.c_str(), dir,
                        d.dest.leaf, may_copy, stop, synced);
  int result = m.file_result;
  if (m.outcome == DeliveryOutcome::kNeedsCopy) return result;
  if (m.outcome == DeliveryOutcome::kStopped) {
    // Shutdown: the files stay in TempDir for a later pass.
    log_kept_for_later_pass(d.name, op);
    if (d.claimed) temp_path_unclaim(d.temp_path.c_str());
    count_delivery(d, FileOutcome::kKept, DeleteReason::kNone);
    return result;
  }
  if (result != 0) unlink(d.temp_path.c_str());
  // A .SEQ is never delivered without the file it describes.
  if (!d.seq_path.empty() && m.outcome != DeliveryOutcome::kMoved) unlink(d.seq_path.c_str());
  bool seq_failed = m.outcome == DeliveryOutcome::kSeqFailed;
  if (result == 0) sync_dir(d.dir);
  const std::string& dest = d.dest.path;
  if (result == 0)
    log_write(kLogInfo, "file %s successfully moved to %s (%s)", d.name.c_str(), dest.c_str(), op);
  else
    log_write(kLogErr, "file %s deleted (move failed to %s) (%s)", d.name.c_str(), dest.c_str(),
              op);
  if (seq_failed)
    log_write(kLogErr, "file %s deleted (move failed to %s.SEQ) (%s)",
              base_name(d.seq_path).c_str(), dest.c_str(), op);
  if (d.claimed) temp_path_unclaim(d.temp_path.c_str());
  if (result == 0 && d.whole) remember_delivered_whole(d.file, st.clock());
  if (result == 0)
    count_delivery(d, d.pass.outcome, DeleteReason::kNone);
  else
    count_delivery(d, FileOutcome::kDeleted, DeleteReason::kMoveFailed);
  if (!d.postcmd.empty())
    run_post_command(st, post_command_line(d.postcmd.c_str(), "?", dest, d.id), d.sender, op);
  if (result == 0)
    st.status().post(d.temp_path + " done");
  else
    st.status().post(d.name + " failed");
  return result;
}

void hand_to_copy_worker(Station& st, const std::shared_ptr<BlockDelivery>& d) {
  run_on_copy_worker(
      st.stop(), [&st, d](std::stop_token stop) { finish_delivery(st, *d, true, stop); },
      st.trusts(d->sender));
}

}  // namespace

int block_file_move(Station& st, RxBlock* b) {
  const ServiceConfig& settings = st.settings();
  std::string name = base_name(b->temp_path);
  std::string shown = destination_path(settings, b->fdir) + b->fname;
  bool with_seq = b->save_mode >= 2 && b->seq_path[0];
  auto d = std::make_shared<BlockDelivery>();
  DestinationFault fault = plan_destination(settings, b->fdir, b->fname, b->save_mode >= 2,
                                            &d->dest, st.trusts(b->sender_addr));
  if (fault == DestinationFault::kNone && b->path_refused)
    fault = b->path_refused == static_cast<int32_t>(DestinationFault::kTooLong)
                ? DestinationFault::kTooLong
                : DestinationFault::kUnsafe;
  if (fault == DestinationFault::kNone &&
      open_destination_dir(settings, d->dest, b->save_mode >= 2, &d->dir) == DirResult::kUnsafe)
    fault = DestinationFault::kUnsafe;
  if (fault != DestinationFault::kNone) {
    unlink(b->temp_path);
    if (b->save_mode >= 2 && b->seq_path[0]) unlink(b->seq_path);
    log_destination_refused(fault, name, shown, "block_file_move");
    st.status().post(name + " failed");
    count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kUnsafeDestination);
    return -1;
  }
  d->name = name;
  d->temp_path = b->temp_path;
  if (with_seq) d->seq_path = b->seq_path;
  d->postcmd = b->postcmd;
  d->id = b->id;
  d->sender = b->sender_addr;
  d->whole = b->bytes_received == b->fsize;
  d->file = file_identity(*b);
  d->health = st.health();
  if (d->health) {
    d->pass = pass_record_of(settings, *b);
    d->pass.destination = d->dest.path;
    d->pass.outcome =
        b->bytes_received == b->fsize ? FileOutcome::kDelivered : FileOutcome::kWithErrors;
  }
  // A copy takes as long as the file is big: never in the receive loop. The
  // worker holds the claim of the temporary file until it is delivered.
  bool copy = d->dir.ok() && on_other_file_system(d->temp_path.c_str(), d->dir);
  int result = copy ? kMoveNeedsCopy : finish_delivery(st, *d, false, std::stop_token());
  if (result != kMoveNeedsCopy) return result;
  d->claimed = b->temp_registered != 0;
  b->temp_registered = 0;
  temp_space_release(b->temp_path);  // written whole: nothing more is promised
  hand_to_copy_worker(st, d);
  return 0;
}

void set_delivery_sync_observer(std::function<void(int fd)> observer) {
  SyncObserver& o = sync_observer();
  MutexLock lock(o.mu);
  o.see = std::move(observer);
}

}  // namespace norrel
