#include "fec/repair_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/config.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(RepairPool, RunsEveryItemOnceBatchAfterBatch) {
  RepairPool pool(4);
  ASSERT_EQ(pool.size(), 4);
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    pool.start(count, [&runs](size_t i) { runs[i].fetch_add(1); });
    pool.wait();
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
  // A start without a wait in between waits for the batch before it.
  std::atomic<int> total{0};
  pool.start(100, [&total](size_t) { total.fetch_add(1); });
  pool.start(100, [&total](size_t) { total.fetch_add(1); });
  pool.wait();
  EXPECT_EQ(total.load(), 200);
}

TEST(RepairPool, ItsThreadsRunNicerThanTheirMaker) {
  const int mine = own_nice();
  const pid_t me = gettid();
  Mutex mu;
  std::set<int> nices;
  std::set<pid_t> tids;
  {
    RepairPool pool(3);
    pool.start(300, [&](size_t) {
      MutexLock lock(mu);
      nices.insert(own_nice());
      tids.insert(gettid());
    });
  }  // the destructor waits for the batch
  EXPECT_EQ(nices, std::set<int>{std::min(19, mine + kRepairNiceIncrement)});
  EXPECT_EQ(tids.count(me), 0u);
  EXPECT_EQ(own_nice(), mine);
}

TEST(RepairThreads, SharedBudgetOfMaxRepairsAndCores) {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int limit = std::min(3, cores);
  EXPECT_EQ(repair_thread_limit(3), limit);
  ASSERT_EQ(repair_threads_in_use(), 0);
  const int first = repair_threads_take(0, 3);
  EXPECT_EQ(first, limit);
  const int second = repair_threads_take(0, 3);  // nothing left: still one
  EXPECT_EQ(second, 1);
  EXPECT_EQ(repair_threads_take(5, 3), 5);  // asked for by number: given
  repair_threads_release(5);
  repair_threads_release(first);
  const int third = repair_threads_take(0, 3);  // what the second one leaves
  EXPECT_EQ(third, std::max(1, limit - 1));
  repair_threads_release(third);
  repair_threads_release(second);
  EXPECT_EQ(repair_threads_in_use(), 0);
  EXPECT_EQ(repair_thread_limit(0), std::min(8, cores));  // not set: 8
}

}  // namespace
}  // namespace norrel
