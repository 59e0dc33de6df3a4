// Registry of every thread that the program starts.
//
// Workers are started per job and end on their own; shutdown asks them to stop
// (their stop_token) and waits, with a bound, before it closes files. A worker
// must poll its token wherever it waits (at least every few hundred ms).
// Thread contract: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

namespace norrel {

enum class WorkerKind { kReceiver, kCommand, kRepair, kDialog, kOther };

const char* worker_kind_name(WorkerKind kind);

// Starts fn on a new thread. Refuses (returns false, starts nothing) when the
// number of running workers of the kinds counted against `limit` would exceed
// it (limit <= 0: no limit), when stop has been requested, or when the thread
// cannot be created.
bool worker_start(WorkerKind kind, std::function<void(std::stop_token)> fn, int limit = 0);

// Running workers of one kind / of all kinds.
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
