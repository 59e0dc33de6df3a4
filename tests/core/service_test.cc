#include "core/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Start-up makes the built-in TempDir below $TMPDIR: keep it in the test's
// folder rather than the shared one.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::vector<std::string> report_of(const std::string& conf, const char* args,
                                   ServiceConfig* settings = nullptr) {
  TempDir tmp;
  ScopedTmpdir env(tmp.path());
  std::string exe = tmp.dir() + "norreld";
  if (!conf.empty()) testing::write_file(tmp.dir() + "norreld.conf", conf);
  LogCapture cap;
  ServiceConfig started = service_start_at(exe.c_str(), "./norreld", args);
  if (settings) *settings = started;
  service_stop();
  return cap.texts();
}

TEST(ServiceTest, ProgramDirFromPath) {
  struct {
    const char* exe;
    const char* dir;
  } cases[] = {{"/opt/rx/norreld", "/opt/rx/"},
               {"C:\\Receiver\\x.exe", "C:\\Receiver\\"},
               {"a\\b/c", "a\\"},  // the last "\" wins over any "/"
               {"norreld", ""}};
  for (const auto& c : cases) {
    ServiceConfig settings{};
    set_program_path(&settings, c.exe);
    EXPECT_STREQ(settings.program_dir, c.dir) << c.exe;
    EXPECT_EQ(std::string(settings.config_path), std::string(c.dir) + "norreld.conf");
  }
}

TEST(ServiceTest, DefaultReportInOrder) {
  TempDir tmp;
  ScopedTmpdir env(tmp.path());
  std::string exe = tmp.dir() + "norreld";
  std::string pd = tmp.dir();
  LogCapture cap;
  service_start_at(exe.c_str(), "./norreld", "");
  EXPECT_EQ(log_current_path().rfind(pd + "log/norreld_", 0), 0u) << log_current_path();
  service_stop();
  std::vector<std::string> expect = {
      "norreld started (./norreld) ",
      "current directory is " + current_directory() + " ",
      "program name is " + exe + " ",
      "home directory is " + pd + " ",
      "Temp directory is " + tmp.dir() + "norreld-" + std::to_string(geteuid()) + "/ ",
      "Temp directory is private to uid " + std::to_string(geteuid()) + " (mode 0700) ",
      "Fec directory is " + pd + "fec/ ",
      "WebServer is switched on using port 80",
      "SetMCReuse = 0 ",
      "norreld stopped ",
  };
  EXPECT_EQ(cap.texts(), expect);
  for (const auto& l : cap.lines()) EXPECT_EQ(l.priority, 15);
  // The report reached the day file next to the program.
  std::string text = testing::read_file(log_current_path());
  EXPECT_NE(text.find("norreld stopped \n"), std::string::npos);
}

TEST(ServiceTest, ReportFollowsSettings) {
  auto r = report_of("[NORRELD]\nRootDir=/srv/in\nSetMCReuse=1\n", "-nowebs");
  EXPECT_NE(std::find(r.begin(), r.end(), "Root directory is /srv/in/ "), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "WebServer is switched off"), r.end());
  for (const auto& l : r) EXPECT_EQ(l.rfind("SetMCReuse", 0), std::string::npos) << l;

  r = report_of("", "-mcreuseaddr");
  for (const auto& l : r) EXPECT_EQ(l.rfind("SetMCReuse", 0), std::string::npos) << l;

  // A negative value means the dialog mode, and the report says so.
  ServiceConfig settings{};
  r = report_of("[NORRELD]\nWebServerActivate=-2\n", "", &settings);
  EXPECT_NE(std::find(r.begin(), r.end(), "WebServer is switched off"), r.end());
  EXPECT_FALSE(web_mode_enabled(settings));
}

TEST(ServiceTest, EmptyLogDirKeepsBuiltInDirectory) {
  TempDir tmp;
  ScopedTmpdir env(tmp.path());
  testing::write_file(tmp.dir() + "norreld.conf", "[NORRELD]\nLogDir=\n");
  log_set_dir((tmp.dir() + "builtin/").c_str());
  service_start_at((tmp.dir() + "norreld").c_str(), "n", "");
  EXPECT_EQ(log_current_path().rfind(tmp.dir() + "builtin/norreld_", 0), 0u);
  service_stop();
}

TEST(ServiceTest, NetworkStartIsCounted) {
  ASSERT_EQ(network_use_count(), 0);
  EXPECT_EQ(network_start(), 0);
  EXPECT_EQ(network_start(), 0);
  network_release();
  EXPECT_EQ(network_use_count(), 1);
  network_release();
  EXPECT_EQ(network_use_count(), 0);
  network_release();  // already released: no effect
  EXPECT_EQ(network_use_count(), 0);
}

TEST(ServiceTest, JoinCommandLineKeepsBlankWords) {
  char a0[] = "norreld", a1[] = "-logdir", a2[] = "/tmp/Log Files/", a3[] = "-nowebs";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(join_command_line(4, argv), "-logdir \"/tmp/Log Files/\" -nowebs");
}

}  // namespace
}  // namespace norrel
