// The threads that rebuild the blocks of one repair, and the budget that all
// repairs running at once share.
//
// Thread contract: a RepairPool belongs to the thread that made it (start,
// wait and the destructor are called from that thread only); its threads run
// the batch functions and nothing else. The budget functions may be called
// from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace norrel {

// Decode threads run this much nicer than the thread that started them, so
// that reception (and the rest of the station) goes first.
inline constexpr int kRepairNiceIncrement = 10;

// Lowers the calling thread's priority by kRepairNiceIncrement (the pool's
// threads do it themselves; a thread that does repair work besides them
// calls it first).
void repair_thread_lower_priority();

// Decode threads that all repairs together may use: max_repairs (the
// MaxRepairs setting; 8 when it is not positive) or the cores, whichever is
// smaller; at least 1.
int repair_thread_limit(int max_repairs);

// Takes threads from the shared budget for one repair: `wanted` when wanted >
// 0 (taken whatever the budget holds), else as many as the budget has left up
// to repair_thread_limit(max_repairs). Always at least 1. Give them back with
// repair_threads_release.
int repair_threads_take(int wanted, int max_repairs);
void repair_threads_release(int count);
// Threads taken and not yet released (tests).
int repair_threads_in_use();

class RepairPool {
 public:
  // Starts up to `threads` threads (at least one is tried); each lowers its
  // own priority by kRepairNiceIncrement before it takes work. size() tells
  // how many started: 0 when none could be, and then start() runs the batch
  // on the calling thread.
  explicit RepairPool(int threads);
  // Waits for the batch in progress, then ends and joins the threads.
  ~RepairPool();
  RepairPool(const RepairPool&) = delete;
  RepairPool& operator=(const RepairPool&) = delete;

  int size() const { return static_cast<int>(threads_.size()); }

  // Runs fn(i) for every i < count, spread over the threads in runs of
  // consecutive items, and returns at once. One batch at a time: a start
  // waits for the batch before it.
  void start(size_t count, std::function<void(size_t)> fn);
  // Returns when the batch started last is done.
  void wait();

 private:
  void run();

  std::vector<std::thread> threads_;
  Mutex mu_;
  std::condition_variable_any work_, done_;
  std::function<void(size_t)> fn_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;     // items of the batch
  size_t next_ GUARDED_BY(mu_) = 0;      // next item to hand out
  size_t chunk_ GUARDED_BY(mu_) = 1;     // items handed out at a time
  size_t finished_ GUARDED_BY(mu_) = 0;  // items done
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace norrel
