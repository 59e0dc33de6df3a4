#include "core/workers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace norrel {
namespace {

constexpr int kKinds = 5;

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  size_t count[kKinds] = {};  // guarded by mu
  size_t total = 0;           // guarded by mu
  bool stopping = false;      // guarded by mu
  std::stop_source source;    // guarded by mu
};

// Never destroyed: detached workers may still end after main() returns.
Registry& reg() {
  static auto* r = new Registry;
  return *r;
}

void finished(WorkerKind kind) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  --r.count[static_cast<int>(kind)];
  --r.total;
  if (r.total == 0) r.idle.notify_all();
}

}  // namespace

const char* worker_kind_name(WorkerKind kind) {
  switch (kind) {
    case WorkerKind::kReceiver: return "receiver";
    case WorkerKind::kCommand: return "command";
    case WorkerKind::kRepair: return "repair";
    case WorkerKind::kDialog: return "dialog";
    case WorkerKind::kOther: return "other";
  }
  return "?";
}

bool worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn, int limit) {
  Registry& r = reg();
  std::stop_token token;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.stopping) return false;
    size_t counted = r.count[static_cast<int>(kind)];
    // Receivers and commands share one bound: both are started by the network.
    if (kind == WorkerKind::kReceiver || kind == WorkerKind::kCommand)
      counted = r.count[static_cast<int>(WorkerKind::kReceiver)] +
                r.count[static_cast<int>(WorkerKind::kCommand)];
    if (limit > 0 && counted >= static_cast<size_t>(limit)) return false;
    ++r.count[static_cast<int>(kind)];
    ++r.total;
    token = r.source.get_token();
  }
  try {
    std::thread([kind, fn = std::move(fn), token]() mutable {
      fn(token);
      fn = nullptr;  // release captures before the registry says we are gone
      finished(kind);
    }).detach();
  } catch (const std::system_error&) {
    finished(kind);
    return false;
  }
  return true;
}

size_t worker_count(WorkerKind kind) {
  std::lock_guard<std::mutex> lock(reg().mu);
  return reg().count[static_cast<int>(kind)];
}

size_t worker_count_all() {
  std::lock_guard<std::mutex> lock(reg().mu);
  return reg().total;
}

bool worker_stop_all(std::chrono::milliseconds bound) {
  Registry& r = reg();
  std::unique_lock<std::mutex> lock(r.mu);
  r.stopping = true;
  r.source.request_stop();
  return r.idle.wait_for(lock, bound, [&] { return r.total == 0; });
}

bool worker_wait_idle(std::chrono::milliseconds bound) {
  Registry& r = reg();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.idle.wait_for(lock, bound, [&] { return r.total == 0; });
}

void worker_reset_for_tests() {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  r.stopping = false;
  r.source = std::stop_source();
}

}  // namespace norrel
