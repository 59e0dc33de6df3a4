// The control channel over real multicast, inside a network namespace that
// the test creates: loopback up with 198.18.0.1 and a route for the groups.
// The test thread itself moves into the namespace and back.
#include "control/control_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "control/interface_list.h"
#include "core/bytes.h"
#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/event_loop.h"
#include "platform/fake/fake_services.h"
#include "platform/ini.h"
#include "platform/thread_annotations.h"
#include "reception/held_channels.h"
#include "reception/wire.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::TestStation;

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::TempDir;

constexpr char kHost[] = "198.18.0.1";
constexpr uint32_t kOwnUid = 0x29AABBCC;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A namespace of our own, entered by the calling thread until leave().
class Netns {
 public:
  Netns() : name_("norrel-ctl-" + std::to_string(getpid())) {
    if (sh("ip netns add " + name_) != 0) return;
    created_ = true;
    std::string in = "ip netns exec " + name_ + " ";
    ok_ = sh(in + "ip link set lo up") == 0 && sh(in + "ip link set lo multicast on") == 0 &&
          sh(in + "ip addr add " + kHost + "/32 dev lo") == 0 &&
          sh(in + "ip route add 239.0.0.0/8 dev lo") == 0;
  }
  ~Netns() {
    leave();
    if (created_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  bool enter() {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool done = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return done;
  }
  void leave() {
    if (self_ < 0) return;
    (void)setns(self_, CLONE_NEWNET);
    close(self_);
    self_ = -1;
  }

 private:
  std::string name_;
  bool created_ = false, ok_ = false;
  int self_ = -1;
};

// The dialog's side: a message loop that watches the socket and shows errors.
class LoopHost : public ControlChannelHost {
 public:
  explicit LoopHost(ControlChannel& ch)
      : channel(&ch), loop_([this](int m, intptr_t w, intptr_t l) { on_message(m, w, l); }) {
    set_dialog_poster([this](int m, intptr_t w, intptr_t l) { loop_.post(m, w, l); });
  }
  // As Exit does: the channel never outlives its host.
  ~LoopHost() override {
    channel->close_control_channel();
    set_dialog_poster(nullptr);
  }

  void show_socket_error(int err, const char* call) override {
    errors.push_back(std::to_string(err) + ", " + call + " failed");
  }
  bool watch_socket(int fd) override {
    if (fd >= 0 && fail_watch) {
      errno = EBADF;
      return false;
    }
    loop_.watch_readable(fd, MSG_CHANNEL_READ);
    return true;
  }
  void save_channel_settings() override { ++saves; }

  // Runs the loop until pred holds (bounded).
  bool pump_until(const std::function<bool()>& pred, milliseconds bound = milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop_.run_once(milliseconds(20));
    }
    return true;
  }
  int watched_fd() const { return loop_.watched_fd(); }

  ControlChannel* channel;  // the one opened with this host
  std::vector<std::string> errors;
  std::vector<std::string> shown;  // online_info at each MSG_ONLINE_INFO
  int saves = 0;
  bool fail_watch = false;

 private:
  void on_message(int m, intptr_t, intptr_t l) {
    if (m == MSG_CHANNEL_READ) channel->on_channel_readable(static_cast<uint32_t>(l));
    if (m == MSG_ONLINE_INFO) shown.push_back(channel->online_info());
  }
  EventLoop loop_;
};

struct Started {
  uint8_t type;
  uint32_t uid, group, port, sender;
};

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "cannot create a network namespace (ip netns add needs root)";
    ASSERT_TRUE(ns_.enter());
    entered_ = true;
    ServiceConfig& c = ts_.settings;
    set_program_path(&c, (dir_.dir() + "norreld").c_str());
    // Beside HomeDir, not above it: a delivery beneath the log is refused.
    log_set_dir((dir_.dir() + "log/").c_str());
    copy_text(c.TempDir, dir_.dir() + "tmp/");
    copy_text(c.RootDir, dir_.dir() + "root/");
    copy_text(c.HomeDir, dir_.dir() + "home/");
    copy_text(c.TrustedSenders, std::string(kHost));
    copy_text(c.channel.ListenIP, kHost);
    copy_text(c.channel.ChannelIP, kControlGroup);
    copy_text(c.channel.ChannelPort, kControlPort);
    c.MCLeaveTimeout = 1;
    c.MaxWorkers = 16;
    c.MaxWorkersPerSender = 32;
    config_path_ = c.config_path;
    // The refusal log's minutes pass when a test says so.
    ts_.clock = &clock_;
    starters_.receiver = [this](const ControlMessage& m, uint32_t sender) {
      MutexLock lock(mu_);
      started_.push_back({m.raw[0], m.uid, m.group, m.port, sender});
      return WorkerStart{};
    };
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr ifa{};
    inet_pton(AF_INET, kHost, &ifa);
    setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  }
  void TearDown() override {
    if (!entered_) return;
    channel_.reset();
    if (sender_ >= 0) close(sender_);
    worker_wait_idle(milliseconds(10000));
    ns_.leave();
  }

  // The station of the settings as edited so far, with our identity.
  Station& st() {
    Station& s = ts_.station();
    s.set_receiver_uid(kOwnUid);
    return s;
  }
  // The station's listener with the starters as set so far, made at its
  // first use.
  ControlChannel& channel() {
    if (!channel_) {
      channel_ = std::make_unique<ControlChannel>(st(), starters_);
      channel_->set_online_info("No online data available...");
    }
    return *channel_;
  }
  // A new station from the settings as edited, and a new listener for it.
  void rebuild() {
    channel_.reset();
    ts_.rebuild();
  }
  // The settings changed while host's channel is open: a new station and
  // listener from them, opened with host.
  void restart(LoopHost& host) {
    rebuild();
    host.channel = &channel();
    ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  }

  void send(const std::vector<uint8_t>& d, uint16_t port = 9000) {
    send_to(ntohl(inet_addr(kControlGroup)), port, d);
  }
  void send_to(uint32_t group_host, uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(group_host);
    ASSERT_EQ(sendto(sender_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(d.size()));
  }
  static std::vector<uint8_t> start(uint32_t uid, uint32_t group, uint32_t port) {
    std::vector<uint8_t> d(kControlMessageMax);
    d.resize(write_transmission_start(d, uid, group, port));
    return d;
  }
  static std::vector<uint8_t> command(std::string_view cmd, std::string_view args) {
    std::vector<uint8_t> d(kControlMessageMax);
    d.resize(write_command_message(d, kUidAll, cmd, args));
    return d;
  }
  static std::vector<uint8_t> info(std::string_view text, uint32_t uid = kUidAll) {
    std::vector<uint8_t> d(kControlMessageMax);
    d.resize(write_online_info(d, uid, text));
    return d;
  }
  // Sends a marker and runs the loop until it has been shown: every datagram
  // sent before it has been handled by then.
  void sync(LoopHost& host) {
    std::string mark = "sync " + std::to_string(++syncs_);
    send(info(mark));
    ASSERT_TRUE(host.pump_until([&] { return !host.shown.empty() && host.shown.back() == mark; }));
  }
  std::vector<Started> started() {
    MutexLock lock(mu_);
    return started_;
  }

  Netns ns_;
  TempDir dir_;
  TestStation ts_;
  FakeClock clock_;
  ControlStarters starters_;
  std::unique_ptr<ControlChannel> channel_;
  std::string config_path_;
  bool entered_ = false;
  int sender_ = -1;
  int syncs_ = 0;
  Mutex mu_;
  std::vector<Started> started_ GUARDED_BY(mu_);
};

TEST_F(ControlChannelTest, StartsPassTheIdentityFilterAndEachStartsItsOwnThread) {
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  EXPECT_EQ(host.watched_fd(), channel().control_socket());

  send(start(0x12345678, 0xEF000414, 5000));  // another receiver
  send(start(kUidAll, 0xEF000415, 5001));
  send(start(kUidAll, 0xEF000416, 5002));  // right behind it
  std::vector<uint8_t> odd = start(kOwnUid, 0xEF000417, 5003);
  odd[1] = 1, odd[2] = 2, odd[3] = 3;  // only byte 0 is the type
  send(odd);
  std::vector<uint8_t> short_start = start(kUidAll, 0xEF000418, 5004);
  short_start.resize(15);
  send(short_start);
  std::vector<uint8_t> other_type = start(kUidAll, 0xEF000419, 5005);
  other_type[0] = 5;
  send(other_type);
  sync(host);

  std::vector<Started> s = started();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].group, 0xEF000415u);
  EXPECT_EQ(s[0].port, 5001u);
  EXPECT_EQ(s[1].group, 0xEF000416u);
  EXPECT_EQ(s[1].port, 5002u);
  EXPECT_EQ(s[2].group, 0xEF000417u);
  EXPECT_EQ(s[2].uid, kOwnUid);
  EXPECT_EQ(s[2].type, 2);
  for (const Started& x : s) EXPECT_EQ(x.sender, inet_addr(kHost));
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(ControlChannelTest, DefaultStarterRunsAReceiverThread) {
  starters_.receiver = nullptr;
  ts_.clock = nullptr;  // the receiver it starts keeps real time
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  send(start(kUidAll, 0xEF000415, 47011));
  ASSERT_TRUE(host.pump_until([] { return worker_count(WorkerKind::kReceiver) == 1; }));
  // Silent channel: the thread leaves after MCLeaveTimeout (1 s).
  EXPECT_TRUE(worker_wait_idle(milliseconds(10000)));
}

TEST_F(ControlChannelTest, CommandsRunOnlyForTrustedSendersWithinTheLineLimit) {
  LogCapture log;
  clock_.set_wall_seconds(1000);
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string d = dir_.dir();
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };

  send(command("touch", d + "trusted"));
  // Command text padded with blanks (the message carries at most 247
  // characters of arguments): text + " " + path = exactly 255 characters.
  const std::string touch = "touch" + std::string(95, ' ');
  std::string at_limit = d + std::string(255 - touch.size() - 1 - d.size(), 'x');
  send(command(touch, at_limit));
  std::string over = d + std::string(256 - touch.size() - 1 - d.size(), 'q');
  send(command(touch, over));  // 256: refused, not cut
  sync(host);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));
  EXPECT_TRUE(exists(d + "trusted"));
  EXPECT_TRUE(exists(at_limit));
  EXPECT_FALSE(exists(over));
  EXPECT_FALSE(exists(over.substr(0, over.size() - 1)));

  copy_text(ts_.settings.TrustedSenders, std::string("198.18.9.0/24"));
  restart(host);
  send(command("touch", d + "untrusted"));
  send(command("touch", d + "untrusted"));
  sync(host);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));
  EXPECT_FALSE(exists(d + "untrusted"));

  const std::string refused = "command refused: sender 198.18.0.1 is not trusted (command_thread)";
  const std::string too_long =
      "command refused: line from 198.18.0.1 longer than 255 characters (command_thread)";
  auto count = [&](const std::string& t) {
    int n = 0;
    for (const std::string& s : log.texts()) n += s == t;
    return n;
  };
  EXPECT_EQ(count(refused), 1);  // the repeat within the minute is not logged
  EXPECT_EQ(count(too_long), 1);

  clock_.set_wall_seconds(1061);
  send(command("touch", d + "untrusted"));
  sync(host);
  EXPECT_EQ(count(refused), 2);
  EXPECT_FALSE(exists(d + "untrusted"));
}

TEST_F(ControlChannelTest, OnlineInformationBelow34CharactersIsTaken) {
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string t33(33, 'a'), t34(34, 'b');
  send(info(t33));
  send(info(t34));
  send(info("for someone else", 0x01020304));
  ASSERT_TRUE(host.pump_until([&] { return host.shown.size() == 2; }));
  sync(host);
  ASSERT_EQ(host.shown.size(), 3u);
  EXPECT_EQ(host.shown[0], t33);
  EXPECT_EQ(host.shown[1], t33);  // not taken, but shown again
}

// A short datagram after a long one reads zeros beyond its own bytes.
TEST_F(ControlChannelTest, FieldsBeyondTheReceivedBytesAreEmpty) {
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  std::vector<uint8_t> full(kControlMessageMax, 'Z');
  ByteWriter w(full);
  w.U32(0, 4);
  w.U32(4, kUidAll);
  send(full);  // text without NUL: 376 characters, not taken
  std::vector<uint8_t> brief = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'B', 'B', 'B', 'B'};
  send(brief);
  sync(host);
  ASSERT_GE(host.shown.size(), 2u);
  EXPECT_EQ(host.shown[1], "BBBB");
}

// A flood of commands starts at most the command pool's threads, whatever
// MaxWorkers says; the rest is refused with one log line per sender and minute.
TEST_F(ControlChannelTest, CommandsBeyondTheirPoolAreRefusedAndLogged) {
  starters_.command = nullptr;
  LogCapture log;
  clock_.set_wall_seconds(5000);
  ts_.settings.MaxWorkers = 1;
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string d = dir_.dir();
  for (int i = 0; i < kCommandWorkersMax; ++i)
    send(command("sleep 0.5; touch", d + "first" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) send(command("touch", d + "more" + std::to_string(i)));
  sync(host);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));
  for (int i = 0; i < kCommandWorkersMax; ++i)
    EXPECT_TRUE(std::filesystem::exists(d + "first" + std::to_string(i))) << i;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(std::filesystem::exists(d + "more" + std::to_string(i)));
  int lines = 0;
  for (const std::string& t : log.texts())
    lines += t ==
             "command from 198.18.0.1 refused: no thread could be started, 8 commands running "
             "(on_channel_readable)";
  EXPECT_EQ(lines, 1);
}

// With AcceptFrom set, a start from another sender starts nothing (one line
// a minute); one from a listed sender is taken.
TEST_F(ControlChannelTest, StartsFromOutsideAcceptFromAreIgnored) {
  LogCapture log;
  clock_.set_wall_seconds(9000);
  for (const char* accept : {"198.18.9.0/24", "198.18.9.0/24, 198.18.0.1"}) {
    SCOPED_TRACE(accept);
    copy_text(ts_.settings.AcceptFrom, std::string(accept));
    rebuild();
    LoopHost host(channel());
    ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
    const size_t before = started().size();
    send(start(kUidAll, 0xEF000460, 47300));
    send(start(kUidAll, 0xEF000461, 47300));
    sync(host);
    const bool listed = std::string(accept).find("198.18.0.1") != std::string::npos;
    EXPECT_EQ(started().size() - before, listed ? 2u : 0u);
  }
  int lines = 0;
  for (const std::string& t : log.texts())
    lines += t ==
             "transmission start from 198.18.0.1 ignored: sender not in AcceptFrom "
             "(on_channel_readable)";
  EXPECT_EQ(lines, 1);
}

// A refusal of one kind never takes the log slot of another: the command's
// refusal shows although the start's was logged just before.
TEST_F(ControlChannelTest, EachRefusalHasALogSlotOfItsOwn) {
  LogCapture log;
  clock_.set_wall_seconds(7000);
  WorkerStart start_result, command_result;
  starters_.receiver = [&](const ControlMessage&, uint32_t) { return start_result; };
  starters_.command = [&](const ControlMessage&, uint32_t) { return command_result; };
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);

  using R = WorkerRefusal;
  const std::string from = " from 198.18.0.1 refused: no thread could be started";
  const WorkerStart evicted{R::kNone, true, inet_addr("198.18.7.7")};
  struct {
    WorkerStart start, command;
    std::vector<std::string> lines;  // logged for two rounds of one start and one command
  } rows[] = {
      {{R::kKindFull},
       {R::kKindFull},
       {"transmission start" + from + ", MaxWorkers 16 (on_channel_readable)",
        "command" + from + ", 8 commands running (on_channel_readable)"}},
      {{R::kSenderFull},
       {},
       {"transmission start" + from + ", MaxWorkersPerSender 32 (on_channel_readable)"}},
      {{R::kShareFull},
       {},
       {"transmission start" + from +
        ", MaxWorkers 16, 2 of them kept for TrustedSenders (on_channel_readable)"}},
      {{R::kNoThread},
       {R::kNoThread},
       {"transmission start" + from + " (on_channel_readable)",
        "command" + from + " (on_channel_readable)"}},
      {evicted,
       {},
       {"transmission start from 198.18.0.1 took the place of an idle receiver started by "
        "198.18.7.7 (on_channel_readable)"}},
      {{R::kStopping}, {R::kStopping}, {}},
      // Within the minute, nothing again.
      {{R::kKindFull}, {R::kKindFull}, {}},
      {evicted, {}, {}},
  };
  uint16_t port = 5100;
  for (const auto& row : rows) {
    start_result = row.start;
    command_result = row.command;
    size_t before = log.texts().size();
    for (int round = 0; round < 2; ++round) {
      send(start(kUidAll, 0xEF000430, port++));
      send(command("true", ""));
    }
    sync(host);
    std::vector<std::string> t = log.texts();
    EXPECT_EQ(std::vector<std::string>(t.begin() + long(before), t.end()), row.lines);
  }
}

TEST_F(ControlChannelTest, MessagesAreCountedByTypeAndResultWhereTheyAreDecided) {
  Health health;
  starters_.receiver = [](const ControlMessage& m, uint32_t) {
    return WorkerStart{m.port == 5201 ? WorkerRefusal::kKindFull : WorkerRefusal::kNone};
  };
  starters_.command = [](const ControlMessage&, uint32_t) { return WorkerStart{}; };
  ts_.health = &health;
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  send(start(0x12345678, 0xEF000440, 5200));  // another receiver
  send(start(kUidAll, 0xEF000440, 5200));
  send(start(kOwnUid, 0xEF000440, 5202));
  send(start(kUidAll, 0xEF000440, 5201));  // no worker slot
  std::vector<uint8_t> short_start = start(kUidAll, 0xEF000440, 5203);
  short_start.resize(15);
  send(short_start);
  send(command("true", ""));
  send(command("printf", "a\nb"));  // control characters: never run
  send(command("true" + std::string(96, ' '), std::string(200, 'y')));  // too long
  sync(host);  // one online information message

  HealthSnapshot s = health.snapshot(HealthGauges{});
  auto count = [&](ControlType t, ControlResult r) {
    return s.control[static_cast<int>(t)][static_cast<int>(r)];
  };
  using T = ControlType;
  using R = ControlResult;
  EXPECT_EQ(count(T::kStart, R::kOtherIdentity), 1u);
  EXPECT_EQ(count(T::kStart, R::kAccepted), 2u);
  EXPECT_EQ(count(T::kStart, R::kNoWorker), 1u);
  EXPECT_EQ(count(T::kOther, R::kMalformed), 1u);
  EXPECT_EQ(count(T::kCommand, R::kAccepted), 1u);
  EXPECT_EQ(count(T::kCommand, R::kMalformed), 2u);
  EXPECT_EQ(count(T::kInfo, R::kAccepted), 1u);
  uint64_t all = 0;
  for (const auto& row : s.control)
    for (uint64_t n : row) all += n;
  EXPECT_EQ(all, 9u);
  EXPECT_GT(s.last_control_ms, 0);
}

// With SetMCReuse 0 a start for a channel that a thread holds starts no
// thread: the holder takes it (and stays), and the line comes once a minute
// per channel.
TEST_F(ControlChannelTest, StartsForAHeldChannelGoToItsHolder) {
  LogCapture log;
  clock_.set_wall_seconds(9000);
  ts_.settings.SetMCReuse = 0;
  const uint32_t kHeldGroup = 0xEF000440, kOtherGroup = 0xEF000441;
  const uint64_t held = held_channel_key(kHeldGroup, 5200);
  const uint64_t other = held_channel_key(kOtherGroup, 5200);
  uint64_t seen_held = hold_channel(held), seen_other = hold_channel(other);
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string line = "bind: address already in use (request handled by another thread)";
  auto lines = [&] {
    int n = 0;
    for (const std::string& t : log.texts()) n += t == line;
    return n;
  };

  for (int i = 0; i < 50; ++i) send(start(kUidAll, kHeldGroup, 5200 | 0x10000));  // low 16 bits
  send(start(kUidAll, kOtherGroup, 5200));
  send(start(kUidAll, kHeldGroup, 5201));  // another port: not held
  sync(host);
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].port, 5201u);
  EXPECT_EQ(lines(), 2);  // one per channel
  uint64_t seen = seen_held;
  EXPECT_FALSE(release_channel(held, &seen, true));  // the holder was handed the starts
  EXPECT_EQ(seen, seen_held + 50);

  clock_.set_wall_seconds(9061);
  send(start(kUidAll, kHeldGroup, 5200));
  sync(host);
  EXPECT_EQ(lines(), 3);

  // Several threads may share a channel with SetMCReuse 1.
  ts_.settings.SetMCReuse = 1;
  restart(host);
  send(start(kUidAll, kHeldGroup, 5200));
  sync(host);
  EXPECT_EQ(started().size(), 2u);
  ts_.settings.SetMCReuse = 0;
  restart(host);

  EXPECT_TRUE(release_channel(held, &seen, false));
  EXPECT_TRUE(release_channel(other, &seen_other, false));
  send(start(kUidAll, kHeldGroup, 5200));  // released: a thread again
  sync(host);
  EXPECT_EQ(started().size(), 3u);
}

// Starts that arrive between a new thread's start and its bind start no
// thread either: the real starter, twenty starts back to back.
TEST_F(ControlChannelTest, RepeatedStartsBeforeTheFirstBindStartOneThread) {
  starters_.receiver = nullptr;
  LogCapture log;
  ts_.clock = nullptr;  // the receivers it starts keep real time
  ts_.settings.SetMCReuse = 0;
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  for (int i = 0; i < 20; ++i) send(start(kUidAll, 0xEF000460, 47200));
  sync(host);
  EXPECT_EQ(worker_count(WorkerKind::kReceiver), 1u);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));  // after its silence time
  int receivers = 0, handed = 0;
  for (const std::string& t : log.texts()) {
    receivers += t.rfind("receiver 239.0.4.96:47200 on ", 0) == 0;
    handed += t == "bind: address already in use (request handled by another thread)";
  }
  EXPECT_EQ(receivers, 1);
  EXPECT_EQ(handed, 1);
  // Gone with its thread: the next start starts one again.
  EXPECT_FALSE(hand_start_at_dispatch(held_channel_key(0xEF000460, 47200)));
}

// The listener's pending mark becomes the thread's claim at its bind, so a
// start after the holder's release is never taken by a thread that is only
// leaving.
// The holder learns the distinct senders of the starts handed to it (it joins
// each where AcceptFrom is set), as many as a socket's source filter holds.
TEST(HeldChannels, HandedSendersAreKeptDistinctAndBounded) {
  const uint64_t k = held_channel_key(0xEF000470, 5300);
  uint32_t got[kHandedSendersMax + 4];
  EXPECT_EQ(handed_senders(k, got, std::size(got)), 0u);
  uint64_t seen = hold_channel(k);
  EXPECT_TRUE(hand_start_at_dispatch(k, 7));
  EXPECT_TRUE(hand_start_to_holder(k, 7));
  EXPECT_TRUE(hand_start_at_dispatch(k, 0));  // not told
  EXPECT_TRUE(hand_start_to_holder(k, 9));
  ASSERT_EQ(handed_senders(k, got, std::size(got)), 2u);
  EXPECT_EQ(got[0], 7u);
  EXPECT_EQ(got[1], 9u);
  for (uint32_t s = 100; s < 120; ++s) hand_start_at_dispatch(k, s);
  EXPECT_EQ(handed_senders(k, got, std::size(got)), kHandedSendersMax);
  EXPECT_EQ(handed_senders(k, got, 1), 1u);
  EXPECT_TRUE(release_channel(k, &seen, false));
  EXPECT_EQ(handed_senders(k, got, std::size(got)), 0u);  // gone with the claim
}

TEST(HeldChannels, PendingMarkEndsWithTheClaimOrTheThread) {
  const uint64_t k = held_channel_key(0xEF000470, 5300);
  channel_start_pending(k);
  EXPECT_TRUE(hand_start_at_dispatch(k));
  EXPECT_FALSE(hand_start_to_holder(k));  // the pending thread asking is itself the one
  bool after_release = true, after_done = true;
  std::thread t([&] {
    uint64_t seen = hold_channel(k);
    EXPECT_EQ(seen, 1u);  // the start taken while pending
    EXPECT_TRUE(hand_start_to_holder(k));
    EXPECT_TRUE(release_channel(k, &seen, false));
    after_release = hand_start_at_dispatch(k);
    channel_pending_done(k);
    after_done = hand_start_at_dispatch(k);
  });
  t.join();
  EXPECT_FALSE(after_release);
  EXPECT_FALSE(after_done);

  // A thread that never got its bind: the mark goes with it.
  channel_start_pending(k);
  std::thread failed([&] { channel_pending_done(k); });
  failed.join();
  EXPECT_FALSE(hand_start_at_dispatch(k));
}

// The real starter with MaxWorkers 3: untrusted starts hold two places at
// most (one is kept for trusted senders); trusted starts take the kept place
// and then the place of the untrusted receiver that holds little of its
// file, never of the one with half of its file.
TEST_F(ControlChannelTest, TrustedStartTakesThePlaceOfAnIdleUntrustedReceiver) {
  starters_.receiver = nullptr;
  LogCapture log;
  ts_.clock = nullptr;  // the receivers it starts keep real time
  ts_.settings.MaxWorkers = 3;
  ts_.settings.MCLeaveTimeout = 4;
  ts_.settings.SetMCReuse = 0;
  std::filesystem::create_directories(dir_.dir() + "tmp");
  std::filesystem::create_directories(dir_.dir() + "home");
  copy_text(ts_.settings.TrustedSenders, std::string("198.18.9.0/24"));  // not us, for now
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const uint32_t kBusy = 0xEF000450, kIdle = 0xEF000451;
  const uint16_t kPort = 47100;
  auto receiving = [&](uint32_t group) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "receiver 239.0.4.%u:%u on ", group & 0xFF, kPort);
    for (const std::string& t : log.texts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  };
  send(start(kUidAll, kBusy, kPort));
  send(start(kUidAll, kIdle, kPort));
  ASSERT_TRUE(host.pump_until([&] { return receiving(kBusy) && receiving(kIdle); }));
  send(start(kUidAll, 0xEF000454, kPort));
  sync(host);
  EXPECT_TRUE(
      log.contains("transmission start from 198.18.0.1 refused: no thread could be started, "
                   "MaxWorkers 3, 1 of them kept for TrustedSenders (on_channel_readable)"));

  // The busy one gets the first two thirds of a file.
  const std::string body(6000, 'R');
  std::vector<uint8_t> hdr(kHeaderPacketSize);
  HeaderPacket h;
  h.id = 10;
  h.fsize = uint32_t(body.size());
  h.save_mode = 1;
  h.fdir = "";
  h.fname = "evict.bin";
  hdr.resize(write_header_packet(hdr, h));
  auto part = [&](uint32_t number, size_t off) {
    std::vector<uint8_t> d(2100);
    d.resize(
        write_data_packet(d, 10, number, uint32_t(off),
                          std::span(reinterpret_cast<const uint8_t*>(body.data()) + off, 2000)));
    return d;
  };
  const std::string temp = dir_.dir() + "tmp/norrel_10_1.NORREL";
  auto written = [&](uintmax_t size) {
    return host.pump_until([&] {
      std::error_code ec;
      return std::filesystem::file_size(temp, ec) == size;
    });
  };
  send_to(kBusy, kPort, hdr);
  send_to(kBusy, kPort, part(0, 0));
  ASSERT_TRUE(written(2000));
  // It says it holds data after the batch that wrote them, before it takes the
  // next: once the second part is written, it has said so.
  send_to(kBusy, kPort, part(1, 2000));
  ASSERT_TRUE(written(4000));

  copy_text(ts_.settings.TrustedSenders, std::string(kHost));
  restart(host);
  send(start(kUidAll, 0xEF000452, kPort));  // the kept place
  send(start(kUidAll, 0xEF000453, kPort));  // the idle one's place
  send(start(kUidAll, 0xEF000455, kPort));  // nobody left to give way
  sync(host);
  const std::string took =
      "transmission start from 198.18.0.1 took the place of an idle receiver started by "
      "198.18.0.1 (on_channel_readable)";
  const std::string full =
      "transmission start from 198.18.0.1 refused: no thread could be started, MaxWorkers 3 "
      "(on_channel_readable)";
  EXPECT_TRUE(log.contains(took));
  EXPECT_TRUE(log.contains(full));
  // The idle one leaves at once (long before its silence time)...
  ASSERT_TRUE(host.pump_until([] { return worker_count(WorkerKind::kReceiver) == 3; }));
  // ...and the busy one completes its file.
  send_to(kBusy, kPort, part(2, 4000));
  const std::string dest = dir_.dir() + "home/evict.bin";
  ASSERT_TRUE(host.pump_until([&] { return std::filesystem::exists(dest); }));
  EXPECT_EQ(testing::read_file(dest), body);
}

struct FailureCase {
  const char* name;
  ChannelOccasion occasion;
  std::function<void(LoopHost&)> arrange;
  ChannelResult result;
  std::string error;  // the message box text, "" = none
  bool socket_left;   // control_socket still open afterwards
  bool stop_raised;
  std::vector<std::string> written;  // keys found in the configuration file
  int saves;
  const char* net_fails = nullptr;  // a step the platform refuses (EMFILE)
};

TEST_F(ControlChannelTest, FailureTable) {
  // Holds the port without address reuse, as an exclusive owner does.
  int holder = -1;
  auto hold_port = [&](LoopHost&) {
    holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  };
  auto foreign_listen = [this](LoopHost&) { st().channel().set_listen_ip("198.18.9.9"); };
  auto unicast_group = [this](LoopHost&) { st().channel().set_group(kHost, kControlPort); };
  auto no_watch = [](LoopHost& h) { h.fail_watch = true; };
  auto nothing = [](LoopHost&) {};
  const std::string inuse = std::to_string(EADDRINUSE) + ", bind() failed";
  const std::string notavail = std::to_string(EADDRNOTAVAIL) + ", bind() failed";
  const std::string join = std::to_string(EINVAL) + ", setsockopt() failed";
  const std::string watch = std::to_string(EBADF) + ", WSAAsyncSelect() failed";
  const std::string nofiles = std::to_string(EMFILE) + ", socket() failed";
  using R = ChannelResult;
  const auto kStart = ChannelOccasion::kStart, kApply = ChannelOccasion::kApply;
  const std::vector<std::string> all = {"ListenIP", "ChannelIP", "ChannelPort"};
  FailureCase cases[] = {
      {"BindAtStart", kStart, hold_port, R::kBindFailed, inuse, false, true, {}, 0},
      {"BindAtApply", kApply, hold_port, R::kBindFailed, inuse, true, false, {}, 0},
      {"ForeignListenAtStart",
       kStart,
       foreign_listen,
       R::kBindFailed,
       notavail,
       false,
       true,
       {},
       0},
      {"JoinAtStart", kStart, unicast_group, R::kJoinFailed, join, false, true, {}, 0},
      {"JoinAtApply", kApply, unicast_group, R::kJoinFailed, join, true, false, {"ListenIP"}, 0},
      {"NotifyAtStart", kStart, no_watch, R::kNotifyFailed, watch, false, true, {}, 0},
      {"NotifyAtApply", kApply, no_watch, R::kNotifyFailed, watch, true, false, all, 1},
      {"ApplyOk", kApply, nothing, R::kOk, "", true, false, all, 1},
      {"SocketAtStart", kStart, nothing, R::kSocketFailed, nofiles, false, true, {}, 0, "socket"},
      {"SocketAtApply", kApply, nothing, R::kSocketFailed, nofiles, false, false, {}, 0, "socket"},
  };
  // The platform refuses the step a case names; the rest is real.
  FakeNet net;
  ts_.net = &net;
  rebuild();
  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.reset();  // a listener of its own for each case
    LogCapture log;
    std::filesystem::remove(config_path_);
    st().channel().set_listen_ip(kHost);
    st().channel().set_group(kControlGroup, kControlPort);
    LoopHost host(channel());
    c.arrange(host);
    int stop_before = st().stop().count();
    net.fail_at(c.net_fails ? c.net_fails : "", EMFILE);

    EXPECT_EQ(channel().open_control_channel(host, c.occasion), c.result);

    EXPECT_EQ(host.errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    // Every failure also has its line, naming ListenIP and the errno, at
    // Apply as at the start.
    size_t lines = 0;
    const std::string listen = st().channel().listen_ip();
    for (const std::string& t : log.texts())
      lines +=
          t.find(" on ListenIP " + listen + " not opened: ") != std::string::npos &&
          t.find("(errno " + c.error.substr(0, c.error.find(',')) + ", ") != std::string::npos &&
          t.ends_with(" (open_control_channel)");
    EXPECT_EQ(lines, c.error.empty() ? 0u : 1u) << (log.texts().empty() ? "" : log.texts()[0]);
    EXPECT_EQ(channel().control_socket() >= 0, c.socket_left);
    EXPECT_EQ(st().stop().count() - stop_before, c.stop_raised ? 1 : 0);
    std::vector<std::string> written;
    for (const std::string& key : all)
      if (ini_read(config_path_, kConfigSection, key)) written.push_back(key);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(host.saves, c.saves);
    if (c.result == R::kOk) {
      EXPECT_EQ(host.watched_fd(), channel().control_socket());
      EXPECT_EQ(ini_read(config_path_, kConfigSection, "ListenIP").value_or(""), kHost);
    }
    channel().close_control_channel();
    EXPECT_EQ(channel().control_socket(), -1);
    EXPECT_EQ(host.watched_fd(), -1);
    if (holder >= 0) close(holder);
    holder = -1;
  }
  ts_.net = nullptr;
  rebuild();
}

// The interfaces that hold a membership of group, as the kernel lists them
// for the calling thread's namespace.
std::vector<std::string> devices_joined(const char* group) {
  in_addr a{};
  inet_pton(AF_INET, group, &a);
  char want[16];
  std::snprintf(want, sizeof want, "%08X", a.s_addr);
  std::vector<std::string> out;
  std::ifstream f("/proc/thread-self/net/igmp");
  std::string line, device;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (line.empty() || line[0] != '\t') {
      words >> device;  // "Idx Device : ..."
    } else if (first == want) {
      out.push_back(device);
    }
  }
  return out;
}

// ListenIP as the second address of an interface, where no route leads to
// the group: the join names that interface.
TEST_F(ControlChannelTest, JoinNamesTheInterfaceOfASecondAddress) {
  if (sh("ip link add nrlsec0 type veth peer name nrlsec1") != 0)
    GTEST_SKIP() << "no veth interfaces here";
  ASSERT_EQ(sh("ip link set nrlsec1 up"), 0);
  ASSERT_EQ(sh("ip link set nrlsec0 up"), 0);
  ASSERT_EQ(sh("ip addr add 198.18.7.1/24 dev nrlsec0"), 0);
  ASSERT_EQ(sh("ip addr add 198.18.7.2/24 dev nrlsec0"), 0);
  st().channel().set_listen_ip("198.18.7.2");
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  EXPECT_EQ(devices_joined(kControlGroup), std::vector<std::string>{"nrlsec0"});
  channel().close_control_channel();
  EXPECT_TRUE(devices_joined(kControlGroup).empty());
  sh("ip link del nrlsec0");
}

// A socket left unbound by a failed Apply is replaced by the next one.
TEST_F(ControlChannelTest, ApplyAfterAFailedApplyReceivesAgain) {
  LoopHost host(channel());
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9000);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(channel().open_control_channel(host, ChannelOccasion::kApply),
            ChannelResult::kBindFailed);
  close(holder);
  channel().close_control_channel();
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kApply), ChannelResult::kOk);
  send(start(kUidAll, 0xEF000415, 5001));
  sync(host);
  EXPECT_EQ(started().size(), 1u);
}

// A command line with a newline runs neither of its lines; a valid UTF-8
// one runs. What runs is logged before and after, escaped.
TEST_F(ControlChannelTest, CommandsAreCheckedForControlCharactersAndLogged) {
  starters_.command = nullptr;
  LogCapture log;
  clock_.set_wall_seconds(13000);
  LoopHost host(channel());
  ASSERT_EQ(channel().open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string d = dir_.dir();
  send(command("touch", d + "one\ntouch " + d + "two"));
  send(command("touch", d + "three\x7f"));
  send(command("touch", d + "four\xc2\x85"));
  send(command("touch", d + "caf\xc3\xa9"));
  send(command("exit", "3"));
  sync(host);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));
  for (const char* n : {"one", "two", "one\ntouch ", "three", "three\x7f", "four", "four\xc2\x85"})
    EXPECT_FALSE(std::filesystem::exists(d + n)) << n;
  EXPECT_TRUE(std::filesystem::exists(d + "caf\xc3\xa9"));
  int refused = 0;
  for (const std::string& t : log.texts())
    refused +=
        t == "command refused: control characters in the line from 198.18.0.1 (command_thread)";
  EXPECT_EQ(refused, 1);  // once a minute

  std::vector<testing::LogCapture::Line> ran;
  for (const auto& l : log.lines())
    if (l.text.rfind("command from", 0) == 0 || l.text.rfind("command exit", 0) == 0)
      ran.push_back(l);
  ASSERT_EQ(ran.size(), 4u);
  for (const auto& l : ran) EXPECT_EQ(l.priority, 8 + kLogInfo) << l.text;
  // The two threads may interleave; each one's lines are in order.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < ran.size(); ++i)
      if (ran[i].text == text) return int(i);
    return -1;
  };
  int touch = at("command from 198.18.0.1: touch " + d + "caf\xc3\xa9 (command_thread)");
  int touched = at("command exit 0 from 198.18.0.1 (command_thread)");
  int exit3 = at("command from 198.18.0.1: exit 3 (command_thread)");
  int exited = at("command exit 3 from 198.18.0.1 (command_thread)");
  EXPECT_GE(touch, 0);
  EXPECT_GT(touched, touch);
  EXPECT_GE(exit3, 0);
  EXPECT_GT(exited, exit3);
}

// Called directly (not through the dispatch) the thread body checks again.
TEST(CommandThread, RefusesWhatTheDispatchWouldRefuse) {
  testing::TempDir dir;
  log_set_dir(dir.dir().c_str());
  testing::TestStation ts;
  copy_text(ts.settings.TrustedSenders, std::string("198.18.0.1"));
  const Station& st = ts.station();
  std::vector<uint8_t> d(kControlMessageMax);
  const std::string marker = dir.dir() + "ran";
  d.resize(write_command_message(d, kUidAll, "touch", marker + "\ntrue"));
  ControlMessage msg;
  ASSERT_TRUE(parse_control_message(d, &msg));
  RefusalLog refusals(ts.station().clock());
  command_thread(st, refusals, std::stop_token(), msg, inet_addr("198.18.0.1"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(marker + "\ntrue"));
  d.resize(kControlMessageMax);
  d.resize(write_command_message(d, kUidAll, "touch", marker));
  ASSERT_TRUE(parse_control_message(d, &msg));
  command_thread(st, refusals, std::stop_token(), msg, inet_addr("198.18.0.2"));  // not trusted
  EXPECT_FALSE(std::filesystem::exists(marker));
  command_thread(st, refusals, std::stop_token(), msg, inet_addr("198.18.0.1"));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// What the shell gives back is what the log says, also when nothing could
// be started; a refused line never reaches the shell.
TEST(CommandThread, RunsTheLineThroughTheSpawnerAndLogsItsStatus) {
  testing::TempDir dir;
  log_set_dir(dir.dir().c_str());
  testing::TestStation ts;
  copy_text(ts.settings.TrustedSenders, std::string("198.18.0.1"));
  struct {
    const char* command;
    const char* arguments;
    int status;                    // what the spawner returns
    std::vector<std::string> ran;  // lines handed to the spawner
    std::vector<std::string> logged;
  } cases[] = {
      {"backup",
       "--now",
       0,
       {"backup --now"},
       {"command from 198.18.0.1: backup --now (command_thread)",
        "command exit 0 from 198.18.0.1 (command_thread)"}},
      {"",
       "reboot",
       137,
       {" reboot"},
       {"command from 198.18.0.1:  reboot (command_thread)",
        "command exit 137 from 198.18.0.1 (command_thread)"}},
      {"missing",
       "",
       -1,
       {"missing "},
       {"command from 198.18.0.1: missing  (command_thread)",
        "command exit -1 from 198.18.0.1 (command_thread)"}},
      {"rm", "-rf x\rtrue", 0, {}, {}},  // refused: a carriage return
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<uint8_t> d(kControlMessageMax);
    d.resize(write_command_message(d, kUidAll, c.command, c.arguments));
    ControlMessage msg;
    ASSERT_TRUE(parse_control_message(d, &msg));
    FakeSpawner spawner;
    spawner.set_exit_status(c.status);
    ts.spawner = &spawner;
    const Station& st = ts.rebuild();
    LogCapture log;
    RefusalLog refusals(st.clock());
    command_thread(st, refusals, std::stop_token(), msg, inet_addr("198.18.0.1"));
    EXPECT_EQ(spawner.lines(), c.ran);
    if (c.ran.empty())
      EXPECT_EQ(log.texts(), std::vector<std::string>{"command refused: control characters in "
                                                      "the line from 198.18.0.1 (command_thread)"});
    else
      EXPECT_EQ(log.texts(), c.logged);
  }
  ts.spawner = nullptr;
}

}  // namespace
}  // namespace norrel
