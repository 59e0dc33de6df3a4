// A file written through a shared mapping, within a window that slides
// along with the writes: the blocks of the window are reserved (fallocate)
// before any of its pages is mapped for writing, and its pages are
// populated ahead of the write position by another thread, so that the
// writer never allocates a page and a full disk is a failed reservation
// here, never a SIGBUS in the writer. Pages well behind the writes leave the
// mapping again (their bytes stay in the file), so that a process holds a
// bounded amount of it whatever the file's size.
//
// Bytes copied into the mapping are in the page cache at once, as after a
// pwrite: whoever vouches for them (a .SEQ line) may do so as soon as the
// copy has returned. Nothing here syncs.
//
// Where the file system cannot reserve blocks, open() says so and the caller
// writes with pwritev instead. A reservation that fails later (a disk
// fuller than promised) stops the window from growing: writable() then
// answers nullptr beyond it, and the caller's pwritev meets the error.
//
// Thread contract: one writer thread calls writable() and advance(); one
// thread at a time fills (fill_step(), directly or through a WindowFiller);
// close() may come from the writer while a filler runs. The file must not be
// truncated by anyone else while the window is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace norrel {

class WindowFiller;

class MappedWindow {
 public:
  struct Options {
    uint64_t chunk = 1 << 20;   // reserved and populated at a time (a multiple of the page)
    uint64_t ahead = 4 << 20;   // kept ready ahead of the write position
    uint64_t behind = 1 << 20;  // kept mapped behind it, for late packets
    // Populate by writing each page's first byte back instead of with
    // MADV_POPULATE_WRITE; set by the window itself on a kernel without it.
    bool touch = false;
  };

  // fd: the file, open for reading and writing (the window keeps a
  // descriptor of its own, so the caller may close fd at any time); size: the bytes the file
  // will hold at most (the mapping's length, below 4 GiB). Nothing is
  // reserved yet beyond one probe block at the start of the file: where the
  // file system cannot reserve, the Status is "fallocate" with EOPNOTSUPP
  // (or what else it said) and no window is made. The file's bytes are kept;
  // its size grows to `size` at once (or with the reservations where that is
  // refused), and close() cuts it back. filler (may be null: the caller
  // calls fill_step itself) is woken when the window runs short; the caller
  // adds the window to it.
  static Status open(int fd, uint64_t size, const Options& options, WindowFiller* filler,
                     std::shared_ptr<MappedWindow>* out);
  // Unmaps a window that was never closed, and leaves the file's size.
  ~MappedWindow();
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  uint64_t size() const { return size_; }

  // ---- writer ----
  // Where [offset, offset + length) lies wholly inside the ready part
  // (reserved, mapped, populated), the address of offset in the mapping;
  // otherwise nullptr: write those bytes with pwrite.
  uint8_t* writable(uint64_t offset, uint64_t length) const {
    const uint64_t r = ready_.load(std::memory_order_acquire);
    const uint64_t lo = r >> 32, hi = r & 0xFFFFFFFFu;
    if (offset < lo || offset > hi || length > hi - offset) return nullptr;
    return base_ + offset;
  }
  // p is the address of offset in the mapping (a payload received there).
  bool maps(const uint8_t* p, uint64_t offset) const { return base_ && p == base_ + offset; }
  // The writes are at position now: the filler keeps the ready part ahead
  // of it and drops what lies well behind. An atomic store; the filler is
  // woken only when the ready part runs short.
  void advance(uint64_t position);
  // The ready part as [lo, hi).
  uint64_t ready_begin() const { return ready_.load(std::memory_order_acquire) >> 32; }
  uint64_t ready_end() const { return ready_.load(std::memory_order_acquire) & 0xFFFFFFFFu; }

  // ---- filler ----
  // One step: reserves and populates one chunk ahead, moves the window to
  // where the writes jumped, or drops pages behind. False when nothing is
  // due, after a failed reservation, and once closed.
  bool fill_step();
  // The first failure of a reservation or population (ok while none).
  Status fill_error() const;

  // ---- end ----
  // Unmaps, waiting for a fill step in progress, and cuts the file back to
  // max(end, its size at open) where the window made it longer. A second call
  // does nothing. The Status of the cut, or "munmap".
  Status close(uint64_t end);

 private:
  MappedWindow() = default;
  void publish(uint64_t lo, uint64_t hi) { ready_.store(lo << 32 | hi, std::memory_order_release); }
  Status populate(uint64_t from, uint64_t length);

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t map_length_ = 0;
  uint64_t size_at_open_ = 0;
  uint8_t* base_ = nullptr;
  Options o_;
  WindowFiller* filler_ = nullptr;

  std::atomic<uint64_t> ready_{0};     // lo << 32 | hi
  std::atomic<uint64_t> position_{0};  // the writer's
  std::atomic<bool> wake_sent_{false};

  // Held by a fill step and by close(): the mapping is never unmapped under
  // a step.
  mutable Mutex fill_mu_;
  bool closed_ GUARDED_BY(fill_mu_) = false;
  Status error_ GUARDED_BY(fill_mu_);
};

// One thread that fills the windows added to it (a receiver's, for all its
// files). run() is the thread's body; the caller starts and registers it.
class WindowFiller {
 public:
  // Waits at most this long between looks when nobody wakes it.
  static constexpr int kLookAgainMs = 20;

  void add(std::shared_ptr<MappedWindow> w);
  // The window is filled no more (a step in progress may still finish;
  // MappedWindow::close waits for it).
  void remove(const MappedWindow* w);
  void wake();
  // Fills until stop is requested.
  void run(const std::stop_token& stop);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<MappedWindow>> windows_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
};

// Gives the blocks of [offset, offset + length) back to the file system
// (FALLOC_FL_PUNCH_HOLE, the file's size kept): a file stays sparse where no
// packet came. The range reads as zeros afterwards; bytes beside it stay.
Status punch_hole(int fd, uint64_t offset, uint64_t length);

}  // namespace norrel
