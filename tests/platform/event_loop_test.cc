#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norrel {
namespace {

using std::chrono::milliseconds;

constexpr int kRead = 1026;

struct Seen {
  int msg;
  intptr_t wparam, lparam;
};

TEST(EventLoopTest, PostsFromManyThreadsKeepEachPostersOrder) {
  std::vector<Seen> seen;
  EventLoop loop([&](int m, intptr_t w, intptr_t l) { seen.push_back({m, w, l}); });
  ASSERT_TRUE(loop.ok());
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&loop, t] {
      for (int i = 0; i < kEach; ++i) loop.post(100 + t, t, i);
    });
  for (int turns = 0; turns < 10000 && seen.size() < size_t(kThreads) * kEach; ++turns)
    loop.run_once(milliseconds(100));
  for (auto& p : posters) p.join();
  loop.dispatch_pending();
  ASSERT_EQ(seen.size(), size_t(kThreads * kEach));
  std::vector<intptr_t> next(kThreads, 0);
  for (const Seen& s : seen) {
    ASSERT_EQ(s.msg, 100 + s.wparam);
    EXPECT_EQ(s.lparam, next[s.wparam]++);
  }
}

TEST(EventLoopTest, BlockedTurnWakesForAPostFromAnotherThread) {
  int got = 0;
  EventLoop loop([&](int m, intptr_t, intptr_t) { got = m; });
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(50));
    loop.post(32873);
  });
  // Without the wake-up this turn would end at its 20 s bound with nothing.
  int delivered = 0;
  for (int i = 0; i < 3 && delivered == 0; ++i) delivered = loop.run_once(milliseconds(20000));
  poster.join();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(got, 32873);
}

class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPairTest, OneReadinessMessagePerWaitingDatagram) {
  std::vector<Seen> seen;
  EventLoop loop([&](int m, intptr_t w, intptr_t l) {
    seen.push_back({m, w, l});
    if (m == kRead) {
      char b[16];
      ASSERT_GT(recv(static_cast<int>(w), b, sizeof b, MSG_DONTWAIT), 0);
    }
  });
  loop.watch_readable(fds_[0], kRead);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(fds_[1], "x", 1, 0), 1);
  loop.post(7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.run_once(milliseconds(1000)), i == 0 ? 2 : 1);
  EXPECT_EQ(loop.run_once(milliseconds(0)), 0);  // nothing left: nothing delivered
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].msg, 7);  // the posted message comes first in its turn
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].msg, kRead);
    EXPECT_EQ(seen[i].wparam, fds_[0]);
    EXPECT_EQ(seen[i].lparam & 0xFFFF, 1);
  }
}

TEST_F(SocketPairTest, WatchReplacedByAPostedHandlerIsNotReported) {
  int reads = 0;
  std::vector<std::pair<int, int>> changes;
  EventLoop* self = nullptr;
  EventLoop loop([&](int m, intptr_t, intptr_t) {
    if (m == kRead) ++reads;
    if (m == 1) self->watch_readable(-1, 0);  // Apply closing the socket
  });
  self = &loop;
  loop.set_watch_listener([&](int o, int n) { changes.push_back({o, n}); });
  loop.watch_readable(fds_[0], kRead);
  ASSERT_EQ(send(fds_[1], "x", 1, 0), 1);
  loop.post(1);
  loop.run_once(milliseconds(1000));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(loop.watched_fd(), -1);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], std::make_pair(-1, fds_[0]));
  EXPECT_EQ(changes[1], std::make_pair(fds_[0], -1));
}

TEST_F(SocketPairTest, ClosedWatchedDescriptorStopsTheWatch) {
  int reads = 0;
  EventLoop loop([&](int m, intptr_t, intptr_t) { reads += m == kRead; });
  loop.watch_readable(fds_[0], kRead);
  close(fds_[0]);
  fds_[0] = -1;
  EXPECT_EQ(loop.run_once(milliseconds(100)), 0);
  EXPECT_EQ(loop.watched_fd(), -1);
  EXPECT_EQ(reads, 0);
}

TEST(EventLoopTest, FloodAndClosedLoopDropPosts) {
  int got = 0;
  EventLoop loop([&](int, intptr_t, intptr_t) { ++got; });
  for (size_t i = 0; i < EventLoop::kQueueLimit; ++i) ASSERT_TRUE(loop.post(1));
  EXPECT_FALSE(loop.post(1));
  EXPECT_EQ(loop.dropped(), 1u);
  loop.dispatch_pending();
  EXPECT_EQ(got, int(EventLoop::kQueueLimit));
  loop.close();
  EXPECT_FALSE(loop.post(1));
  EXPECT_EQ(loop.dispatch_pending(), 0);
}

TEST(EventLoopTest, HandlerPostingToItsOwnLoopEndsTheTurn) {
  EventLoop* self = nullptr;
  int got = 0;
  EventLoop loop([&](int, intptr_t, intptr_t) {
    ++got;
    self->post(1);
  });
  self = &loop;
  loop.post(1);
  EXPECT_EQ(loop.dispatch_pending(), 1);
  EXPECT_EQ(loop.dispatch_pending(), 1);
  EXPECT_EQ(got, 2);
}

}  // namespace
}  // namespace norrel
