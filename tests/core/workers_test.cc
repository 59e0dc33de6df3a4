#include "core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace norrel {
namespace {

using namespace std::chrono_literals;

class WorkersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    worker_stop_all(5s);
    worker_reset_for_tests();
  }
};

TEST_F(WorkersTest, StopAllWaitsForWorkersThatHonourTheToken) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(worker_start(WorkerKind::kReceiver, [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ended.fetch_add(1);
    }));
  }
  EXPECT_EQ(worker_count(WorkerKind::kReceiver), 4u);
  EXPECT_TRUE(worker_stop_all(5s));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(worker_count_all(), 0u);
  // After shutdown has begun nothing new starts.
  EXPECT_FALSE(worker_start(WorkerKind::kCommand, [](std::stop_token) {}));
}

TEST_F(WorkersTest, StopAllIsBounded) {
  std::atomic<bool> release{false};
  ASSERT_TRUE(worker_start(WorkerKind::kRepair, [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_FALSE(worker_stop_all(50ms));
  release = true;
  EXPECT_TRUE(worker_wait_idle(5s));
}

TEST_F(WorkersTest, LimitCountsReceiversAndCommandsTogether) {
  std::atomic<bool> release{false};
  auto hold = [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  EXPECT_TRUE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kCommand, hold, 2));
  EXPECT_FALSE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kRepair, hold, 2));  // counted on its own
  release = true;
  EXPECT_TRUE(worker_wait_idle(5s));
  EXPECT_TRUE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_wait_idle(5s));  // `release` must outlive the workers
}

}  // namespace
}  // namespace norrel
