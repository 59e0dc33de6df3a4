#include "fec/fecdec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "fec/fec_code.h"
#include "fec/matrix_cache.h"
#include "fec/repair_pool.h"
#include "platform/owned_file.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

// The pair's files live in TempDir at fixed names: only our own plain files
// are opened, never through a link and never a FIFO. -1 when not opened; a
// refusal is logged when log is set.
int open_companion(const char* path, int flags, bool log = true) {
  OwnedFile f = open_owned(path, flags);
  if (f.outcome == OwnedFile::kRefused && log)
    log_write(kLogErr, "file %s refused (%s) (fecdec)", base_name(path).c_str(), f.reason.c_str());
  errno = f.err;
  return f.fd;
}

// Size on disk, 0 when the file cannot be opened; also whether it opened.
uint32_t size_on_disk(const char* path, bool* opened) {
  *opened = false;
  int fd = path ? open_companion(path, O_RDONLY, false) : -1;
  if (fd < 0) return 0;
  *opened = true;
  struct stat st;
  uint32_t size = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    size = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
  close(fd);
  return size;
}

}  // namespace

uint32_t assign_parity_packets(int32_t* index, uint32_t k, uint32_t n) {
  uint32_t assigned = 0, skipped = 0;
  for (uint32_t i = 0; i < k; ++i) {
    if (index[i] >= 0) continue;
    uint32_t j = k + assigned + skipped;
    while (j < n && index[j] < 0) {
      ++j;
      ++skipped;
    }
    index[i] = static_cast<int32_t>(j > n - 1 ? n - 1 : j);
    ++assigned;
  }
  return assigned;
}

bool fecdec_code_affordable(uint32_t k, uint32_t n, uint32_t psz) {
  if (k == 0 || k > n) return false;
  const uint64_t rows = std::min<uint64_t>(k, n - k);
  return rows * k <= kMaxMatrixElementsPerByte * uint64_t{k} * psz;
}

namespace {

// One block to rebuild, decoded on a pool thread.
struct DecodeTask {
  uint32_t block;
  uint32_t length;
  uint32_t lost_source;
  size_t index_at;  // its k index entries in the window's table
  int result;       // of fec_decode_block / fec_rebuild_block; -1 also for a failed write
  bool held;        // rebuilt bytes in `rebuilt`, for the writer thread
  FecRebuilt rebuilt;
};

// A log line of the block loop, or the place of a task's outcome line.
struct Event {
  int task;  // -1: a plain line
  int priority;
  std::string text;
};

// Blocks planned together. Their tasks are decoded on the pool, then their
// rebuilt packets written by the writer thread, then their lines logged by
// the planning thread, window after window in file order, so that the log
// reads exactly as if the blocks had been handled one by one.
struct Window {
  std::vector<DecodeTask> tasks;
  std::vector<int32_t> indexes;
  std::vector<Event> events;
  uint64_t bytes = 0;    // rebuilt bytes held at most
  bool written = false;  // guarded by the writer's lock once submitted
  void clear() {
    tasks.clear();
    indexes.clear();
    events.clear();
    bytes = 0;
    written = false;
  }
};

// Tasks per window and pool thread; at most this many held bytes or lines in
// one window, and this many windows between planning and logging.
constexpr size_t kTasksPerThread = 16;
constexpr uint64_t kWindowBytes = uint64_t{8} << 20;
constexpr size_t kWindowEvents = 4096;
constexpr size_t kWindowsInFlight = 3;
// A block's rebuilt bytes up to this size are held for the writer thread.
constexpr uint64_t kHeldBytes = uint64_t{1} << 20;

std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Writes the held packets of decoded windows, in the order they are handed
// over: writers of one file queue for its inode lock, so one thread writes
// what the pool decoded, in file order, while the pool goes on decoding.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the windows are written as they are handed over.
    }
  }
  ~Writer() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void push(Window* w) {
    if (!thread_.joinable()) {
      write(*w);
      MutexLock lock(mu_);
      w->written = true;
      return;
    }
    {
      MutexLock lock(mu_);
      queue_.push_back(w);
    }
    work_.notify_one();
  }
  void wait_written(Window* w) {
    MutexLock lock(mu_);
    done_.wait(mu_, [w] { return w->written; });
  }

 private:
  void run() {
    repair_thread_lower_priority();
    mu_.lock();
    for (;;) {
      work_.wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (queue_.empty()) break;
      Window* w = queue_.front();
      queue_.pop_front();
      mu_.unlock();
      write(*w);
      mu_.lock();
      w->written = true;
      done_.notify_all();
    }
    mu_.unlock();
  }

  void write(Window& w) const {
    for (DecodeTask& t : w.tasks) {
      if (t.result >= 0 && t.held && !fec_write_rebuilt(fd_, t.rebuilt)) t.result = -1;
    }
  }

  const int fd_;
  Mutex mu_;  // also guards the written flag of a window handed over
  std::condition_variable_any work_, done_;
  std::deque<Window*> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class BlockLoop {
 public:
  explicit BlockLoop(RepairJob& job)
      : job_(job),
        info_(job.info),
        psz_(info_.Psz),
        k_(info_.k),
        n_(info_.n),
        block_bytes_(uint64_t{psz_} * k_),
        fsz_(static_cast<uint32_t>(info_.Fsz)),
        blocks_(static_cast<uint32_t>((fsz_ + block_bytes_ - 1) / block_bytes_)),
        parity_bytes_(uint64_t{n_ - k_} * psz_),
        name_(base_name(job.data_path)) {
    cur_ = spare();
  }

  ~BlockLoop() {
    // Joins: nothing uses the code or the windows after this.
    pool_.reset();
    writer_.reset();
    if (taken_) repair_threads_release(taken_);
    if (code_) fec_free(code_);
  }

  uint32_t run();

 private:
  void plan_block(uint32_t j);
  bool fetch_code();
  void add_line(int priority, std::string text) {
    cur_->events.push_back({-1, priority, std::move(text)});
  }
  void log_run() {
    add_line(kLogInfo,
             format_line("file %s blocks %u..%u not received: %u lost packets (fecdec)",
                         name_.c_str(), run_start_, run_start_ + run_count_ - 1, run_losses_));
  }
  Window* spare();
  bool window_full() const;
  void close_window();
  void hand_decoded_to_writer();
  void log_oldest();
  void replay(Window& w);
  void decode(Window& w, size_t t);

  RepairJob& job_;
  const FecInfo& info_;
  const uint32_t psz_, k_, n_;
  const uint64_t block_bytes_;
  const uint32_t fsz_, blocks_;
  const uint64_t parity_bytes_;
  const std::string name_;

  PacketCursor data_cursor_, fec_cursor_;
  std::vector<uint32_t> block_lengths_;
  std::vector<int32_t> index_;
  uint32_t failed_ = 0;
  bool run_open_ = false;
  uint32_t run_start_ = 0, run_count_ = 0, run_losses_ = 0;

  bool code_checked_ = false, refused_ = false;
  FecCode* code_ = nullptr;

  std::vector<std::unique_ptr<Window>> windows_;  // owns every window
  std::vector<Window*> free_;
  Window* cur_ = nullptr;             // being planned
  Window* decoding_ = nullptr;        // the pool's batch
  std::deque<Window*> in_flight_;     // closed, not yet logged, in file order
  int taken_ = 0;                     // threads taken from the budget
  std::unique_ptr<RepairPool> pool_;  // with writer_, made at the first window with tasks
  std::unique_ptr<Writer> writer_;
};

uint32_t BlockLoop::run() {
  packet_cursor_attach(data_cursor_, &job_.data_list);
  packet_cursor_start(data_cursor_);
  packet_cursor_attach(fec_cursor_, &job_.fec_list);
  if (packet_cursor_start(fec_cursor_)) packet_cursor_skip(fec_cursor_, info_.header);
  try {
    block_lengths_.assign(blocks_, 0);
    index_.assign(n_, 0);
  } catch (const std::bad_alloc&) {
    log_write(kLogErr, "fecdec: cannot repair %s - out of memory for %u blocks", name_.c_str(),
              blocks_);
    return blocks_ ? blocks_ : 1;
  }
  for (uint32_t j = 0; j < blocks_; ++j) {
    plan_block(j);
    if (window_full()) close_window();
  }
  if (run_open_) log_run();
  close_window();
  hand_decoded_to_writer();
  while (!in_flight_.empty()) log_oldest();
  write_repair_report(job_.data_list, block_lengths_.data(), blocks_, block_bytes_, fsz_);
  return failed_;
}

void BlockLoop::plan_block(uint32_t j) {
  const uint32_t l = j + 1 < blocks_ ? static_cast<uint32_t>(block_bytes_)
                                     : static_cast<uint32_t>(fsz_ - uint64_t{j} * block_bytes_);
  block_lengths_[j] = l;
  const uint32_t lost_source = map_block_positions(index_.data(), 0, k_, psz_, l, data_cursor_);
  const uint32_t lost_parity =
      map_block_positions(index_.data(), k_, n_, psz_, parity_bytes_, fec_cursor_);
  assign_parity_packets(index_.data(), k_, n_);
  job_.source_packets += (uint64_t{l} + psz_ - 1) / psz_;
  job_.source_lost += lost_source;

  if (lost_source == 0) return;
  if (uint64_t{lost_source} + lost_parity <= n_ - k_) {
    if (!code_checked_ && !fetch_code()) refused_ = true;
    if (refused_) {  // said once; the block stays as it is
      ++failed_;
      block_lengths_[j] = 0;
      return;
    }
    Window& w = *cur_;
    w.events.push_back({static_cast<int>(w.tasks.size()), 0, {}});
    w.tasks.push_back({j, l, lost_source, w.indexes.size(), -1, false, {}});
    w.indexes.insert(w.indexes.end(), index_.begin(), index_.begin() + k_);
    w.bytes += std::min<uint64_t>(l, uint64_t{lost_source} * psz_);
    return;
  }

  ++failed_;
  block_lengths_[j] = 0;
  if (uint64_t{lost_source} + lost_parity == n_ || lost_source == k_) {
    if (run_open_ && run_start_ + run_count_ != j) {
      log_run();
      run_open_ = false;
    }
    if (!run_open_) {
      run_open_ = true;
      run_start_ = j;
      run_count_ = 0;
      run_losses_ = 0;
    }
    ++run_count_;
    run_losses_ += lost_source;
  } else {
    add_line(kLogInfo,
             format_line("file %s block %u repair failed: %u+%u of max %u lost packets (fecdec)",
                         name_.c_str(), j, lost_source, lost_parity, n_ - k_));
  }
}

// At the first block to rebuild: no task exists yet (so no window is in
// flight either), and the lines so far can go out before the code's own.
// false when the code is refused.
bool BlockLoop::fetch_code() {
  code_checked_ = true;
  replay(*cur_);
  cur_->clear();
  if (!fecdec_code_affordable(k_, n_, psz_)) {
    const uint64_t rows = std::min<uint64_t>(k_, n_ - k_);
    log_write(kLogErr,
              "file %s repair refused: k %u n %u needs %llu matrix elements per block of %llu "
              "bytes (fecdec)",
              name_.c_str(), k_, n_, static_cast<unsigned long long>(rows) * k_,
              static_cast<unsigned long long>(block_bytes_));
    return false;
  }
  const char* dir = job_.fec_directory && *job_.fec_directory ? job_.fec_directory : "./";
  code_ = fec_load_code(static_cast<int>(k_), static_cast<int>(n_), dir);
  if (!code_) code_ = fec_create_code(static_cast<int>(k_), static_cast<int>(n_));
  return true;
}

Window* BlockLoop::spare() {
  if (free_.empty()) {
    windows_.push_back(std::make_unique<Window>());
    return windows_.back().get();
  }
  Window* w = free_.back();
  free_.pop_back();
  return w;
}

bool BlockLoop::window_full() const {
  const Window& w = *cur_;
  const size_t threads = pool_ ? static_cast<size_t>(std::max(1, pool_->size())) : 1;
  return w.tasks.size() >= kTasksPerThread * threads || w.bytes >= kWindowBytes ||
         w.events.size() >= kWindowEvents;
}

void BlockLoop::close_window() {
  Window* w = cur_;
  if (w->tasks.empty() && in_flight_.empty()) {
    replay(*w);
    w->clear();
    return;
  }
  cur_ = spare();
  if (w->tasks.empty()) {
    w->written = true;  // lines only, logged in turn
    in_flight_.push_back(w);
  } else {
    if (!pool_) {
      // No more threads than the first window has blocks; what is not used
      // goes back to the budget at once.
      taken_ = repair_threads_take(job_.threads, job_.max_repairs);
      const int threads =
          static_cast<int>(std::min<size_t>(static_cast<size_t>(taken_), w->tasks.size()));
      pool_ = std::make_unique<RepairPool>(threads);
      const int used = std::max(1, pool_->size());
      repair_threads_release(taken_ - used);
      taken_ = used;
      writer_ = std::make_unique<Writer>(job_.data_update_fd);
    }
    hand_decoded_to_writer();
    in_flight_.push_back(w);
    decoding_ = w;
    pool_->start(w->tasks.size(), [this, w](size_t t) { decode(*w, t); });
  }
  while (in_flight_.size() > kWindowsInFlight) log_oldest();
}

void BlockLoop::hand_decoded_to_writer() {
  if (!decoding_) return;
  pool_->wait();
  writer_->push(decoding_);
  decoding_ = nullptr;
}

void BlockLoop::log_oldest() {
  Window* w = in_flight_.front();
  if (w == decoding_) hand_decoded_to_writer();
  if (writer_) writer_->wait_written(w);
  in_flight_.pop_front();
  replay(*w);
  w->clear();
  free_.push_back(w);
}

void BlockLoop::replay(Window& w) {
  for (const Event& ev : w.events) {
    if (ev.task < 0) {
      log_write(ev.priority, "%s", ev.text.c_str());
      continue;
    }
    const DecodeTask& t = w.tasks[static_cast<size_t>(ev.task)];
    if (t.result >= 0) {
      job_.source_rebuilt += t.lost_source;
      log_write(kLogDebug, "file %s block %u repair successful for %u packets (max %u)",
                name_.c_str(), t.block, t.lost_source, n_ - k_);
      continue;
    }
    // Nothing (or not everything) was written: the block is still damaged.
    ++failed_;
    block_lengths_[t.block] = 0;
    log_write(kLogInfo, "file %s block %u repair failed: decoding error (fecdec)", name_.c_str(),
              t.block);
  }
}

// On a pool thread: the code and the descriptors are shared and only read
// (pread/pwritev take their own offsets); each block writes only its own
// lost packets. Survivors are read with pread rather than mapped: copies
// spread over the pool's threads cost less than populating and tearing
// down the mappings of the whole file, which take locks of the process.
void BlockLoop::decode(Window& w, size_t at) {
  DecodeTask& t = w.tasks[at];
  if (!code_) return;  // result stays -1
  const uint64_t j = t.block;
  FecBlockFiles files;
  files.source_fd = job_.data_read_fd;
  files.source_base = static_cast<int64_t>(j * block_bytes_);
  files.parity_fd = job_.fec_fd;
  files.parity_base = static_cast<int64_t>(info_.header + j * parity_bytes_);
  files.output_fd = job_.data_update_fd;
  files.output_base = files.source_base;
  const int32_t* index = w.indexes.data() + t.index_at;
  // Very large blocks are written here; the rest is held for the writer.
  t.held = uint64_t{t.lost_source} * psz_ <= kHeldBytes;
  t.result = t.held ? fec_rebuild_block(files, index, static_cast<int>(k_), psz_, t.length, code_,
                                        &t.rebuilt)
                    : fec_decode_block(files, index, static_cast<int>(k_), psz_, t.length, code_);
}

}  // namespace

uint32_t fecdec_blocks(RepairJob& job) { return BlockLoop(job).run(); }

int fecdec(const char* data_path, const char* data_seq_path, const char* fec_path,
           const char* fec_seq_path, uint32_t packet_size, const char* fec_directory,
           uint32_t file_size, const FecdecOptions& options) {
  RepairJob job;
  job.data_path = data_path;
  job.fec_path = fec_path;
  job.fec_directory = fec_directory;
  job.threads = options.threads;
  job.max_repairs = options.max_repairs;

  bool data_opened = false;
  uint32_t data_size = size_on_disk(data_path, &data_opened);
  if (!data_opened)
    data_size = 0;
  else if (file_size != 0)
    data_size = file_size;
  read_packet_list(data_seq_path, data_size, packet_size, job.data_list);

  // The FEC file's size on disk, also when it cannot be opened: the open
  // failure is then reported below, not mistaken for a missing file.
  uint32_t fec_size = 0;
  struct stat fec_st;
  if (fec_path && stat(fec_path, &fec_st) == 0 && S_ISREG(fec_st.st_mode) && fec_st.st_size > 0)
    fec_size = fec_st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fec_st.st_size);
  read_packet_list(fec_seq_path, fec_size, packet_size, job.fec_list);

  if (job.fec_list.count == 0 || job.fec_list.entries[0] == 0 || fec_size == 0) {
    uint64_t sum = 0;
    for (uint32_t v : job.data_list.entries) sum += v;
    release_packet_list(job.data_list);
    release_packet_list(job.fec_list);
    if (data_size == 0 || sum >= data_size) return 1;
    log_write(kLogErr, "fecdec: cannot repair %s - fec info missing", base_name(data_path).c_str());
    return 0;
  }

  int result = 1;
  job.fec_fd = open_companion(fec_path, O_RDONLY);
  if (job.fec_fd < 0) {
    log_write(kLogErr, "fecdec: cannot open fecfile %s (option rb)", base_name(fec_path).c_str());
    result = 0;
  }
  // The repair writes into this file.
  job.data_update_fd = open_companion(data_path, O_RDWR);
  if (job.data_update_fd < 0 && errno == ENOENT) {
    OwnedFile made = create_owned(data_path, O_RDWR, 0644);
    job.data_update_fd = made.fd;
  }
  if (job.data_update_fd < 0) {
    log_write(kLogErr, "fecdec: cannot open orifile %s (option w+b/r+b)",
              base_name(data_path).c_str());
    result = 0;
  }
  job.data_read_fd = open_companion(data_path, O_RDONLY, false);
  if (job.data_read_fd < 0) {
    if (data_size != 0)
      log_write(kLogErr, "fecdec: cannot open orifile %s (option rb)",
                base_name(data_path).c_str());
    result = 0;
  }

  if (result == 1) {
    const char* fault = nullptr;
    lseek(job.fec_fd, 0, SEEK_SET);
    fec_read_info(job.fec_fd, &job.info, &fault);
    // A header for another size would rebuild bytes the announced file does not have.
    if (!fault && file_size != 0 && static_cast<uint32_t>(job.info.Fsz) != file_size)
      fault = "Fsz differs from the file size";
    if (fault) {
      log_write(kLogErr, "fecdec: cannot repair %s - bad fec info in %s (%s)",
                base_name(data_path).c_str(), base_name(fec_path).c_str(), fault);
      result = 0;
    } else {
      uint32_t failed = fecdec_blocks(job);
      if (failed != 0) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "file %s repair failed for %u blocks (%s) (not enough fec packets) (fecdec)",
                      base_name(data_path).c_str(), failed, job.info.Fname);
        log_write(kLogDebug, "%s", text);
        result = 0;
      }
    }
  }

  if (options.counts) *options.counts = {job.source_packets, job.source_lost, job.source_rebuilt};
  release_packet_list(job.data_list);
  release_packet_list(job.fec_list);
  if (job.data_update_fd >= 0) close(job.data_update_fd);
  if (job.data_read_fd >= 0) close(job.data_read_fd);
  if (job.fec_fd >= 0) close(job.fec_fd);

  if (result == 1 && job.info.mtime != 0) {
    struct timespec times[2];
    times[0].tv_sec = job.info.mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, data_path, times, 0);
  }
  return result;
}

}  // namespace norrel
