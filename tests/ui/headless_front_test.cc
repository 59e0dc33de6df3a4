#include "ui/headless_front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "tests/support/station_fixture.h"
#include "tests/ui/fake_dialog.h"

namespace norrel {
namespace {

namespace fs = std::filesystem;

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Tells other threads when the dialog's start has run (its queue exists).
class StartedChannel : public test::FakeChannel {
 public:
  std::atomic<bool> started{false};
  bool open_control_channel(DialogOccasion occasion) override {
    bool ok = FakeChannel::open_control_channel(occasion);
    started = true;
    return ok;
  }
};

TEST(HeadlessFront, RunsTheDialogWithoutWindowOrTray) {
  fs::path dir = fs::temp_directory_path() / ("norrel_headless_" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::TestStation ts;
  set_program_path(&ts.settings, (dir / "norreld").c_str());
  config_set_defaults(&ts.settings);
  DialogSession session(ts.station());
  std::ofstream(ts.settings.config_path) << "[NORRELD]\nListenIP=198.18.0.5\n";

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  HeadlessFront front(out, err);
  StartedChannel channel;
  channel.view = &front;
  channel.session = &session;
  channel.interfaces = {{"198.18.0.5", {0, 0x0c, 0x29, 0xaa, 0xbb, 0xcc}}};
  channel.fail_apply_bind = true;

  // What other threads do while it runs: a status, an Apply that fails, Exit.
  std::thread operator_thread([&channel, &session] {
    while (!channel.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.station.status().post("receiving big.iso");
    post_to_dialog(kMsgCommand, kIdApply);
    post_to_dialog(kMsgCommand, kIdExit);
  });
  int before = session.station.stop().count();
  run_dialog(session, front, front, channel);
  operator_thread.join();

  EXPECT_EQ(session.station.stop().count() - before, 1);
  EXPECT_FALSE(channel.open);
  EXPECT_EQ(session.state.tray_icon_shown, 0);  // the tray is never there
  std::string printed = read_all(out);
  EXPECT_NE(printed.find("status: Welcome to NORREL\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("status: receiving big.iso\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("online: No online data available...\n"), std::string::npos) << printed;
  EXPECT_EQ(read_all(err), "Tollivar: 10048, bind() failed\n");
  std::fclose(out);
  std::fclose(err);
  fs::remove_all(dir);
}

// Headless, nobody can pick another interface: a channel that does not open
// at the start ends the dialog at once, and the session says it failed.
TEST(HeadlessFront, AFailedStartEndsTheDialog) {
  fs::path dir = fs::temp_directory_path() / ("norrel_headless_fail_" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::TestStation ts;
  set_program_path(&ts.settings, (dir / "norreld").c_str());
  config_set_defaults(&ts.settings);
  DialogSession session(ts.station());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  HeadlessFront front(out, err);
  test::FakeChannel channel;
  channel.view = &front;
  channel.session = &session;
  channel.fail_start = true;
  run_dialog(session, front, front, channel);  // returns by itself
  EXPECT_TRUE(session.start_failed.load());
  EXPECT_TRUE(session.ended.load());
  EXPECT_EQ(read_all(err), "Tollivar: 10048, bind() failed\n");
  std::fclose(out);
  std::fclose(err);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norrel
