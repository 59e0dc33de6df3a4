#include "fec/fecdec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "fec/fec_code.h"
#include "fec/matrix_cache.h"
#include "platform/owned_file.h"

namespace norrel {
namespace {

// The file's name in log lines: the text after the last "\" (or, without
// one, the last "/"); a path that is only the separator stays whole.
std::string base_name(const char* path) {
  std::string p = path ? path : "";
  size_t cut = p.rfind('\\');
  if (cut == std::string::npos) cut = p.rfind('/');
  if (cut == std::string::npos) return p;
  if (p.size() == 1) return p;
  return p.substr(cut + 1);
}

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

// A read-only mapping of the first bytes of a file that exist when it is
// made, so that the block decoder reads surviving packets from the page
// cache in place instead of copying them. Empty when the file cannot be
// mapped; the decoder then reads everything with pread. Only ever read:
// rebuilt packets go through pwrite, where a full disk is an error code.
class FileView {
 public:
  FileView(int fd, uint64_t wanted) {
    struct stat st;
    if (fd < 0 || wanted == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      return;
    const uint64_t size = std::min<uint64_t>(wanted, static_cast<uint64_t>(st.st_size));
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const uint8_t*>(p);
    size_ = size;
  }
  ~FileView() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // Maps the pages of [offset, offset + length) and of a window behind it in
  // one call: far cheaper than a fault every few pages while decoding, and a
  // file with few damaged blocks still only maps the windows it reads. Blocks
  // come in file order; a failure leaves the pages to be faulted in.
  void prepare(uint64_t offset, uint64_t length) {
    if (!data_ || offset >= size_) return;
    const uint64_t end = std::min(size_, offset + length);
    if (end <= ready_end_) return;
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t from = std::max(offset, ready_end_);
    from -= from % page;
    const uint64_t to = std::min(size_, std::max(end, from + kWindow));
#ifdef MADV_POPULATE_READ  // Linux 5.14; elsewhere the pages fault in as read
    (void)madvise(const_cast<uint8_t*>(data_) + from, to - from, MADV_POPULATE_READ);
#endif
    ready_end_ = to;
  }

 private:
  static constexpr uint64_t kWindow = uint64_t{2} << 20;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t ready_end_ = 0;
};

void log_run(const std::string& name, uint32_t start, uint32_t count, uint32_t losses) {
  log_write(kLogInfo, "file %s blocks %u..%u not received: %u lost packets (fecdec)", name.c_str(),
            start, start + count - 1, losses);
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

uint32_t fecdec_blocks(RepairJob& job) {
  const FecInfo& info = job.info;
  const uint32_t psz = info.Psz, k = info.k, n = info.n;
  const uint64_t block_bytes = uint64_t{psz} * k;
  const uint32_t fsz = static_cast<uint32_t>(info.Fsz);
  const uint32_t blocks = static_cast<uint32_t>((fsz + block_bytes - 1) / block_bytes);
  const uint64_t parity_bytes = uint64_t{n - k} * psz;
  const std::string name = base_name(job.data_path);

  PacketCursor data_cursor, fec_cursor;
  packet_cursor_attach(data_cursor, &job.data_list);
  packet_cursor_start(data_cursor);
  packet_cursor_attach(fec_cursor, &job.fec_list);
  if (packet_cursor_start(fec_cursor)) packet_cursor_skip(fec_cursor, info.header);

  std::vector<uint32_t> block_lengths;
  std::vector<int32_t> index;
  try {
    block_lengths.assign(blocks, 0);
    index.assign(n, 0);
  } catch (const std::bad_alloc&) {
    log_write(kLogErr, "fecdec: cannot repair %s - out of memory for %u blocks", name.c_str(),
              blocks);
    return blocks ? blocks : 1;
  }

  FecCode* code = nullptr;
  std::unique_ptr<FileView> data_view, fec_view;  // made at the first block to rebuild
  uint32_t failed = 0;
  bool run_open = false;
  uint32_t run_start = 0, run_count = 0, run_losses = 0;

  for (uint32_t j = 0; j < blocks; ++j) {
    const uint32_t l = j + 1 < blocks ? static_cast<uint32_t>(block_bytes)
                                      : static_cast<uint32_t>(fsz - uint64_t{j} * block_bytes);
    block_lengths[j] = l;
    const uint32_t lost_source = map_block_positions(index.data(), 0, k, psz, l, data_cursor);
    const uint32_t lost_parity =
        map_block_positions(index.data(), k, n, psz, parity_bytes, fec_cursor);
    assign_parity_packets(index.data(), k, n);

    if (lost_source == 0) continue;
    if (uint64_t{lost_source} + lost_parity <= n - k) {
      if (!code) {
        const char* dir = job.fec_directory && *job.fec_directory ? job.fec_directory : "./";
        code = fec_load_code(static_cast<int>(k), static_cast<int>(n), dir);
        if (!code) code = fec_create_code(static_cast<int>(k), static_cast<int>(n));
      }
      if (!data_view) {
        data_view = std::make_unique<FileView>(job.data_read_fd, fsz);
        fec_view = std::make_unique<FileView>(job.fec_fd, info.header + blocks * parity_bytes);
      }
      FecBlockFiles files;
      files.source_fd = job.data_read_fd;
      files.source_base = static_cast<int64_t>(j * block_bytes);
      files.parity_fd = job.fec_fd;
      files.parity_base = static_cast<int64_t>(info.header + j * parity_bytes);
      files.output_fd = job.data_update_fd;
      files.output_base = files.source_base;
      data_view->prepare(static_cast<uint64_t>(files.source_base), l);
      fec_view->prepare(static_cast<uint64_t>(files.parity_base), parity_bytes);
      files.source_view = data_view->data();
      files.source_view_size = data_view->size();
      files.parity_view = fec_view->data();
      files.parity_view_size = fec_view->size();
      if (code && fec_decode_block(files, index.data(), static_cast<int>(k), psz, l, code) >= 0) {
        log_write(kLogDebug, "file %s block %u repair successful for %u packets (max %u)",
                  name.c_str(), j, lost_source, n - k);
        continue;
      }
      // Nothing (or not everything) was written: the block is still damaged.
      ++failed;
      block_lengths[j] = 0;
      log_write(kLogInfo, "file %s block %u repair failed: decoding error (fecdec)", name.c_str(), j);
      continue;
    }

    ++failed;
    block_lengths[j] = 0;
    if (uint64_t{lost_source} + lost_parity == n || lost_source == k) {
      if (run_open && run_start + run_count != j) {
        log_run(name, run_start, run_count, run_losses);
        run_open = false;
      }
      if (!run_open) {
        run_open = true;
        run_start = j;
        run_count = 0;
        run_losses = 0;
      }
      ++run_count;
      run_losses += lost_source;
    } else {
      log_write(kLogInfo, "file %s block %u repair failed: %u+%u of max %u lost packets (fecdec)",
                name.c_str(), j, lost_source, lost_parity, n - k);
    }
  }
  if (run_open) log_run(name, run_start, run_count, run_losses);

  write_repair_report(job.data_list, block_lengths.data(), blocks, block_bytes, fsz);
  if (code) fec_free(code);
  return failed;
}

int fecdec(const char* data_path, const char* data_seq_path, const char* fec_path,
           const char* fec_seq_path, uint32_t packet_size, const char* fec_directory,
           uint32_t file_size) {
  RepairJob job;
  job.data_path = data_path;
  job.fec_path = fec_path;
  job.fec_directory = fec_directory;

  bool data_opened = false;
  uint32_t data_size = size_on_disk(data_path, &data_opened);
  if (!data_opened) data_size = 0;
  else if (file_size != 0) data_size = file_size;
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
      log_write(kLogErr, "fecdec: cannot open orifile %s (option rb)", base_name(data_path).c_str());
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
