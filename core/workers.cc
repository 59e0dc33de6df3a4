#include "core/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/trust.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

struct Worker {
  WorkerKind kind;
  uint32_t sender;
  bool trusted;
  bool yields;
  bool evicted = false;  // guarded by the registry's mu
  std::atomic<bool> holding{false};
  std::stop_source stop;
};

struct Registry {
  Mutex mu;
  std::condition_variable_any idle;
  std::list<std::shared_ptr<Worker>> running GUARDED_BY(mu);  // in start order
  bool stopping GUARDED_BY(mu) = false;
};

// Never destroyed: detached workers may still end after main() returns.
Registry& reg() {
  static auto* r = new Registry;
  return *r;
}

thread_local Worker* t_self = nullptr;

void finished(const std::shared_ptr<Worker>& w) {
  Registry& r = reg();
  MutexLock lock(r.mu);
  r.running.remove(w);
  if (r.running.empty()) r.idle.notify_all();
}

// True when no worker is left within the bound.
bool wait_idle(Registry& r, std::chrono::milliseconds bound) REQUIRES(r.mu) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!r.running.empty())
    if (r.idle.wait_until(r.mu, end) == std::cv_status::timeout) return r.running.empty();
  return true;
}

}  // namespace

WorkerStart worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn,
                         const WorkerLimits& limits) {
  Registry& r = reg();
  WorkerStart result;
  auto self = std::make_shared<Worker>();
  self->kind = kind;
  self->sender = limits.sender;
  self->trusted = limits.trusted;
  self->yields = limits.yields;
  std::shared_ptr<Worker> victim;
  {
    MutexLock lock(r.mu);
    if (r.stopping) return {WorkerRefusal::kStopping};
    size_t of_kind = 0, of_sender = 0, untrusted = 0;
    for (const auto& w : r.running) {
      if (w->kind != kind || w->evicted) continue;
      ++of_kind;
      of_sender += w->sender == limits.sender;
      untrusted += !w->trusted;
      if (!victim && limits.evicts && w->yields && !w->holding.load(std::memory_order_relaxed))
        victim = w;
    }
    if (limits.sender_limit > 0 && of_sender >= static_cast<size_t>(limits.sender_limit))
      return {WorkerRefusal::kSenderFull};
    const TrustShare share{static_cast<uint64_t>(std::max(limits.kind_limit, 0)),
                           static_cast<uint64_t>(std::clamp(limits.trusted_reserve, 0,
                                                            std::max(limits.kind_limit, 0)))};
    if (limits.kind_limit > 0 && share.reserve > 0 && !limits.trusted &&
        untrusted >= share.untrusted_bound())
      return {WorkerRefusal::kShareFull};
    if (limits.kind_limit > 0 && !share.admits(of_kind, untrusted, 1, limits.trusted)) {
      if (!victim) return {WorkerRefusal::kKindFull};
      // Its place is ours from now; it ends at its next look at the token.
      victim->evicted = true;
      result.evicted = true;
      result.evicted_sender = victim->sender;
    } else {
      victim.reset();
    }
    r.running.push_back(self);
  }
  try {
    std::thread([self, fn = std::move(fn)]() mutable {
      t_self = self.get();
      fn(self->stop.get_token());
      fn = nullptr;  // release captures before the registry says we are gone
      t_self = nullptr;
      finished(self);
    }).detach();
  } catch (const std::system_error&) {
    MutexLock lock(r.mu);
    if (victim) victim->evicted = false;  // not told yet: it keeps its place
    r.running.remove(self);
    if (r.running.empty()) r.idle.notify_all();
    return {WorkerRefusal::kNoThread};
  }
  if (victim) victim->stop.request_stop();
  return result;
}

bool worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn, int limit) {
  WorkerLimits limits;
  limits.kind_limit = limit;
  return static_cast<bool>(worker_start(kind, std::move(fn), limits));
}

void worker_set_holding(bool holding) {
  if (t_self) t_self->holding.store(holding, std::memory_order_relaxed);
}

size_t worker_count(WorkerKind kind) {
  Registry& r = reg();
  MutexLock lock(r.mu);
  size_t n = 0;
  for (const auto& w : r.running) n += w->kind == kind;
  return n;
}

size_t worker_count_all() {
  Registry& r = reg();
  MutexLock lock(r.mu);
  return r.running.size();
}

bool worker_stop_all(std::chrono::milliseconds bound) {
  Registry& r = reg();
  MutexLock lock(r.mu);
  r.stopping = true;
  for (const auto& w : r.running) w->stop.request_stop();
  return wait_idle(r, bound);
}

bool worker_wait_idle(std::chrono::milliseconds bound) {
  Registry& r = reg();
  MutexLock lock(r.mu);
  return wait_idle(r, bound);
}

void worker_reset_for_tests() {
  Registry& r = reg();
  MutexLock lock(r.mu);
  r.stopping = false;
}

}  // namespace norrel
