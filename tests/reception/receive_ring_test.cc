#include "reception/receive_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace norrel {
namespace {

// The drain side as the receiver drives it, without a socket: message seq
// carries its own number.
void fill(ReceiveRing& r, uint64_t seq, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = seq + i;
    memcpy(r.data(seq + i), &v, sizeof v);
    r.message(seq + i)->msg_len = sizeof v;
  }
}

uint64_t number_in(ReceiveRing& r, uint64_t seq) {
  uint64_t v = 0;
  memcpy(&v, r.data(seq), sizeof v);
  return v;
}

TEST(ReceiveRing, RunsStayInsideTheArrayAndTheRoomLeft) {
  auto r = ReceiveRing::make(6, 100);  // rounded up to 8 slots
  ASSERT_TRUE(r);
  EXPECT_EQ(r->slots(), 8u);
  EXPECT_GE(r->capacity(), 100u);
  struct Step {
    size_t publish, release;  // then the runs seen
    size_t free_run, filled_run;
  };
  // head/tail walk past the end of the array and wrap.
  const Step steps[] = {
      {5, 0, 3, 5},  // 5 filled: 3 free
      {3, 4, 4, 4},  // full, then 4 handled: head wrapped to 0, free 0..3
      {2, 4, 6, 2},  // tail wrapped too: slots 0,1 filled, 2..7 free
      {2, 2, 4, 2},  // filled 2..3; the free run 4..7 stops at the end of the array
  };
  uint64_t seq = 0;
  for (const Step& s : steps) {
    ASSERT_GE(r->free_run(&seq, 64), s.publish);
    r->publish(s.publish, 1);
    uint64_t at = 0;
    r->release(s.release);
    EXPECT_EQ(r->free_run(&seq, 64), s.free_run);
    EXPECT_EQ(r->filled_run(&at), s.filled_run);
    EXPECT_EQ(r->free_run(&seq, 1), s.free_run ? 1u : 0u);  // the bound holds
  }
}

// What the drain hands over arrives whole and in order, through a ring far
// smaller than the stream, with both sides blocking on each other.
TEST(ReceiveRing, EveryMessageArrivesOnceInOrder) {
  constexpr uint64_t kMessages = 200'000;
  auto r = ReceiveRing::make(16, 64);
  ASSERT_TRUE(r);
  std::thread drain([&] {
    uint64_t sent = 0;
    while (sent < kMessages) {
      uint64_t seq = 0;
      size_t room = r->free_run(&seq, 5);
      if (room == 0) {
        r->wait_for_space(1000);
        continue;
      }
      room = std::min<size_t>(room, kMessages - sent);
      fill(*r, seq, room);
      r->publish(room, int64_t(sent));
      r->nudge(int64_t(sent) +
               ReceiveRing::kWakeDelayNs);  // due at once: the worker never waits long
      sent += room;
    }
    r->finish(Status::Ok());
  });
  uint64_t next = 0;
  bool in_order = true;
  while (next < kMessages) {
    uint64_t seq = 0;
    size_t n = r->filled_run(&seq);
    if (n == 0) {
      if (!r->wait_for_data(1000) && r->finished(nullptr) && r->filled_run(&seq) == 0) break;
      continue;
    }
    for (size_t i = 0; i < n; ++i) in_order &= number_in(*r, seq + i) == next++;
    r->release(n);
  }
  drain.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kMessages);
}

// A sleeping worker is left alone for a message or two until they have
// waited long enough, and woken at once by a full batch.
TEST(ReceiveRing, SleepingWorkerIsWokenByAgeOrCount) {
  struct Case {
    const char* name;
    size_t slots;
    size_t messages;
    int64_t looked_after_ns;  // when the drain looks again
    bool wakes;
  };
  const Case cases[] = {
      {"one message, fresh", 256, 1, 0, false},
      {"one message, waited", 256, 1, ReceiveRing::kWakeDelayNs, true},
      {"a full batch, fresh", 256, ReceiveRing::kWakeCount, 0, true},
      {"a batch short of one, fresh", 256, ReceiveRing::kWakeCount - 1, 0, false},
      // a small ring (trains) wakes at a quarter, long before it is full
      {"a quarter of a small ring, fresh", 64, 16, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReceiveRing::make(c.slots, 64);
    ASSERT_TRUE(r);
    std::atomic<bool> woke{false};
    std::thread worker([&] { woke = r->wait_for_data(60'000); });
    while (!r->worker_asleep()) std::this_thread::yield();
    uint64_t seq = 0;
    const int64_t t0 = 1'000'000'000;
    ASSERT_GE(r->free_run(&seq, c.slots), c.messages);
    r->publish(c.messages, t0);
    int64_t due = r->nudge(t0 + c.looked_after_ns);
    if (c.wakes) {
      EXPECT_EQ(due, -1);
    } else {
      EXPECT_GT(due, 0);
      EXPECT_FALSE(woke.load());
      EXPECT_EQ(r->nudge(t0 + ReceiveRing::kWakeDelayNs), -1);  // then it is due
    }
    worker.join();
    EXPECT_TRUE(woke.load());
  }
}

// The end of the drain reaches a sleeping worker with its reason, and stop
// reaches a drain that waits for room.
TEST(ReceiveRing, EndsReachTheOtherSide) {
  auto r = ReceiveRing::make(2, 64);
  ASSERT_TRUE(r);
  std::thread drain([&] { r->finish(Status::Error("recvmmsg", EBADF)); });
  EXPECT_FALSE(r->wait_for_data(60'000));
  drain.join();
  Status why;
  ASSERT_TRUE(r->finished(&why));
  EXPECT_STREQ(why.step(), "recvmmsg");
  EXPECT_EQ(why.error(), EBADF);

  auto full = ReceiveRing::make(2, 64);
  ASSERT_TRUE(full);
  uint64_t seq = 0;
  full->publish(full->free_run(&seq, 64), 1);
  std::thread waiting([&] { full->wait_for_space(60'000); });
  full->stop();
  waiting.join();  // returns long before its bound
  EXPECT_TRUE(full->stopping());
}

// A drop count marked after some messages is due only once they are handled:
// the passes they open or feed must exist before the drops count for them.
TEST(ReceiveRing, MarkedDropsWaitForTheMessagesBeforeThem) {
  auto r = ReceiveRing::make(8, 64);
  ASSERT_TRUE(r);
  uint64_t seq = 0;
  uint32_t count = 99;
  ASSERT_TRUE(r->marked_drops(&count));
  EXPECT_EQ(count, 0u);
  struct Step {
    size_t publish_before, publish_after;  // around the mark
    uint32_t mark;
    size_t release;
    bool due;
  };
  const Step steps[] = {
      {3, 0, 7, 2, false},  // one of the three still unhandled
      {0, 0, 7, 1, true},   // handled: due
      {2, 3, 9, 2, true},   // what came after the mark does not hold it back
      {1, 0, 11, 0, false},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(r->free_run(&seq, s.publish_before), s.publish_before);
    r->publish(s.publish_before, 1);
    r->mark_drops(s.mark);
    ASSERT_EQ(r->free_run(&seq, s.publish_after), s.publish_after);
    r->publish(s.publish_after, 1);
    r->release(s.release);
    count = 0;
    EXPECT_EQ(r->marked_drops(&count), s.due) << s.mark;
    if (s.due) {
      EXPECT_EQ(count, s.mark);
    }
  }
}

}  // namespace
}  // namespace norrel
