// The dialog over the real control channel and interface list, in a network
// namespace of its own with a veth pair: 198.18.2.5 (MAC 00:0c:29:aa:bb:cc)
// and 198.18.2.9 (MAC 02:00:c6:12:00:09).
#include "ui/dialog_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "core/workers.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"
#include "tests/ui/fake_dialog.h"
#include "ui/combo_model.h"
#include "ui/dialog.h"

namespace norrel {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The namespace, entered by the test's thread (the dialog's) for its life.
class Netns {
 public:
  Netns() : name_("norrel-ui-" + std::to_string(getpid())) {
    if (sh("ip netns add " + name_) != 0) return;
    created_ = true;
    std::string in = "ip -n " + name_ + " ";
    ok_ = sh(in + "link set lo up") == 0 &&
          sh(in +
             "link add nrd0 address 00:0c:29:aa:bb:cc type veth peer name nrd1 address "
             "02:00:c6:12:00:09") == 0 &&
          sh(in + "addr add 198.18.2.5/24 dev nrd0") == 0 &&
          sh(in + "addr add 198.18.2.9/24 dev nrd1") == 0 && sh(in + "link set nrd0 up") == 0 &&
          sh(in + "link set nrd1 up") == 0;
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Netns() {
    if (self_ >= 0) {
      (void)setns(self_, CLONE_NEWNET);
      close(self_);
    }
    if (created_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool created_ = false, ok_ = false;
  int self_ = -1;
};

// The fake view, with the watched socket turned into MSG_CHANNEL_READ.
class SocketView : public test::FakeView {
 public:
  // Until a datagram has been handled and no other is waiting (at most 1 s).
  void pump_socket() {
    bool handled = false;
    for (int i = 0; i < 20; ++i) {
      pump();
      if (watched_fd < 0) return;
      pollfd p{watched_fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        dialog->on_message(MSG_CHANNEL_READ, watched_fd, 1);
        handled = true;
      } else if (handled) {
        break;
      }
    }
    pump();
  }
};

class DialogChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "cannot create a network namespace (ip netns add needs root)";
    dir_ = fs::temp_directory_path() / ("norrel_uich_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_program_path(&ts_.settings, (dir_ / "norreld").c_str());
    config_set_defaults(&ts_.settings);
    ts_.settings.channel.ListenIP[0] = '\0';
    session_ = std::make_unique<DialogSession>(ts_.station());
    channel_ = make_control_channel(*session_, view_);
  }
  void TearDown() override {
    channel_.reset();
    worker_wait_idle(std::chrono::seconds(10));
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Station& st() { return session_->station; }
  const char* config_path() { return st().settings().config_path; }
  std::string file() { return testing::read_file(config_path()); }
  int run(std::function<void()> script) {
    view_.script = std::move(script);
    int before = st().stop().count();
    run_dialog(*session_, view_, view_, *channel_);
    return st().stop().count() - before;
  }
  void choose(const std::string& ip) {
    for (int i = 0; i < view_.list.size(); ++i)
      if (view_.list.text(i) == ip) view_.list.select(i);
  }
  void press(int id) {
    view_.dialog->on_command(id);
    view_.pump();
  }
  void double_click() {
    view_.dialog->on_message(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
    view_.pump();
  }

  Netns ns_;
  fs::path dir_;
  testing::TestStation ts_;
  std::unique_ptr<DialogSession> session_;
  SocketView view_;
  std::unique_ptr<DialogChannel> channel_;
};

TEST_F(DialogChannelTest, ApplyWritesTheThreeKeysAndOnlineInfoShowsAtNextShow) {
  std::ofstream(config_path()) << "[NORRELD]\nListenIP=198.18.2.5\n";
  int raised = run([&] {
    EXPECT_FALSE(view_.visible);  // into the tray at the first paint
    EXPECT_EQ(view_.texts[kIdMacText], "00 : 0c : 29 : aa : bb : cc");
    EXPECT_EQ(view_.list.entries(), (std::vector<std::string>{"198.18.2.5", "198.18.2.9"}));
    ASSERT_GE(view_.watched_fd, 0);

    // Online information for all receivers, while the window is hidden.
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr ifaddr{};
    inet_pton(AF_INET, "198.18.2.5", &ifaddr);
    setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    uint8_t msg[64] = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(msg + 8, "Carousel 7 on air", 18);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "239.0.4.17", &to.sin_addr);
    sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(tx);
    view_.pump_socket();
    EXPECT_EQ(view_.texts[kIdOnlineInfo], "Carousel 7 on air");

    double_click();
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(view_.texts[kIdOnlineInfo], "Carousel 7 on air");
    choose("198.18.2.9");
    press(kIdApply);
    EXPECT_FALSE(view_.visible);
    EXPECT_EQ(config_read_text(st().settings(), "ListenIP", "", 20), "198.18.2.9");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelIP", "", 20), "239.0.4.17");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelPort", "", 16), "9000");
    double_click();
    EXPECT_EQ(view_.texts[kIdMacText], "02 : 00 : c6 : 12 : 00 : 09");
    EXPECT_TRUE(view_.boxes.empty());
    press(kIdExit);
  });
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(view_.watched_fd, -1);
}

TEST_F(DialogChannelTest, HeldPortFailsStartAndApplyUntilItIsFree) {
  std::ofstream(config_path()) << "[NORRELD]\nListenIP=198.18.2.5\n";
  // Holds the port without sharing it.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9000);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  int before_stop = st().stop().count();
  run([&] {
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0], "98, bind() failed");
    EXPECT_EQ(st().stop().count() - before_stop, 1);
    EXPECT_TRUE(view_.visible);  // the dialog stays open

    std::string before = file();
    choose("198.18.2.9");
    press(kIdApply);
    ASSERT_EQ(view_.boxes.size(), 2u);
    EXPECT_EQ(view_.boxes[1], "98, bind() failed");
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(file(), before);

    close(holder);
    holder = -1;
    press(kIdApply);
    EXPECT_EQ(view_.boxes.size(), 2u);
    EXPECT_EQ(config_read_text(st().settings(), "ListenIP", "", 20), "198.18.2.9");
    // No icon description after the failed start: the window stays up.
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(session_->state.tray_icon_shown, 0);
    press(kIdExit);
  });
  if (holder >= 0) close(holder);
}

}  // namespace
}  // namespace norrel
