#include "platform/mapped_window.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/status.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace norrel {
namespace {

uint64_t page_size() {
  static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  return page;
}

uint64_t round_down(uint64_t n, uint64_t to) { return n / to * to; }

bool reserve(int fd, uint64_t offset, uint64_t length, int* err) {
  for (;;) {
    if (fallocate(fd, 0, off_t(offset), off_t(length)) == 0) return true;
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
}

}  // namespace

Status MappedWindow::open(int fd, uint64_t size, const Options& options, WindowFiller* filler,
                          std::shared_ptr<MappedWindow>* out) {
  out->reset();
  if (size == 0 || size > 0xFFFFFFFFu) return Status::Error("mmap", EINVAL);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Status::Error("fstat", errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("fallocate", ENODEV);
  std::shared_ptr<MappedWindow> w(new (std::nothrow) MappedWindow);
  if (!w) return Status::Error("mmap", ENOMEM);
  // Its own descriptor: a number the caller closed and another file got
  // must never be reserved or cut.
  w->fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (w->fd_ < 0) return Status::Error("fcntl", errno);
  w->size_ = size;
  w->size_at_open_ = uint64_t(st.st_size);
  w->o_ = options;
  const uint64_t page = page_size();
  w->o_.chunk = std::max(page, round_down(options.chunk, page));
  w->o_.ahead = std::max(options.ahead, w->o_.chunk);
  w->filler_ = filler;
  // The whole file's address range; only the ready part is ever touched.
  w->map_length_ = (size + page - 1) / page * page;
  void* p = mmap(nullptr, w->map_length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Status::Error("mmap", errno);
  w->base_ = static_cast<uint8_t*>(p);
  // A file system that cannot reserve says so on the first block already.
  // The probe leaves the file's size alone: a refusal changes nothing.
  const uint64_t probe = std::min(size, page);
  while (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(probe)) != 0)
    if (errno != EINTR) return Status::Error("fallocate", errno);
  // The file spans its announced size from the start (a hole beyond what is
  // reserved, never touched), so that a file system which gives large pages
  // only inside a file's size (tmpfs huge=within_size) gives them here. Where
  // it is refused, the reservations grow the size instead.
  if (w->size_at_open_ < size) (void)!ftruncate(fd, off_t(size));
  *out = std::move(w);
  return Status::Ok();
}

MappedWindow::~MappedWindow() {
  // Never closed: unmapped, the file left as long as it is (no byte lost).
  MutexLock lock(fill_mu_);
  if (!closed_ && base_) munmap(base_, map_length_);
  if (fd_ >= 0) ::close(fd_);
}

void MappedWindow::advance(uint64_t position) {
  position_.store(position, std::memory_order_relaxed);
  if (!filler_) return;
  const uint64_t r = ready_.load(std::memory_order_relaxed);
  const uint64_t lo = r >> 32, hi = r & 0xFFFFFFFFu;
  // Woken as soon as a whole chunk can be filled: a filler that starts late
  // (a busy machine) still has most of the ready part to catch up in.
  const bool short_ahead =
      hi < size_ && (position < lo || position > hi || hi - position + o_.chunk <= o_.ahead);
  const bool far_behind = position > lo + o_.behind + 2 * o_.chunk;
  if ((short_ahead || far_behind) && !wake_sent_.exchange(true, std::memory_order_relaxed))
    filler_->wake();
}

Status MappedWindow::populate(uint64_t from, uint64_t length) {
  if (!o_.touch) {
    if (madvise(base_ + from, length, MADV_POPULATE_WRITE) == 0) return Status::Ok();
    if (errno != EINVAL) return Status::Error("MADV_POPULATE_WRITE", errno);
    o_.touch = true;  // a kernel without it
  }
  // Nobody else writes this part yet: writing a byte back keeps the file's
  // bytes and faults the page in for writing.
  const uint64_t page = page_size();
  for (uint64_t at = round_down(from, page); at < from + length; at += page) {
    volatile uint8_t* b = base_ + std::max(at, from);
    *b = *b;
  }
  return Status::Ok();
}

bool MappedWindow::fill_step() {
  MutexLock lock(fill_mu_);
  if (closed_ || !error_.ok()) return false;
  wake_sent_.store(false, std::memory_order_relaxed);
  const uint64_t pos = std::min(position_.load(std::memory_order_relaxed), size_);
  const uint64_t r = ready_.load(std::memory_order_relaxed);
  uint64_t lo = r >> 32, hi = r & 0xFFFFFFFFu;
  const uint64_t chunk = o_.chunk;
  // The writes jumped out of reach: the window starts again there. What was
  // reserved before stays reserved; only the ready part moves.
  if (pos < lo || pos > hi + chunk) {
    const uint64_t old_lo = lo, old_hi = hi;
    lo = hi = round_down(pos, chunk);
    publish(lo, hi);
    if (old_hi > old_lo) (void)madvise(base_ + old_lo, old_hi - old_lo, MADV_DONTNEED);
  }
  if (hi < size_ && hi < pos + o_.ahead) {
    const uint64_t n = std::min(chunk, size_ - hi);
    int err = 0;
    // Reserved before it is populated or handed out: a full disk stops the
    // window here.
    if (!reserve(fd_, hi, n, &err)) {
      error_ = Status::Error("fallocate", err);
      return false;
    }
    if (Status s = populate(hi, n); !s.ok()) {
      error_ = s;
      return false;
    }
    publish(lo, hi + n);
    return true;
  }
  if (pos > lo + o_.behind + chunk) {
    const uint64_t to = std::min(round_down(pos - o_.behind, chunk), hi);
    // Out of the ready part first; a writer still inside it only faults the
    // page in again (it stays reserved, its bytes stay in the file).
    publish(to, hi);
    (void)madvise(base_ + lo, to - lo, MADV_DONTNEED);
    return true;
  }
  return false;
}

Status MappedWindow::fill_error() const {
  MutexLock lock(fill_mu_);
  return error_;
}

Status MappedWindow::close(uint64_t end) {
  MutexLock lock(fill_mu_);
  if (closed_) return Status::Ok();
  closed_ = true;
  publish(0, 0);
  Status result;
  if (munmap(base_, map_length_) != 0) result = Status::Error("munmap", errno);
  base_ = nullptr;
  // Opening grew the file; it ends where its bytes end, as if written.
  const uint64_t keep = std::max(end, size_at_open_);
  struct stat st {};
  if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) > keep) {
    while (ftruncate(fd_, off_t(keep)) != 0) {
      if (errno == EINTR) continue;
      if (result.ok()) result = Status::Error("ftruncate", errno);
      break;
    }
  }
  ::close(fd_);
  fd_ = -1;
  return result;
}

void WindowFiller::add(std::shared_ptr<MappedWindow> w) {
  {
    MutexLock lock(mu_);
    windows_.push_back(std::move(w));
    woken_ = true;
  }
  cv_.notify_one();
}

void WindowFiller::remove(const MappedWindow* w) {
  MutexLock lock(mu_);
  std::erase_if(windows_, [w](const std::shared_ptr<MappedWindow>& x) { return x.get() == w; });
}

void WindowFiller::wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void WindowFiller::run(const std::stop_token& stop) {
  std::vector<std::shared_ptr<MappedWindow>> round;
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mu_);
      cv_.wait_for(mu_, stop, std::chrono::milliseconds(kLookAgainMs),
                   [this]() REQUIRES(mu_) { return woken_; });
      woken_ = false;
      round = windows_;
    }
    // Every window as far as it wants, a step each in turn, so that one big
    // file does not keep the others waiting.
    for (bool busy = true; busy && !stop.stop_requested();) {
      busy = false;
      for (const auto& w : round) busy |= w->fill_step();
    }
    round.clear();
  }
}

Status punch_hole(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return Status::Ok();
  for (;;) {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) ==
        0)
      return Status::Ok();
    if (errno != EINTR) return Status::Error("fallocate", errno);
  }
}

}  // namespace norrel
