#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(IniTest, Find) {
  const char* text =
      "ListenIP=1.1.1.1\n"
      "[Other]\nListenIP=2.2.2.2\n"
      "[ norreld ]\r\n  listenip =  3.3.3.3  \r\n"
      "Empty=\n";
  EXPECT_EQ(ini_find(text, "NORRELD", "ListenIP").value_or("?"), "3.3.3.3");
  EXPECT_EQ(ini_find(text, "NORRELD", "Empty").value_or("?"), "");
  EXPECT_FALSE(ini_find(text, "NORRELD", "Missing"));
  EXPECT_FALSE(ini_find(text, "Nothing", "ListenIP"));
}

TEST(IniTest, Rewrite) {
  struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "[NORRELD]\nListenIP=9.9.9.9\n"},
      {"; c\n", "; c\n\n[NORRELD]\nListenIP=9.9.9.9\n"},
      {"[NORRELD]\nListenIP=1\nB=2\n", "[NORRELD]\nListenIP=9.9.9.9\nB=2\n"},
      {"[norreld]\nA=1\n\n[X]\nListenIP=0\n",
       "[norreld]\nA=1\nListenIP=9.9.9.9\n\n[X]\nListenIP=0\n"},
      {"[NORRELD]", "[NORRELD]\nListenIP=9.9.9.9\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini_rewrite(c.before, "NORRELD", "ListenIP", "9.9.9.9"), c.after) << c.before;
}

TEST(IniTest, WriteCreatesAndReplacesAtomically) {
  TempDir tmp;
  std::string path = tmp.dir() + "norreld.conf";
  ASSERT_TRUE(ini_write_text(path, "NORRELD", "ChannelIP", "239.0.4.17"));
  ASSERT_TRUE(ini_write_text(path, "NORRELD", "ChannelPort", "9000"));
  ASSERT_TRUE(ini_write_text(path, "NORRELD", "channelip", "239.0.4.18"));
  EXPECT_EQ(read_file(path), "[NORRELD]\nchannelip=239.0.4.18\nChannelPort=9000\n");
  EXPECT_EQ(ini_read_int(path, "NORRELD", "ChannelPort", -1), 9000);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The packaged layout: the settings beside the program are a link to /etc.
TEST(IniTest, WriteThroughLinksKeepsTheLinks) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.dir() + "etc/norreld");
  std::filesystem::create_directories(tmp.dir() + "usr/lib/norreld");
  const std::string real = tmp.dir() + "etc/norreld/norreld.conf";
  write_file(real, "; the operator's\n[NORRELD]\nListenIP=0.0.0.0\n");
  chmod(real.c_str(), 0640);
  struct {
    const char* link;
    const char* to;
  } links[] = {
      {"usr/lib/norreld/norreld.conf", "../../../etc/norreld/norreld.conf"},  // relative
      {"usr/lib/norreld/abs.conf", nullptr},                                  // absolute
      {"usr/lib/norreld/twice.conf", "norreld.conf"},                         // a link to a link
  };
  for (const auto& l : links) {
    std::string link = tmp.dir() + l.link;
    ASSERT_EQ(symlink(l.to ? l.to : real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(ini_write_text(link, "NORRELD", "ListenIP", l.link)) << l.link;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << l.link;
    EXPECT_EQ(read_file(real),
              std::string("; the operator's\n[NORRELD]\nListenIP=") + l.link + "\n");
  }
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing was left beside the links or the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir() + "etc/norreld"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir() + "usr/lib/norreld"),
                          std::filesystem::directory_iterator()),
            3);
}

TEST(IniTest, FailedWriteKeepsOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir tmp;
  std::string path = tmp.dir() + "norreld.conf";
  write_file(path, "[NORRELD]\nListenIP=1.2.3.4\n");
  chmod(tmp.path().c_str(), 0555);
  EXPECT_FALSE(ini_write_text(path, "NORRELD", "ListenIP", "5.6.7.8"));
  chmod(tmp.path().c_str(), 0755);
  EXPECT_EQ(read_file(path), "[NORRELD]\nListenIP=1.2.3.4\n");
}

TEST(IniTest, ReadTextAndInt) {
  TempDir tmp;
  std::string path = tmp.dir() + "c.conf";
  write_file(path, "[S]\nT=abcdefghij\nN=  -42x\nX=abc\n");
  EXPECT_EQ(ini_read_text(path, "S", "T", "d", 5), "abcd");
  EXPECT_EQ(ini_read_text(path, "S", "none", "d", 5), "d");
  EXPECT_EQ(ini_read_int(path, "S", "N", 7), -42);
  EXPECT_EQ(ini_read_int(path, "S", "X", 7), 7);
  EXPECT_EQ(ini_read_int(path, "S", "none", 7), 7);
  EXPECT_EQ(ini_read_int(tmp.dir() + "missing", "S", "N", 7), 7);
}

}  // namespace
}  // namespace norrel
