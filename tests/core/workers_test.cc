#include "core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  WorkerLimits none;
  EXPECT_EQ(worker_start(
                WorkerKind::kReceiver, [](std::stop_token) {}, none)
                .refusal,
            WorkerRefusal::kStopping);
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

// Commands have a pool of their own: receivers that fill theirs keep no
// command out, and the other way round.
TEST_F(WorkersTest, EachKindIsCountedOnItsOwn) {
  std::atomic<bool> release{false};
  auto hold = [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  EXPECT_TRUE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_FALSE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kCommand, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kCommand, hold, 2));
  EXPECT_FALSE(worker_start(WorkerKind::kCommand, hold, 2));
  EXPECT_TRUE(worker_start(WorkerKind::kRepair, hold, 2));
  release = true;
  EXPECT_TRUE(worker_wait_idle(5s));
  EXPECT_TRUE(worker_start(WorkerKind::kReceiver, hold, 2));
  EXPECT_TRUE(worker_wait_idle(5s));  // `release` must outlive the workers
}

// A fake receiver: says whether it holds data, then waits for its token (or
// for the end of the case) and notes which of the two ended it.
struct Fake {
  std::atomic<bool> ready{false};
  std::atomic<bool> stopped_by_token{false};
};

constexpr uint32_t kA = 0x0A000001, kB = 0x0A000002, kTrusted = 0x0A0000FE;

struct Step {
  uint32_t sender;
  bool trusted;  // evicts; an untrusted start yields
  bool holding;  // what the started worker says
  WorkerRefusal want;
  int evicts = -1;  // index of the step whose worker gives way, -1: none
};

struct Scenario {
  const char* name;
  int kind_limit, sender_limit;
  std::vector<Step> steps;
  int trusted_reserve = 0;
};

TEST_F(WorkersTest, BoundsAndEvictionTable) {
  using R = WorkerRefusal;
  const Scenario scenarios[] = {
      {"KindLimit",
       2,
       0,
       {{kA, false, false, R::kNone},
        {kB, false, false, R::kNone},
        {kA, false, false, R::kKindFull}}},
      {"SenderLimit",
       0,
       2,
       {{kA, false, false, R::kNone},
        {kA, false, false, R::kNone},
        {kA, false, false, R::kSenderFull},
        {kB, false, false, R::kNone}}},
      // The oldest idle one gives way, one per start; then nobody is left.
      {"TrustedTakesIdlePlaces",
       2,
       0,
       {{kA, false, false, R::kNone},
        {kB, false, false, R::kNone},
        {kTrusted, true, false, R::kNone, 0},
        {kTrusted, true, false, R::kNone, 1},
        {kTrusted, true, false, R::kKindFull}}},
      {"HoldingIsNeverEvicted",
       2,
       0,
       {{kA, false, true, R::kNone},
        {kB, false, false, R::kNone},
        {kTrusted, true, false, R::kNone, 1},
        {kTrusted, true, false, R::kKindFull}}},
      {"UntrustedEvictsNobody",
       1,
       0,
       {{kA, false, false, R::kNone}, {kB, false, false, R::kKindFull}}},
      // The trusted sender's own bound holds too, and costs no place.
      {"TrustedWithinItsSenderBound",
       2,
       1,
       {{kTrusted, true, false, R::kNone},
        {kA, false, false, R::kNone},
        {kTrusted, true, false, R::kSenderFull}}},
      // Untrusted starts from any number of senders leave the reserve; a
      // trusted start takes it without evicting anyone, and only then evicts.
      {"ReserveIsKeptForTrusted",
       3,
       0,
       {{kA, false, false, R::kNone},
        {kB, false, false, R::kNone},
        {kA + 10, false, false, R::kShareFull},
        {kTrusted, true, false, R::kNone},
        {kTrusted, true, false, R::kNone, 0},
        {kB + 10, false, false, R::kKindFull}},
       1},
      // Trusted workers beyond the reserve take from the shared places.
      {"TrustedBeyondTheReserve",
       3,
       0,
       {{kTrusted, true, true, R::kNone},
        {kTrusted, true, true, R::kNone},
        {kA, false, false, R::kNone},
        {kB, false, false, R::kKindFull}},
       1},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<Fake>> fakes;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      SCOPED_TRACE(i);
      fakes.push_back(std::make_unique<Fake>());
      Fake* f = fakes.back().get();
      WorkerLimits l;
      l.kind_limit = sc.kind_limit;
      l.sender_limit = sc.sender_limit;
      l.sender = s.sender;
      l.trusted = s.trusted;
      l.trusted_reserve = sc.trusted_reserve;
      l.yields = !s.trusted;
      l.evicts = s.trusted;
      const bool holding = s.holding;
      WorkerStart r = worker_start(
          WorkerKind::kReceiver,
          [f, holding, &release](std::stop_token st) {
            worker_set_holding(holding);
            f->ready = true;
            while (!release && !st.stop_requested()) std::this_thread::sleep_for(1ms);
            f->stopped_by_token = st.stop_requested();
          },
          l);
      EXPECT_EQ(r.refusal, s.want);
      EXPECT_EQ(r.evicted, s.evicts >= 0);
      if (s.evicts >= 0) {
        EXPECT_EQ(r.evicted_sender, sc.steps[size_t(s.evicts)].sender);
      }
      while (r && !f->ready) std::this_thread::sleep_for(1ms);
    }
    // Only the evicted ones were stopped; the others end with the case.
    std::vector<bool> evicted(sc.steps.size(), false);
    for (const Step& s : sc.steps)
      if (s.evicts >= 0) evicted[size_t(s.evicts)] = true;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      if (!evicted[i]) continue;
      for (int k = 0; k < 5000 && !fakes[i]->stopped_by_token; ++k)
        std::this_thread::sleep_for(1ms);
    }
    release = true;
    ASSERT_TRUE(worker_wait_idle(5s));
    for (size_t i = 0; i < sc.steps.size(); ++i)
      EXPECT_EQ(fakes[i]->stopped_by_token.load(), evicted[i]) << "step " << i;
  }
}

// A worker that gave way still runs until it sees its token: it is counted
// as running, but its place is free at once.
TEST_F(WorkersTest, EvictedWorkerRunsOnButHoldsNoPlace) {
  std::atomic<bool> let_go{false}, done{false};
  WorkerLimits untrusted;
  untrusted.kind_limit = 1;
  untrusted.yields = true;
  ASSERT_TRUE(worker_start(
      WorkerKind::kReceiver,
      [&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        while (!let_go) std::this_thread::sleep_for(1ms);  // slow to leave
      },
      untrusted));
  WorkerLimits trusted;
  trusted.kind_limit = 1;
  trusted.evicts = true;
  WorkerStart r = worker_start(
      WorkerKind::kReceiver,
      [&](std::stop_token) {
        while (!done) std::this_thread::sleep_for(1ms);
      },
      trusted);
  EXPECT_TRUE(r);
  EXPECT_TRUE(r.evicted);
  EXPECT_EQ(worker_count(WorkerKind::kReceiver), 2u);
  done = true;
  for (int k = 0; k < 5000 && worker_count(WorkerKind::kReceiver) != 1; ++k)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(worker_count(WorkerKind::kReceiver), 1u);  // the evicted one, still leaving
  EXPECT_TRUE(worker_start(
      WorkerKind::kReceiver, [](std::stop_token) {}, untrusted));
  let_go = true;
  EXPECT_TRUE(worker_wait_idle(5s));
}

}  // namespace
}  // namespace norrel
