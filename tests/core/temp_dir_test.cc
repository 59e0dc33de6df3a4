// The built-in TempDir: a folder of our own below the system's temporary
// directory, made with mode 0700 at start-up, and refused when what stands
// there is not ours alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/service.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::TempDir;

class BuiltInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    sys_ = tmp_.dir() + "sys";
    mkdir(sys_.c_str(), 01777);
    setenv("TMPDIR", sys_.c_str(), 1);
    priv_ = sys_ + "/norreld-" + std::to_string(geteuid());
  }
  void TearDown() override {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Starts and stops the service; returns the log texts of the start-up.
  std::vector<std::string> start(const std::string& conf = "", const char* args = "") {
    if (!conf.empty()) testing::write_file(tmp_.dir() + "norreld.conf", conf);
    LogCapture cap;
    temp_dir_ = service_start_at((tmp_.dir() + "norreld").c_str(), "./norreld", args).TempDir;
    service_stop();
    return cap.texts();
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  static bool has_prefix(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.rfind(text, 0) == 0) return true;
    return false;
  }

  TempDir tmp_;
  std::string sys_, priv_, temp_dir_, old_;
  bool had_ = false;
};

TEST_F(BuiltInTempDir, MadePrivateAndReported) {
  auto lines = start();
  EXPECT_EQ(temp_dir_, priv_ + "/");
  struct stat st {};
  ASSERT_EQ(lstat(priv_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(has(lines, "Temp directory is " + priv_ + "/ "));
  EXPECT_TRUE(has(
      lines, "Temp directory is private to uid " + std::to_string(geteuid()) + " (mode 0700) "));
  // Started again, the folder is ours and is used as it is.
  lines = start();
  EXPECT_EQ(temp_dir_, priv_ + "/");
  EXPECT_FALSE(has_prefix(lines, "Temp directory " + priv_ + "/ refused"));
}

// What an earlier or hostile process left at the private folder's name. The
// program's own tmp/ folder takes its place, the same at every start, so
// that files kept there for a later pass are found again.
TEST_F(BuiltInTempDir, ForeignObjectAtItsNameIsRefused) {
  std::string elsewhere = tmp_.dir() + "elsewhere";
  const std::string fallback = tmp_.dir() + "tmp/";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"open mode", [&] { mkdir(priv_.c_str(), 0777), chmod(priv_.c_str(), 0777); }, "mode 0777"},
      {"group readable", [&] { mkdir(priv_.c_str(), 0750); }, "mode 0750"},
      {"symbolic link",
       [&] { mkdir(elsewhere.c_str(), 0700), symlink(elsewhere.c_str(), priv_.c_str()); },
       "not a directory"},
      {"plain file", [&] { testing::write_file(priv_, "x"); }, "not a directory"},
      {"other owner", [&] { mkdir(priv_.c_str(), 0700), chown(priv_.c_str(), 4321, 4321); },
       "owned by uid 4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "other owner" && geteuid() != 0) continue;  // chown needs root
    std::filesystem::remove_all(priv_);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::remove_all(fallback);
    c.plant();
    for (int restart = 0; restart < 2; ++restart) {
      auto lines = start();
      EXPECT_TRUE(has(lines, "Temp directory " + priv_ + "/ refused (" + c.reason + "), using " +
                                 fallback + " instead "));
      EXPECT_EQ(temp_dir_, fallback);
      struct stat st {};
      ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 077, 0u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_TRUE(has(lines, "Temp directory is " + fallback + " "));
      EXPECT_TRUE(has_prefix(lines, "Temp directory is private"));
    }
  }
  // No other folder was made beside the refused one.
  for (const auto& e : std::filesystem::directory_iterator(sys_))
    EXPECT_EQ(e.path().string().rfind(priv_ + "-", 0), std::string::npos) << e.path();
}

// The program's tmp/ folder, when made by the operator, needs only to be
// closed to writers other than us; where it is not ours either, the shared
// folder is used (its fixed names are then opened only as our own files).
TEST_F(BuiltInTempDir, FallbackFolderMustBeOursToWrite) {
  const std::string fallback = tmp_.dir() + "tmp";
  mkdir(priv_.c_str(), 0777);
  chmod(priv_.c_str(), 0777);
  mkdir(fallback.c_str(), 0755);
  chmod(fallback.c_str(), 0755);
  auto lines = start();
  EXPECT_EQ(temp_dir_, fallback + "/");
  EXPECT_FALSE(has_prefix(lines, "Temp directory is private"));
  chmod(fallback.c_str(), 0775);
  lines = start();
  EXPECT_TRUE(has(lines, "Temp directory " + priv_ + "/ refused (mode 0777), " + fallback +
                             "/ not usable (mode 0775), using " + sys_ + "/ "))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(temp_dir_, sys_ + "/");
}

TEST_F(BuiltInTempDir, NamedTempDirIsUsedAsGiven) {
  std::string mine = tmp_.dir() + "mine/";
  for (auto [conf, args] :
       {std::pair<std::string, std::string>{"[NORRELD]\nTempDir=" + mine + "\n", ""},
        {"", "-tempdir " + mine}}) {
    auto lines = start(conf, args.c_str());
    EXPECT_EQ(temp_dir_, mine);
    EXPECT_FALSE(has_prefix(lines, "Temp directory is private"));
    EXPECT_FALSE(std::filesystem::exists(priv_));
    std::filesystem::remove(tmp_.dir() + "norreld.conf");
  }
}

}  // namespace
}  // namespace norrel
