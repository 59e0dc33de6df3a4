// The control channel over real multicast, inside a network namespace that
// the test creates: loopback up with 198.18.0.1 and a route for the groups.
// The test thread itself moves into the namespace and back.
#include "control/control_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/interface_list.h"
#include "core/bytes.h"
#include "core/config.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/event_loop.h"
#include "platform/ini.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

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
  LoopHost() : loop_([this](int m, intptr_t w, intptr_t l) { on_message(m, w, l); }) {
    set_dialog_poster([this](int m, intptr_t w, intptr_t l) { loop_.post(m, w, l); });
  }
  // As Exit does: the channel never outlives its host.
  ~LoopHost() override {
    close_control_channel();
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

  std::vector<std::string> errors;
  std::vector<std::string> shown;  // online_info at each MSG_ONLINE_INFO
  int saves = 0;
  bool fail_watch = false;

 private:
  void on_message(int m, intptr_t, intptr_t l) {
    if (m == MSG_CHANNEL_READ) on_channel_readable(static_cast<uint32_t>(l));
    if (m == MSG_ONLINE_INFO) shown.push_back(online_info());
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
    saved_ = g_config;
    entered_ = true;
    set_program_path((dir_.dir() + "norreld").c_str());
    log_set_dir(dir_.dir().c_str());
    copy_text(g_config.TempDir, dir_.dir() + "tmp/");
    copy_text(g_config.RootDir, dir_.dir() + "root/");
    copy_text(g_config.HomeDir, dir_.dir() + "home/");
    copy_text(g_config.TrustedSenders, std::string(kHost));
    copy_text(g_config.channel.ChannelIP, kControlGroup);
    copy_text(g_config.channel.ChannelPort, kControlPort);
    g_config.MCLeaveTimeout = 1;
    g_config.MaxWorkers = 16;
    set_listen_ip(kHost);
    set_receiver_uid(kOwnUid);
    set_online_info("No online data available...");
    set_receiver_starter([this](const ControlMessage& m, uint32_t sender) {
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back({m.raw[0], m.uid, m.group, m.port, sender});
      return true;
    });
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr ifa{};
    inet_pton(AF_INET, kHost, &ifa);
    setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  }
  void TearDown() override {
    if (!entered_) return;
    close_control_channel();
    if (sender_ >= 0) close(sender_);
    worker_wait_idle(milliseconds(10000));
    set_receiver_starter(nullptr);
    set_command_starter(nullptr);
    set_refusal_log_clock(nullptr);
    set_receiver_uid(0);
    g_config = saved_;
    set_listen_ip(saved_.channel.ListenIP);
    ns_.leave();
  }

  void send(const std::vector<uint8_t>& d, uint16_t port = 9000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kControlGroup, &to.sin_addr);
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
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  Netns ns_;
  TempDir dir_;
  ServiceConfig saved_{};
  bool entered_ = false;
  int sender_ = -1;
  int syncs_ = 0;
  std::mutex mu_;
  std::vector<Started> started_;
};

TEST_F(ControlChannelTest, StartsPassTheIdentityFilterAndEachStartsItsOwnThread) {
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  EXPECT_EQ(host.watched_fd(), control_socket_fd());

  send(start(0x12345678, 0xEF000414, 5000));  // another receiver
  send(start(kUidAll, 0xEF000415, 5001));
  send(start(kUidAll, 0xEF000416, 5002));     // right behind it
  std::vector<uint8_t> odd = start(kOwnUid, 0xEF000417, 5003);
  odd[1] = 1, odd[2] = 2, odd[3] = 3;         // only byte 0 is the type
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
  set_receiver_starter(nullptr);
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  send(start(kUidAll, 0xEF000415, 47011));
  ASSERT_TRUE(host.pump_until([] { return worker_count(WorkerKind::kReceiver) == 1; }));
  // Silent channel: the thread leaves after MCLeaveTimeout (1 s).
  EXPECT_TRUE(worker_wait_idle(milliseconds(10000)));
}

TEST_F(ControlChannelTest, CommandsRunOnlyForTrustedSendersWithinTheLineLimit) {
  LogCapture log;
  int64_t (*clock)() = [] { return int64_t(1000); };
  set_refusal_log_clock(clock);
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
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

  copy_text(g_config.TrustedSenders, std::string("198.18.9.0/24"));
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

  set_refusal_log_clock([] { return int64_t(1061); });
  send(command("touch", d + "untrusted"));
  sync(host);
  EXPECT_EQ(count(refused), 2);
  EXPECT_FALSE(exists(d + "untrusted"));
}

TEST_F(ControlChannelTest, OnlineInformationBelow34CharactersIsTaken) {
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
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
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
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

// A flood of commands starts at most MaxWorkers threads; the rest is
// refused with one log line per sender and minute.
TEST_F(ControlChannelTest, ThreadsBeyondMaxWorkersAreRefusedAndLogged) {
  LogCapture log;
  set_refusal_log_clock([] { return int64_t(5000); });
  g_config.MaxWorkers = 1;
  LoopHost host;
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kStart), ChannelResult::kOk);
  const std::string d = dir_.dir();
  send(command("sleep 0.3; touch", d + "first"));
  for (int i = 0; i < 5; ++i) send(command("touch", d + "more" + std::to_string(i)));
  sync(host);
  ASSERT_TRUE(worker_wait_idle(milliseconds(10000)));
  EXPECT_TRUE(std::filesystem::exists(d + "first"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(std::filesystem::exists(d + "more" + std::to_string(i)));
  int lines = 0;
  for (const std::string& t : log.texts())
    lines += t == "command from 198.18.0.1 refused: no thread could be started, MaxWorkers 1 "
                  "(on_channel_readable)";
  EXPECT_EQ(lines, 1);
}

struct FailureCase {
  const char* name;
  ChannelOccasion occasion;
  std::function<void(LoopHost&)> arrange;
  ChannelResult result;
  std::string error;     // the message box text, "" = none
  bool socket_left;      // control_socket still open afterwards
  bool stop_raised;
  std::vector<std::string> written;  // keys found in the configuration file
  int saves;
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
  auto foreign_listen = [](LoopHost&) { set_listen_ip("198.18.9.9"); };
  auto unicast_group = [](LoopHost&) { copy_text(g_config.channel.ChannelIP, std::string(kHost)); };
  auto no_watch = [](LoopHost& h) { h.fail_watch = true; };
  auto nothing = [](LoopHost&) {};
  const std::string inuse = std::to_string(EADDRINUSE) + ", bind() failed";
  const std::string notavail = std::to_string(EADDRNOTAVAIL) + ", bind() failed";
  const std::string join = std::to_string(EINVAL) + ", setsockopt() failed";
  const std::string watch = std::to_string(EBADF) + ", WSAAsyncSelect() failed";
  using R = ChannelResult;
  const auto kStart = ChannelOccasion::kStart, kApply = ChannelOccasion::kApply;
  const std::vector<std::string> all = {"ListenIP", "ChannelIP", "ChannelPort"};
  FailureCase cases[] = {
      {"BindAtStart", kStart, hold_port, R::kBindFailed, inuse, false, true, {}, 0},
      {"BindAtApply", kApply, hold_port, R::kBindFailed, inuse, true, false, {}, 0},
      {"ForeignListenAtStart", kStart, foreign_listen, R::kBindFailed, notavail, false, true, {}, 0},
      {"JoinAtStart", kStart, unicast_group, R::kJoinFailed, join, false, true, {}, 0},
      {"JoinAtApply", kApply, unicast_group, R::kJoinFailed, join, true, false, {"ListenIP"}, 0},
      {"NotifyAtStart", kStart, no_watch, R::kNotifyFailed, watch, false, true, {}, 0},
      {"NotifyAtApply", kApply, no_watch, R::kNotifyFailed, watch, true, false, all, 1},
      {"ApplyOk", kApply, nothing, R::kOk, "", true, false, all, 1},
  };
  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_path);
    set_listen_ip(kHost);
    copy_text(g_config.channel.ChannelIP, kControlGroup);
    LoopHost host;
    c.arrange(host);
    int stop_before = stop_requested.load();

    EXPECT_EQ(open_control_channel(host, c.occasion), c.result);

    EXPECT_EQ(host.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(control_socket_fd() >= 0, c.socket_left);
    EXPECT_EQ(stop_requested.load() - stop_before, c.stop_raised ? 1 : 0);
    std::vector<std::string> written;
    for (const std::string& key : all)
      if (ini_read(config_path, kConfigSection, key)) written.push_back(key);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(host.saves, c.saves);
    if (c.result == R::kOk) {
      EXPECT_EQ(host.watched_fd(), control_socket_fd());
      EXPECT_EQ(ini_read(config_path, kConfigSection, "ListenIP").value_or(""), kHost);
    }
    close_control_channel();
    EXPECT_EQ(control_socket_fd(), -1);
    EXPECT_EQ(host.watched_fd(), -1);
    if (holder >= 0) close(holder);
    holder = -1;
  }
  stop_requested = 0;
}

// A socket left unbound by a failed Apply is replaced by the next one.
TEST_F(ControlChannelTest, ApplyAfterAFailedApplyReceivesAgain) {
  LoopHost host;
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9000);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(open_control_channel(host, ChannelOccasion::kApply), ChannelResult::kBindFailed);
  close(holder);
  close_control_channel();
  ASSERT_EQ(open_control_channel(host, ChannelOccasion::kApply), ChannelResult::kOk);
  send(start(kUidAll, 0xEF000415, 5001));
  sync(host);
  EXPECT_EQ(started().size(), 1u);
}

}  // namespace
}  // namespace norrel
