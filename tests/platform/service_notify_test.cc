#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fake/fake_services.h"

namespace norrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One step of a scenario: loop `loop` (index into the joined ids) beats at
// `at` ms, or joins (kJoin) or leaves (kLeave) there.
constexpr int kJoin = -1, kLeave = -2;
struct Step {
  int at_ms;
  int loop;
  int action = 0;
};

struct BeatCase {
  const char* name;
  milliseconds watchdog;
  bool with_source;
  int loops;  // joined before the first step
  std::vector<Step> steps;
  std::vector<std::string> expected;  // "ms:assignment"
};

std::vector<std::string> run_case(const BeatCase& c) {
  std::vector<std::string> sent;
  int now_ms = 0;
  FakeClock clock;
  ServiceBeat beat([&](const std::string& a) { sent.push_back(std::to_string(now_ms) + ":" + a); },
                   clock, c.watchdog, seconds(10));
  if (c.with_source) beat.set_status_source([] { return std::string("2 receptions open"); });
  std::vector<int> ids;
  for (int i = 0; i < c.loops; ++i) ids.push_back(beat.join());
  for (const Step& s : c.steps) {
    clock.advance_ms(s.at_ms - now_ms);
    now_ms = s.at_ms;
    if (s.action == kJoin)
      ids.push_back(beat.join());
    else if (s.action == kLeave)
      beat.leave(ids[s.loop]);
    else
      beat.beat(ids[s.loop]);
  }
  return sent;
}

TEST(ServiceBeatTest, WatchdogAndStatusFollowTheLoops) {
  const std::vector<BeatCase> cases = {
      {"one loop pings at half the interval",
       milliseconds(2000),
       false,
       1,
       {{0, 0}, {500, 0}, {999, 0}, {1000, 0}, {1500, 0}, {2100, 0}},
       {"0:WATCHDOG=1", "1000:WATCHDOG=1", "2100:WATCHDOG=1"}},
      {"no watchdog interval sends no ping",
       milliseconds(0),
       false,
       1,
       {{0, 0}, {5000, 0}, {60000, 0}},
       {}},
      {"a stalled second loop holds the pings back",
       milliseconds(2000),
       false,
       2,
       {{0, 0}, {0, 1}, {1000, 0}, {1200, 1}, {2300, 0}, {3000, 0}, {5000, 0}},
       {"0:WATCHDOG=1", "1200:WATCHDOG=1"}},
      {"a loop that left no longer counts",
       milliseconds(2000),
       false,
       2,
       {{0, 0}, {0, 1}, {100, 1, kLeave}, {1000, 0}, {2000, 0}},
       {"0:WATCHDOG=1", "1000:WATCHDOG=1", "2000:WATCHDOG=1"}},
      {"a loop joining later must beat before the next ping",
       milliseconds(2000),
       false,
       1,
       {{0, 0}, {500, 1, kJoin}, {1000, 0}, {1100, 1}},
       {"0:WATCHDOG=1", "1100:WATCHDOG=1"}},
      {"status at the first beat, then every 10 s",
       milliseconds(0),
       true,
       1,
       {{0, 0}, {9999, 0}, {10000, 0}, {15000, 0}, {20500, 0}},
       {"0:STATUS=2 receptions open", "10000:STATUS=2 receptions open",
        "20500:STATUS=2 receptions open"}},
      {"status goes out even while the watchdog waits for a loop",
       milliseconds(2000),
       true,
       2,
       {{0, 0}, {10000, 0}},
       {"0:STATUS=2 receptions open", "10000:STATUS=2 receptions open"}},
  };
  for (const BeatCase& c : cases) EXPECT_EQ(run_case(c), c.expected) << c.name;
}

TEST(ServiceBeatTest, LoopsBeyondTheLimitAreRefusedAndHarmless) {
  std::vector<std::string> sent;
  FakeClock clock;
  ServiceBeat beat([&](const std::string& a) { sent.push_back(a); }, clock, seconds(2),
                   seconds(10));
  for (int i = 0; i < ServiceBeat::kMaxLoops; ++i) EXPECT_GE(beat.join(), 0);
  EXPECT_EQ(beat.join(), -1);
  beat.beat(-1);
  beat.leave(-1);
  beat.beat(ServiceBeat::kMaxLoops);
  EXPECT_TRUE(sent.empty());
}

TEST(ServiceBeatTest, StatusIsOneLine) {
  std::vector<std::string> sent;
  FakeClock clock;
  ServiceBeat beat([&](const std::string& a) { sent.push_back(a); }, clock, seconds(0),
                   seconds(10));
  beat.set_status_source([] { return std::string("1 receptions open\nREADY=1\r\nMAINPID=1"); });
  beat.beat(beat.join());
  EXPECT_EQ(sent, std::vector<std::string>{"STATUS=1 receptions open"});
}

// A datagram socket standing in for the service manager's.
class FakeManager {
 public:
  FakeManager() {
    char dir[] = "/tmp/norrel-notify-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FakeManager() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after 2 s.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  bool quiet() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(ServiceNotifyTest, ReachesTheManagerNamedInTheEnvironment) {
  if (!service_notify_supported()) GTEST_SKIP() << "built without libsystemd";
  FakeManager manager;
  ASSERT_TRUE(manager.ok());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.path().c_str(), 1), 0);
  service_notify_ready();
  service_notify_status("3 receptions open, 0 files today\nSTOPPING=1");
  service_notify_watchdog();
  service_notify_stopping();
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(manager.next(), "STATUS=3 receptions open, 0 files today");
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_EQ(manager.next(), "STOPPING=1");

  // Without a manager the calls do nothing, and nothing reaches the old one.
  ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
  service_notify_ready();
  service_notify_watchdog();
  EXPECT_TRUE(manager.quiet());
}

TEST(ServiceNotifyTest, WatchdogIntervalComesFromTheManager) {
  if (!service_notify_supported()) GTEST_SKIP() << "built without libsystemd";
  ASSERT_EQ(setenv("WATCHDOG_USEC", "30000000", 1), 0);
  EXPECT_EQ(service_watchdog_interval(), seconds(30));
  // Meant for another process.
  ASSERT_EQ(setenv("WATCHDOG_PID", "1", 1), 0);
  EXPECT_EQ(service_watchdog_interval(), seconds(0));
  unsetenv("WATCHDOG_PID");
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(service_watchdog_interval(), seconds(0));
}

}  // namespace
}  // namespace norrel
