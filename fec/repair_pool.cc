#include "fec/repair_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace norrel {
namespace {

std::atomic<int> g_in_use{0};

}  // namespace

// Linux keeps the nice value per thread: this lowers only the calling one.
void repair_thread_lower_priority() {
  const pid_t tid = gettid();
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(19, now + kRepairNiceIncrement));
}

int repair_thread_limit(int max_repairs) {
  const int repairs = max_repairs > 0 ? max_repairs : 8;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores > 0 ? std::min(repairs, cores) : repairs);
}

int repair_threads_take(int wanted, int max_repairs) {
  if (wanted > 0) {
    g_in_use.fetch_add(wanted);
    return wanted;
  }
  const int limit = repair_thread_limit(max_repairs);
  int got = 1;
  int seen = g_in_use.fetch_add(1) + 1;
  while (got < limit && seen < limit) {
    if (g_in_use.compare_exchange_weak(seen, seen + 1)) {
      ++seen;
      ++got;
    }
  }
  return got;
}

void repair_threads_release(int count) { g_in_use.fetch_sub(count); }

int repair_threads_in_use() { return g_in_use.load(); }

RepairPool::RepairPool(int threads) {
  threads = std::max(1, threads);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads; with none the batches run on the caller
    }
  }
}

RepairPool::~RepairPool() {
  wait();
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void RepairPool::start(size_t count, std::function<void(size_t)> fn) {
  wait();
  if (threads_.empty()) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    MutexLock lock(mu_);
    fn_ = std::move(fn);
    count_ = count;
    // Runs of neighbouring items per thread, about two per thread: blocks
    // next to each other share page-table pages, whose lock the mapping of
    // their packets takes.
    chunk_ = std::max<size_t>(1, count / (2 * threads_.size()));
    next_ = 0;
    finished_ = 0;
  }
  work_.notify_all();
}

void RepairPool::wait() {
  MutexLock lock(mu_);
  done_.wait(mu_, [this]() REQUIRES(mu_) { return finished_ == count_; });
}

void RepairPool::run() {
  repair_thread_lower_priority();
  mu_.lock();
  for (;;) {
    work_.wait(mu_, [this]() REQUIRES(mu_) { return stop_ || next_ < count_; });
    if (next_ >= count_) break;  // stop_ with nothing left
    const size_t first = next_;
    const size_t take = std::min(chunk_, count_ - next_);
    next_ += take;
    // Set before the batch and kept until it is done, so it is called
    // without the lock.
    const std::function<void(size_t)>* fn = &fn_;
    mu_.unlock();
    for (size_t i = first; i < first + take; ++i) (*fn)(i);
    mu_.lock();
    finished_ += take;
    if (finished_ == count_) done_.notify_all();
  }
  mu_.unlock();
}

}  // namespace norrel
