#include "reception/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/text.h"
#include "reception/status_line.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DisplayName, OddIdDropsSuffixEvenKeepsName) {
  EXPECT_EQ(display_name("news.txt.FEC", 13), "news.txt");
  EXPECT_EQ(display_name("news.txtABCD", 65537), "news.txt");
  EXPECT_EQ(display_name("abc", 13), "abc");
  EXPECT_EQ(display_name("abcd", 13), "");
  EXPECT_EQ(display_name("news.txt.FEC", 12), "news.txt.FEC");
}

TEST(BaseName, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\tmp\\x.NORREL", "x.NORREL"},
      {"./tmp/x", "x"},
      {"C:\\tmp\\", ""},
      {"\\", "\\"},
      {"/", "/"},
      {"plain", "plain"},
      {"a/b\\c/d", "c/d"},  // a backslash wins over later slashes
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base_name(c.path), c.want) << c.path;
}

class DestinationPath : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = g_config; }
  void TearDown() override { g_config = saved_; }
  ServiceConfig saved_;
};

TEST_F(DestinationPath, Table) {
  struct Case {
    const char* root;
    const char* home;
    const char* fdir;
    const char* want;
    const char* fdir_after;
  } cases[] = {
      {"D:/download/", "H/", "/news/", "D:/download/news/", "/news/"},
      {"", "H/", "C:\\news\\", "C:/news/", "C:/news/"},
      {"/srv/root", "H/", "/news/", "/srv/root/news/", "/news/"},
      {"R/", "/home/dl/", "./news/", "/home/dl/news/", "./news/"},
      {"R/", "/home/dl/", "news\\", "/home/dl/news/", "news/"},
      {"R/", "/home/dl/", "", "/home/dl/", ""},
      {"R/", "/home/dl", "news/", "/home/dl/news/", "news/"},  // one "/" joins
      {"R/", "/home/dl", "", "/home/dl/", ""},
      {"R\\", "H/", "\\a\\b\\", "R/a/b/", "/a/b/"},
      {"R/", "H/", "C:news\\", "H/news/", "C:news/"},  // drive, relative
      {"R/", "H/", ".", "H/.", "."},
  };
  for (const Case& c : cases) {
    copy_text(g_config.RootDir, c.root);
    copy_text(g_config.HomeDir, c.home);
    char fdir[256];
    copy_text(fdir, c.fdir);
    EXPECT_EQ(destination_path(fdir), c.want) << c.fdir;
    EXPECT_STREQ(fdir, c.fdir_after) << c.fdir;
  }
  EXPECT_STREQ(g_config.HomeDir, "H/");  // the setting itself stays as configured
}

TEST(PathChecks, RefusedDestinations) {
  copy_text(g_config.RootDir, "/srv/root/");
  EXPECT_TRUE(destination_refused("/news/", ""));
  EXPECT_TRUE(destination_refused("/news/", "."));
  EXPECT_TRUE(destination_refused("/news/", ".."));
  EXPECT_TRUE(destination_refused("/news/../etc/", "x"));
  EXPECT_TRUE(destination_refused("..\\x\\", "x"));
  EXPECT_TRUE(destination_refused("a/", "../x"));
  EXPECT_TRUE(destination_refused("..", "x"));
  EXPECT_FALSE(destination_refused("/news/", "x..y"));
  EXPECT_FALSE(destination_refused("/a..b/...", "file"));
  EXPECT_FALSE(destination_refused("", "sub/file"));
  // Without RootDir an absolute directory has nowhere safe to go.
  g_config.RootDir[0] = '\0';
  EXPECT_TRUE(destination_refused("/etc/", "passwd"));
  EXPECT_TRUE(destination_refused("\\etc\\", "passwd"));
  EXPECT_TRUE(destination_refused("C:\\x\\", "f"));
  EXPECT_TRUE(destination_refused("C:x", "f"));
  EXPECT_FALSE(destination_refused("news/", "f"));
  EXPECT_TRUE(has_control_chars(std::string_view("a\nb")));
  EXPECT_TRUE(has_control_chars(std::string_view("a\x1f")));
  EXPECT_FALSE(has_control_chars("a b~\x7f"));
}

TEST(MakeParentDirs, CreatesEachParentAndLogsIt) {
  TempDir t;
  LogCapture log;
  std::string base = t.path();
  make_parent_dirs((base + "/a/b/c.txt").c_str());
  struct stat st {};
  EXPECT_EQ(stat((base + "/a/b").c_str(), &st), 0);
  EXPECT_NE(stat((base + "/a/b/c.txt").c_str(), &st), 0);
  EXPECT_TRUE(log.contains("mkdir " + base + "/a successful"));
  EXPECT_TRUE(log.contains("mkdir " + base + "/a/b successful"));
  size_t before = log.lines().size();
  make_parent_dirs((base + "/a/b/c.txt").c_str());  // existing: silent
  EXPECT_EQ(log.lines().size(), before);
}

TEST(MoveAndRenameFile, ReplacesMissingSourceAndDirectory) {
  TempDir t;
  LogCapture log;
  std::string src = t.path() + "/src", dst = t.path() + "/out/sub/dst";
  write_file(src, "new");
  make_parent_dirs(dst.c_str());
  write_file(dst, "old and longer");
  EXPECT_EQ(moveAndRenameFile(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_file(dst), "new");
  EXPECT_NE(access(src.c_str(), F_OK), 0);

  EXPECT_EQ(moveAndRenameFile(src.c_str(), dst.c_str()), -2);
  EXPECT_TRUE(log.contains("moveAndRenameFile: nothing todo - " + src + " does not exist"));
  EXPECT_EQ(read_file(dst), "new");

  // A directory in the way is a failed move and stays.
  std::string dir = t.path() + "/adir";
  mkdir(dir.c_str(), 0755);
  write_file(dir + "/keep", "k");
  write_file(src, "x");
  EXPECT_EQ(moveAndRenameFile(src.c_str(), dir.c_str()), -1);
  EXPECT_EQ(read_file(dir + "/keep"), "k");
}

TEST(MoveAndRenameFile, AcrossFileSystems) {
  struct stat a {}, b {};
  TempDir t;
  if (stat("/dev/shm", &a) != 0 || stat(t.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm and the test directory share a file system";
  std::string src = "/dev/shm/norrel-move-" + std::to_string(getpid());
  std::string dst = t.path() + "/dst";
  std::string content(3 << 20, 'z');
  write_file(src, content);
  write_file(dst, "old");
  EXPECT_EQ(moveAndRenameFile(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_file(dst), content);
  EXPECT_NE(access(src.c_str(), F_OK), 0);
  // No copy left beside the destination.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StatusLine, PostReplacesTextAndPostsMessage) {
  std::vector<int> posted;
  set_dialog_poster([&](int msg, intptr_t w, intptr_t l) {
    EXPECT_EQ(w, 0);
    EXPECT_EQ(l, 0);
    posted.push_back(msg);
  });
  post_status_text("receiving news.txt");
  EXPECT_EQ(read_status_text(), "receiving news.txt");
  post_status_text(std::string(2000, 'x'));
  EXPECT_EQ(read_status_text().size(), kStatusTextSize - 1);
  set_dialog_poster(nullptr);
  post_status_text("dropped quietly");
  EXPECT_EQ(posted, (std::vector<int>{MSG_STATUS_TEXT, MSG_STATUS_TEXT}));
}

}  // namespace
}  // namespace norrel
