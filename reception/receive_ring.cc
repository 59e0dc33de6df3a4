#include "reception/receive_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>

namespace norrel {

namespace {

size_t align_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

std::unique_ptr<ReceiveRing> ReceiveRing::make(size_t slots, size_t capacity) {
  if (slots == 0 || capacity == 0) return nullptr;
  std::unique_ptr<ReceiveRing> r(new (std::nothrow) ReceiveRing);
  if (!r) return nullptr;
  r->slots_ = std::bit_ceil(slots);
  r->mask_ = r->slots_ - 1;
  r->wake_count_ = std::clamp<uint64_t>(r->slots_ / 4, 1, kWakeCount);
  r->capacity_ = align_up(capacity, 64);
  const size_t n = r->slots_;
  // One mapping: the buffers first (page-aligned, each message starts on a
  // line of its own), then the headers.
  size_t at = 0;
  const size_t data_at = at;
  at = align_up(at + n * r->capacity_, 64);
  const size_t from_at = at;
  at = align_up(at + n * sizeof(sockaddr_in), 64);
  const size_t control_at = at;
  at = align_up(at + n * kControlSize, 64);
  const size_t iov_at = at;
  at = align_up(at + n * sizeof(iovec), 64);
  const size_t msgs_at = at;
  at += n * sizeof(mmsghdr);
  r->map_size_ = at;
  void* p = mmap(nullptr, at, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  r->map_ = p;
  auto* base = static_cast<uint8_t*>(p);
  r->data_ = base + data_at;
  r->from_ = reinterpret_cast<sockaddr_in*>(base + from_at);
  r->control_ = base + control_at;
  r->iov_ = reinterpret_cast<iovec*>(base + iov_at);
  r->msgs_ = reinterpret_cast<mmsghdr*>(base + msgs_at);
  for (size_t i = 0; i < n; ++i) {
    r->iov_[i] = {r->data_ + i * r->capacity_, r->capacity_};
    msghdr& m = r->msgs_[i].msg_hdr;
    m.msg_name = &r->from_[i];
    m.msg_iov = &r->iov_[i];
    m.msg_iovlen = 1;
  }
  return r;
}

ReceiveRing::~ReceiveRing() {
  if (map_) munmap(map_, map_size_);
}

size_t ReceiveRing::free_run(uint64_t* seq, size_t max) {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  *seq = h;
  const size_t run = std::min({slots_ - size_t(h - t), slots_ - size_t(h & mask_), max});
  for (size_t i = 0; i < run; ++i) {
    const size_t s = (h + i) & mask_;
    msghdr& m = msgs_[s].msg_hdr;
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_control = control_ + s * kControlSize;
    m.msg_controllen = kControlSize;
    m.msg_flags = 0;
  }
  return run;
}

void ReceiveRing::publish(size_t n, int64_t now_ns) {
  if (n == 0) return;
  last_receive_ns_.store(now_ns, std::memory_order_release);
  head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  if (!untold_) {
    untold_ = true;
    untold_since_ns_ = now_ns;
  }
}

int64_t ReceiveRing::nudge(int64_t now_ns) {
  if (!untold_) return -1;
  // An awake worker looks at the ring again before it sleeps.
  if (!worker_sleeps_.load(std::memory_order_seq_cst)) {
    untold_ = false;
    return -1;
  }
  const uint64_t waiting =
      head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire);
  const int64_t due = untold_since_ns_ + kWakeDelayNs;
  if (waiting < wake_count_ && now_ns < due) return due - now_ns;
  untold_ = false;
  MutexLock lock(mu_);
  data_cv_.notify_one();
  return -1;
}

void ReceiveRing::wait_for_space(int bound_ms) {
  {
    MutexLock lock(mu_);
    data_cv_.notify_one();
  }
  untold_ = false;
  std::unique_lock<std::mutex> lock(mu_.native());
  drain_sleeps_.store(true, std::memory_order_seq_cst);
  space_cv_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] {
    return stop_.load(std::memory_order_acquire) ||
           head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_seq_cst) < slots_;
  });
  drain_sleeps_.store(false, std::memory_order_relaxed);
}

void ReceiveRing::finish(const Status& s) {
  why_ = s;
  MutexLock lock(mu_);
  finished_.store(true, std::memory_order_release);
  data_cv_.notify_one();
}

size_t ReceiveRing::filled_run(uint64_t* seq) const {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  const uint64_t h = head_.load(std::memory_order_acquire);
  *seq = t;
  return std::min<size_t>(size_t(h - t), slots_ - size_t(t & mask_));
}

void ReceiveRing::release(size_t n) {
  if (n == 0) return;
  tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  if (drain_sleeps_.load(std::memory_order_seq_cst)) {
    MutexLock lock(mu_);
    space_cv_.notify_one();
  }
}

bool ReceiveRing::wait_for_data(int bound_ms) {
  auto waits = [&] {
    return head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_relaxed);
  };
  if (waits()) return true;
  std::unique_lock<std::mutex> lock(mu_.native());
  worker_sleeps_.store(true, std::memory_order_seq_cst);
  bool got = data_cv_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] {
    return waits() || finished_.load(std::memory_order_acquire) ||
           stop_.load(std::memory_order_acquire);
  });
  worker_sleeps_.store(false, std::memory_order_relaxed);
  return got && waits();
}

void ReceiveRing::mark_drops(uint32_t count) {
  const uint64_t at = uint32_t(head_.load(std::memory_order_relaxed));
  drops_mark_.store(uint64_t(count) << 32 | at, std::memory_order_release);
}

bool ReceiveRing::marked_drops(uint32_t* count) const {
  const uint64_t m = drops_mark_.load(std::memory_order_acquire);
  const uint32_t at = uint32_t(m);
  if (int32_t(uint32_t(tail_.load(std::memory_order_relaxed)) - at) < 0) return false;
  *count = uint32_t(m >> 32);
  return true;
}

bool ReceiveRing::finished(Status* why) const {
  if (!finished_.load(std::memory_order_acquire)) return false;
  if (why) *why = why_;
  return true;
}

void ReceiveRing::stop() {
  stop_.store(true, std::memory_order_release);
  MutexLock lock(mu_);
  data_cv_.notify_all();
  space_cv_.notify_all();
}

}  // namespace norrel
