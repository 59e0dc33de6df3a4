#include "core/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/health.h"
#include "core/station.h"
#include "tests/core/health_fixture.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The settings file of the start with `keys` in place of its TrustedSenders.
std::string settings_file(const std::string& keys = "TrustedSenders=198.18.0.1\n") {
  return "[NORRELD]\nListenIP=0.0.0.0\nMaxWorkers=128\n" + keys;
}

// A station started from a settings file, whose file a test then rewrites.
class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    log_set_dir(tmp_.dir().c_str());
    log_close();
  }
  ~ReloadTest() override {
    log_close();
    log_set_dir("./log/");
  }
  void start(const std::string& text, const char* switches = "") {
    set_program_path(&ts_.settings, (tmp_.dir() + "norreld").c_str());
    write_file(ts_.settings.config_path, text);
    read_config(&ts_.settings, switches);
    switches_ = switches;
    health_ = std::make_unique<Health>(options());
    ts_.health = health_.get();
    ts_.rebuild();
    seen_ = log_.lines().size();
  }
  HealthOptions options() {
    HealthOptions o = health_options_from(ts_.settings);
    o.ledger_dir.clear();
    o.clock = &clock_;
    return o;
  }
  ReloadReport reload(const std::string& text) {
    write_file(ts_.settings.config_path, text);
    return reload_settings(ts_.station(), switches_.c_str());
  }
  std::shared_ptr<const ReloadableSettings> live() { return ts_.station().live().get(); }
  // The log lines since the last start(), as "priority text".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::vector<LogCapture::Line> all = log_.lines();
    for (size_t i = seen_; i < all.size(); ++i)
      out.push_back(std::to_string(all[i].priority) + " " + all[i].text);
    return out;
  }

  TempDir tmp_;
  testing::TestStation ts_;
  std::unique_ptr<Health> health_;
  FakeClock clock_;
  LogCapture log_;
  std::string switches_;
  size_t seen_ = 0;
};

TEST_F(ReloadTest, ReloadableKeysTakeEffectEachInOneLine) {
  start(settings_file());
  ASSERT_TRUE(ts_.station().trusts(0x010012C6));  // 198.18.0.1, network order
  ReloadReport r =
      reload(settings_file("TrustedSenders = 198.19.0.0/16 , 198.18.0.2\n"
                           "StatusAllowFrom=\n"
                           "MinFreeMB=64\n"
                           "TempMaxAgeDays=0\n"
                           "AlarmSilenceMinutes=5\n"));
  EXPECT_TRUE(r.file_read);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"TrustedSenders", "StatusAllowFrom", "MinFreeMB",
                                                 "TempMaxAgeDays", "AlarmSilenceMinutes"}));
  EXPECT_TRUE(r.refused.empty());
  EXPECT_TRUE(r.at_next_start.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                std::string("14 TrustedSenders changed from \"198.18.0.1\" to ") +
                    "\"198.19.0.0/16 , 198.18.0.2\" (reload_settings)",
                "14 StatusAllowFrom changed from \"127.0.0.0/8\" to \"\" (reload_settings)",
                "14 MinFreeMB changed from 512 to 64 (reload_settings)",
                "14 TempMaxAgeDays changed from 7 to 0 (reload_settings)",
                "14 AlarmSilenceMinutes changed from 30 to 5 (reload_settings)",
            }));
  Station& st = ts_.station();
  EXPECT_FALSE(st.trusts(0x010012C6));
  EXPECT_TRUE(st.trusts(0x020012C6));  // 198.18.0.2
  EXPECT_TRUE(st.trusts(0x050513C6));  // 198.19.5.5
  EXPECT_FALSE(live()->status_allowed.contains(0x7f000001));
  EXPECT_EQ(live()->MinFreeMB, 64);
  EXPECT_EQ(live()->TempMaxAgeDays, 0);
  // The start's value stays in settings(); what is in force is live().
  EXPECT_EQ(st.settings().MinFreeMB, 512);
  // Health alarms on the new silence: 5 minutes, not 30.
  clock_.advance_ms(6 * 60000LL);
  health_->tick(clock_.wall_ms(), {});
  HealthSnapshot s = health_->snapshot({}, clock_.wall_ms());
  ASSERT_EQ(s.alarms.size(), 1u);
  EXPECT_EQ(s.alarms[0].kind, "control_silent");
}

// A value that cannot be used keeps that key's running value, and says why.
TEST_F(ReloadTest, ValuesThatCannotBeUsedKeepTheRunningOnes) {
  struct {
    const char* line;
    const char* key;
    const char* said;
  } cases[] = {
      {"MinFreeMB=lots", "MinFreeMB",
       "12 MinFreeMB=lots is not a number: 512 kept (reload_settings)"},
      {"MinFreeMB=-1", "MinFreeMB",
       "12 MinFreeMB=-1 is outside 0..1048576: 512 kept (reload_settings)"},
      {"AlarmSilenceMinutes=99999", "AlarmSilenceMinutes",
       "12 AlarmSilenceMinutes=99999 is outside 0..10080: 30 kept (reload_settings)"},
      {"TrustedSenders=198.18.0.9, 198.18.0.300, 10.0.0.0/33", "TrustedSenders",
       "12 TrustedSenders=198.18.0.9, 198.18.0.300, 10.0.0.0/33 holds what is no IPv4 address or "
       "CIDR block (198.18.0.300, 10.0.0.0/33): \"198.18.0.1\" kept (reload_settings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start(settings_file());
    std::string line = c.line;
    ReloadReport r = reload(settings_file(
        line.starts_with("Trusted") ? line + "\n" : "TrustedSenders=198.18.0.1\n" + line + "\n"));
    EXPECT_TRUE(r.file_read);
    EXPECT_TRUE(r.applied.empty());
    EXPECT_EQ(r.refused, std::vector<std::string>{c.key});
    std::vector<std::string> said = lines();
    EXPECT_NE(std::find(said.begin(), said.end(), c.said), said.end())
        << ::testing::PrintToString(said);
    EXPECT_EQ(live()->MinFreeMB, 512);
    EXPECT_EQ(live()->AlarmSilenceMinutes, 30);
    EXPECT_TRUE(ts_.station().trusts(0x010012C6));
    EXPECT_FALSE(ts_.station().trusts(0x090012C6));
  }
}

// A file that cannot serve keeps every running value, with one line.
TEST_F(ReloadTest, BrokenFileKeepsEverything) {
  const std::string changed = settings_file("MinFreeMB=64\nTrustedSenders=\n");
  struct {
    const char* name;
    std::string said;  // after "settings file <path> "
  } cases[] = {
      {"missing", "is missing"},
      {"directory", "not read ("},
      {"no section", "has no [NORRELD] section"},
      {"long line", "line 6 is longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(settings_file());
    const std::string path = ts_.settings.config_path;
    std::string name = c.name;
    (void)std::remove(path.c_str());
    if (name == "directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (name == "no section") {
      write_file(path, "MinFreeMB=64\nTrustedSenders=\n");
    } else if (name == "long line") {
      write_file(path, changed + "; " + std::string(5000, 'x') + "\n");
    }
    ReloadReport r = reload_settings(ts_.station(), "");
    EXPECT_FALSE(r.file_read);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("11 settings file " + path + " " + c.said, 0), 0u) << lines()[0];
    EXPECT_NE(lines()[0].find(": running values kept (reload_settings)"), std::string::npos);
    EXPECT_EQ(live()->MinFreeMB, 512);
    EXPECT_TRUE(ts_.station().trusts(0x010012C6));
    rmdir(path.c_str());
  }
}

// Keys that only a start reads are named, not applied; the switches the
// station was started with still override the file.
TEST_F(ReloadTest, KeysOfTheStartAreNamedForTheNextStart) {
  start(settings_file(), "-tempdir /var/tmp/rx/ -websport 8080");
  ReloadReport r = reload(
      "[NORRELD]\n"
      "ListenIP=198.18.0.5\n"
      "TrustedSenders=198.18.0.1\n"
      "MaxWorkers=64\n"
      "HomeDir=/srv/in\n"
      "TempDir=/elsewhere/\n"
      "WebServerPort=9090\n");
  EXPECT_TRUE(r.applied.empty());
  EXPECT_EQ(r.at_next_start, (std::vector<std::string>{"HomeDir", "MaxWorkers", "ListenIP"}));
  const std::string path = ts_.settings.config_path;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "12 HomeDir changed from \"" + tmp_.dir() + "\" to \"/srv/in\" in " +
                             path + ": takes effect at the next start (reload_settings)",
                         "12 MaxWorkers changed from \"128\" to \"64\" in " + path +
                             ": takes effect at the next start (reload_settings)",
                         "12 ListenIP changed from \"0.0.0.0\" to \"198.18.0.5\" in " + path +
                             ": takes effect at the next start (reload_settings)",
                     }));
  EXPECT_EQ(ts_.station().settings().MaxWorkers, 128);
}

TEST_F(ReloadTest, UnchangedFileSaysSo) {
  start(settings_file());
  ReloadReport r = reload(settings_file());
  EXPECT_TRUE(r.file_read);
  EXPECT_TRUE(r.applied.empty() && r.refused.empty() && r.at_next_start.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"14 settings file " + std::string(ts_.settings.config_path) +
                                      " read again: nothing changed (reload_settings)"}));
}

}  // namespace
}  // namespace norrel
