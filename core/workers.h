// Registry of every thread that the program starts.
//
// Workers are started per job and end on their own; shutdown asks them to stop
// (their stop_token) and waits, with a bound, before it closes files. A worker
// must poll its token wherever it waits (at least every few hundred ms).
// Each worker has a stop source of its own, so that one worker can be asked
// to give up its place to another start (see WorkerLimits).
// Thread contract: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace norrel {

enum class WorkerKind { kReceiver, kCommand, kRepair, kDialog, kOther };

// Bounds of one start. Every bound counts running workers of the start's own
// kind that have not been asked to give up their place.
struct WorkerLimits {
  int kind_limit = 0;    // workers of this kind at once (<= 0: no bound)
  int sender_limit = 0;  // of these, with the same sender (<= 0: no bound)
  uint32_t sender = 0;   // where the job came from (network order)
  // Of kind_limit, places that only trusted starts may take: untrusted
  // workers hold at most kind_limit - trusted_reserve of them.
  int trusted_reserve = 0;
  bool trusted = false;  // the sender is trusted
  // The new worker may be stopped to make room for a start that evicts,
  // for as long as it does not say it holds work (worker_set_holding).
  bool yields = false;
  // When the kind is full, this start may take the place of the oldest
  // worker that yields and holds nothing; that worker's token is stopped.
  bool evicts = false;
};

// kShareFull: the places untrusted starts may take are all held.
enum class WorkerRefusal { kNone, kStopping, kKindFull, kSenderFull, kShareFull, kNoThread };

struct WorkerStart {
  WorkerRefusal refusal = WorkerRefusal::kNone;
  bool evicted = false;         // a yielding worker was asked to stop for this one
  uint32_t evicted_sender = 0;  // its sender (network order)
  explicit operator bool() const { return refusal == WorkerRefusal::kNone; }
};

// Starts fn on a new thread, within limits. Refuses (starts nothing, evicts
// nothing) when stop has been requested, when a bound would be exceeded, or
// when the thread cannot be created.
WorkerStart worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn,
                         const WorkerLimits& limits);
// The same with only a bound on the kind (limit <= 0: no bound).
bool worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn, int limit = 0);

// Called by a worker on its own thread: whether it now holds work that would
// be lost if it were stopped. Starts out false. No effect on other threads.
void worker_set_holding(bool holding);

// Running workers of one kind / of all kinds, including those that have been
// asked to give up their place but have not ended yet.
size_t worker_count(WorkerKind kind);
size_t worker_count_all();

// Requests stop of every worker and waits until all have ended or the bound
// has passed. Returns true when none is left. New starts are refused from then.
bool worker_stop_all(std::chrono::milliseconds bound);

// Waits until every worker has ended (tests). Returns false on time-out.
bool worker_wait_idle(std::chrono::milliseconds bound);

// Allows starts again after worker_stop_all (tests).
void worker_reset_for_tests();

}  // namespace norrel
