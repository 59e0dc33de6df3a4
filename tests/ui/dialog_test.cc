#include "ui/dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "core/text.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"
#include "tests/ui/fake_dialog.h"

namespace norrel {
namespace {

namespace fs = std::filesystem;
using test::FakeChannel;
using test::FakeSystem;
using test::FakeView;

const uint8_t kMacA[6] = {0x00, 0x0c, 0x29, 0xaa, 0xbb, 0xcc};
const uint8_t kMacB[6] = {0x02, 0x00, 0xc6, 0x12, 0x00, 0x09};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("norrel_dialog_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_program_path(&ts_.settings, (dir_ / "norreld").c_str());
    config_set_defaults(&ts_.settings);
    ts_.settings.channel.ListenIP[0] = '\0';
    restart();
    channel_.view = &view_;
    channel_.interfaces = {{"198.18.0.5", {}}, {"198.18.0.9", {}}};
    std::memcpy(channel_.interfaces[0].mac, kMacA, 6);
    std::memcpy(channel_.interfaces[1].mac, kMacB, 6);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh station (from ts_.settings as edited) and dialog session.
  void restart() {
    session_ = std::make_unique<DialogSession>(ts_.rebuild());
    channel_.session = session_.get();
  }
  Station& st() { return session_->station; }
  DialogState& state() { return session_->state; }
  void write_config(const std::string& text) { std::ofstream(st().settings().config_path) << text; }
  std::string config_file() { return testing::read_file(st().settings().config_path); }
  // Runs the dialog with `script` as the operator; returns the stop flag's rise.
  int run(std::function<void()> script) {
    view_.script = std::move(script);
    int before = st().stop().count();
    run_dialog(*session_, view_, view_, channel_, system_);
    return st().stop().count() - before;
  }
  void press(int id) {
    view_.dialog->on_command(id);
    view_.pump();
  }
  void double_click() {
    view_.dialog->on_message(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
    view_.pump();
  }
  void choose(const std::string& ip) {
    for (int i = 0; i < view_.list.size(); ++i)
      if (view_.list.text(i) == ip) view_.list.select(i);
  }

  fs::path dir_;
  testing::TestStation ts_;
  std::unique_ptr<DialogSession> session_;
  FakeView view_;
  FakeChannel channel_;
  FakeSystem system_;
};

TEST_F(DialogTest, NormalStartHidesIntoTrayAtFirstPaint) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  int raised = run([&] {
    EXPECT_FALSE(view_.visible);
    EXPECT_TRUE(view_.tray_present);
    EXPECT_EQ(state().tray_icon_shown, 1);
    EXPECT_EQ(state().hide_at_first_paint, 0);
    EXPECT_EQ(view_.texts[kIdStatusLine], "Welcome to NORREL");
    EXPECT_EQ(view_.texts[kIdMacText], "00 : 0c : 29 : aa : bb : cc");
    EXPECT_EQ(channel_.uid, 0x29AABBCCu);
    EXPECT_EQ(view_.texts[kIdOnlineInfo], "No online data available...");
    EXPECT_EQ(channel_.opened_on, std::vector<std::string>{"198.18.0.5"});
    EXPECT_STREQ(state().tray_icon.tip, "Tollivar");

    // A worker's status reaches control 1026 as one whole text.
    st().status().post("receiving big.iso");
    view_.pump();
    EXPECT_EQ(view_.texts[kIdStatusLine], "receiving big.iso");

    // Later paints never hide the window again.
    double_click();
    EXPECT_TRUE(view_.visible);
    EXPECT_FALSE(view_.tray_present);
    press(kIdExit);
  });
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(view_.ended);
  EXPECT_FALSE(channel_.open);
}

TEST_F(DialogTest, FirstStartWithoutListenIpIsCentredAndAsksForAnInterface) {
  run([&] {
    EXPECT_TRUE(view_.visible);
    EXPECT_FALSE(view_.tray_present);
    EXPECT_EQ(state().tray_icon_shown, 0);
    EXPECT_EQ(view_.texts[kIdStatusLine], "Please select an Interface");
    // Desktop 1025 x 769, window 300 x 240: halves truncate.
    EXPECT_EQ(view_.window.left, 512 - 150);
    EXPECT_EQ(view_.window.top, 384 - 120);
    EXPECT_EQ(channel_.opened_on, std::vector<std::string>{"0.0.0.0"});
    EXPECT_EQ(st().channel().listen_ip(), "0.0.0.0");
    press(kIdExit);
  });
}

// The start listens where the settings say whenever this machine holds that
// address, also where the list does not show it or its prefix search picks
// another; otherwise it takes the list's choice, or every interface.
TEST_F(DialogTest, StartKeepsAConfiguredAddressOfThisMachine) {
  struct Case {
    const char* what;
    const char* configured;
    std::vector<std::string> hidden;  // held by the machine, not in the list
    const char* listens_on;
  } cases[] = {
      {"in the list", "198.18.0.9", {}, "198.18.0.9"},
      {"a second address the list leaves out", "198.18.0.7", {"198.18.0.7"}, "198.18.0.7"},
      {"an address whose prefix selects another", "198.18.0.", {"198.18.0."}, "198.18.0."},
      {"not held: the prefix search's choice", "198.18.0.", {}, "198.18.0.5"},
      {"not held, no match: every interface", "10.1.1.1", {}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(std::string("[NORRELD]\nListenIP=") + c.configured + "\n");
    restart();
    channel_.hidden_addresses = c.hidden;
    channel_.opened_on.clear();
    run([&] { press(kIdExit); });
    EXPECT_EQ(channel_.opened_on, std::vector<std::string>{c.listens_on});
  }
}

TEST_F(DialogTest, ApplyWritesTheThreeKeysAndGoesToTheTray) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  run([&] {
    double_click();
    choose("198.18.0.9");
    press(kIdApply);
    EXPECT_FALSE(view_.visible);
    EXPECT_TRUE(view_.tray_present);
    EXPECT_EQ(st().channel().listen_ip(), "198.18.0.9");
    EXPECT_EQ(config_read_text(st().settings(), "ListenIP", "", 20), "198.18.0.9");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelIP", "", 20), "239.0.4.17");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelPort", "", 16), "9000");
    EXPECT_EQ(channel_.opened_on.back(), "198.18.0.9");
    // Apply leaves the MAC text alone; the next show has the new one.
    EXPECT_EQ(view_.texts[kIdMacText], "00 : 0c : 29 : aa : bb : cc");
    double_click();
    EXPECT_EQ(view_.texts[kIdMacText], "02 : 00 : c6 : 12 : 00 : 09");
    EXPECT_EQ(channel_.uid, 0xC6120009u);
    press(kIdExit);
  });
}

TEST_F(DialogTest, CancelKeepsTheAppliedChannel) {
  write_config("[NORRELD]\nListenIP=198.18.0.9\n");
  run([&] {
    double_click();
    choose("198.18.0.5");
    size_t opens = channel_.opened_on.size();
    press(kIdCancel);
    EXPECT_FALSE(view_.visible);
    EXPECT_TRUE(view_.tray_present);
    EXPECT_EQ(st().channel().listen_ip(), "198.18.0.9");
    EXPECT_EQ(channel_.opened_on.size(), opens);
    double_click();
    ASSERT_GE(view_.list.selected(), 0);
    EXPECT_EQ(view_.list.text(view_.list.selected()), "198.18.0.9");
    press(kIdExit);
  });
}

TEST_F(DialogTest, FailedApplyBindLeavesTheWindowUpAndTheFileUnchanged) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  run([&] {
    double_click();
    std::string before = config_file();
    channel_.fail_apply_bind = true;
    choose("198.18.0.9");
    press(kIdApply);
    EXPECT_TRUE(view_.visible);
    EXPECT_FALSE(view_.tray_present);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0], "10048, bind() failed");
    EXPECT_EQ(config_file(), before);
    // Cancel brings back the channel that was in use before the Apply.
    press(kIdCancel);
    EXPECT_EQ(st().channel().listen_ip(), "198.18.0.5");
    EXPECT_FALSE(view_.visible);
    press(kIdExit);
  });
}

TEST_F(DialogTest, ChannelFailureAtStartRaisesStopAndKeepsTheWindowUp) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  channel_.fail_start = true;
  int before = st().stop().count();
  run([&] {
    EXPECT_EQ(st().stop().count() - before, 1);
    EXPECT_EQ(view_.boxes.size(), 1u);
    EXPECT_FALSE(state().tray_icon.filled);
    // Without a description the icon can never be added: Cancel stays on screen.
    view_.visible = true;
    press(kIdCancel);
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(state().tray_icon_shown, 0);
    press(kIdExit);
  });
  EXPECT_TRUE(session_->start_failed.load());  // the process ends with a failure
}

TEST_F(DialogTest, AnApplyThatOpensTheChannelMendsAFailedStart) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  channel_.fail_start = true;
  run([&] {
    EXPECT_TRUE(session_->start_failed.load());
    press(kIdApply);
    EXPECT_TRUE(channel_.open);
    press(kIdExit);
  });
  EXPECT_FALSE(session_->start_failed.load());
}

TEST_F(DialogTest, ExitEndsTheDialogFromEveryPath) {
  // The button, and the Exit press that Esc, close and SIGINT/SIGTERM post.
  const std::vector<std::function<void()>> paths = {
      [this] { view_.dialog->on_command(kIdExit); },
      [this] { view_.dialog->on_message(kMsgCommand, kIdExit, 0); },
  };
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    restart();
    view_ = FakeView{};
    int raised = run([&] { paths[i](); });
    EXPECT_TRUE(view_.ended);
    EXPECT_FALSE(view_.tray_present);
    EXPECT_EQ(state().tray_icon_shown, 0);
    EXPECT_FALSE(channel_.open);
    EXPECT_EQ(raised, 1);
  }
}

TEST_F(DialogTest, ExploreDownloads) {
  copy_text(ts_.settings.HomeDir, (dir_ / "missing/").string());
  restart();
  run([&] {
    press(kIdExplore);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0], "Download directory is empty.");
    EXPECT_TRUE(system_.opened.empty());
    press(kIdExit);
  });

  fs::create_directories(dir_ / "home");
  copy_text(ts_.settings.HomeDir, (dir_ / "home/").string());
  restart();
  view_ = FakeView{};
  run([&] {
    press(kIdExplore);
    EXPECT_TRUE(view_.boxes.empty());
    EXPECT_EQ(system_.opened, std::vector<std::string>{(dir_ / "home/").string()});
    press(kIdExit);
  });
}

TEST_F(DialogTest, OnlineInfoArrivingWhileHiddenShowsAtNextShow) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  run([&] {
    ASSERT_FALSE(view_.visible);
    channel_.set_online_info("Carousel 7 on air");
    post_to_dialog(MSG_ONLINE_INFO);
    view_.pump();
    EXPECT_EQ(view_.texts[kIdOnlineInfo], "Carousel 7 on air");
    double_click();
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(view_.texts[kIdOnlineInfo], "Carousel 7 on air");
    press(kIdExit);
  });
}

TEST_F(DialogTest, OnlyTheLeftDoubleClickBringsTheWindowBack) {
  write_config("[NORRELD]\nListenIP=198.18.0.5\n");
  run([&] {
    for (intptr_t mouse : {512, 513, 514, 516, 517, 518, 519})
      view_.dialog->on_message(MSG_TRAY_CALLBACK, 0, mouse);
    view_.pump();
    EXPECT_FALSE(view_.visible);
    EXPECT_TRUE(view_.tray_present);
    press(kIdExit);
  });
}

TEST(CenterWindow, IntegerHalvesTruncateTowardZero) {
  struct Case {
    Rect other, window;
    int left, top;
  } cases[] = {
      {{0, 0, 1024, 768}, {5, 5, 305, 245}, 362, 264},
      {{0, 0, 1025, 769}, {0, 0, 301, 241}, 512 - 150, 384 - 120},
      {{-1280, 0, 0, 1024}, {0, 0, 100, 100}, -640 - 50, 512 - 50},
      // An inverted rectangle: -7 / 2 is -3, not -4.
      {{10, 10, 3, 3}, {0, 0, 1, 1}, 10 - 3 - 0, 10 - 3 - 0},
  };
  for (const auto& c : cases) {
    test::FakeView view;
    view.window = c.window;
    center_window(view, &c.other, false);
    EXPECT_EQ(view.window.left, c.left);
    EXPECT_EQ(view.window.top, c.top);
    EXPECT_EQ(view.window.width(), c.window.width());
  }
}

TEST(MacText, FormatAndIdentity) {
  EXPECT_EQ(format_mac_text(kMacA), "00 : 0c : 29 : aa : bb : cc");
  EXPECT_EQ(uid_from_mac(kMacA), 699055052u);
}

TEST(ComboModelTest, KeepsTextOrderAndSelectsByPrefixIgnoringCase) {
  ComboModel m;
  m.add("192.168.1.2");
  m.add("192.168.1.10");
  m.add("Eth");
  EXPECT_EQ(m.entries(), (std::vector<std::string>{"192.168.1.10", "192.168.1.2", "Eth"}));
  EXPECT_EQ(m.select_prefix("192.168.1.1"), 0);
  EXPECT_EQ(m.select_prefix("eTH"), 2);
  m.add("10.0.0.1");  // the selection follows its entry
  EXPECT_EQ(m.text(m.selected()), "Eth");
  EXPECT_EQ(m.select_prefix("172."), -1);
  EXPECT_EQ(m.selected(), -1);
}

}  // namespace
}  // namespace norrel
