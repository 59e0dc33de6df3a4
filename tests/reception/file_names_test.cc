#include "reception/file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/station.h"
#include "core/text.h"
#include "reception/delivery.h"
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
  ServiceConfig c_{};  // the settings the functions are given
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
    copy_text(c_.RootDir, c.root);
    copy_text(c_.HomeDir, c.home);
    char fdir[256];
    copy_text(fdir, c.fdir);
    EXPECT_EQ(destination_path(c_, fdir), c.want) << c.fdir;
    EXPECT_STREQ(fdir, c.fdir_after) << c.fdir;
  }
  EXPECT_STREQ(c_.HomeDir, "H/");  // the setting itself stays as configured
}

TEST(PathChecks, RefusedDestinations) {
  ServiceConfig c_{};
  copy_text(c_.RootDir, "/srv/root/");
  EXPECT_TRUE(destination_refused(c_, "/news/", ""));
  EXPECT_TRUE(destination_refused(c_, "/news/", "."));
  EXPECT_TRUE(destination_refused(c_, "/news/", ".."));
  EXPECT_TRUE(destination_refused(c_, "/news/../etc/", "x"));
  EXPECT_TRUE(destination_refused(c_, "..\\x\\", "x"));
  EXPECT_TRUE(destination_refused(c_, "a/", "../x"));
  EXPECT_TRUE(destination_refused(c_, "..", "x"));
  EXPECT_FALSE(destination_refused(c_, "/news/", "x..y"));
  EXPECT_FALSE(destination_refused(c_, "/a..b/...", "file"));
  EXPECT_FALSE(destination_refused(c_, "", "sub/file"));
  // Without RootDir an absolute directory has nowhere safe to go.
  c_.RootDir[0] = '\0';
  EXPECT_TRUE(destination_refused(c_, "/etc/", "passwd"));
  EXPECT_TRUE(destination_refused(c_, "\\etc\\", "passwd"));
  EXPECT_TRUE(destination_refused(c_, "C:\\x\\", "f"));
  EXPECT_TRUE(destination_refused(c_, "C:x", "f"));
  EXPECT_FALSE(destination_refused(c_, "news/", "f"));
  EXPECT_TRUE(has_control_chars(std::string_view("a\nb")));
  EXPECT_TRUE(has_control_chars(std::string_view("a\x1f")));
  EXPECT_FALSE(has_control_chars("a b~"));
}

TEST_F(DestinationPath, PlanNormalisesAndRefusesWhatLeavesItsBase) {
  using F = DestinationFault;
  std::string long_home = "/h" + std::string(197, 'h') + "/";  // 200 characters
  std::string long_name(120, 'n');
  std::string long_dir = std::string(50, 'd') + "/";
  struct Case {
    const char* root;
    std::string home;
    const char* fdir;  // as a record holds it: a separator at the end
    const char* name;
    bool with_seq;
    F want;
    const char* path;      // for kNone
    bool trusted = false;  // the sender is in TrustedSenders
  } cases[] = {
      {"/r/", "/h/", "/news/", "x", false, F::kNone, "/r/news/x"},
      {"/r/", "/h/", "news\\", "x", false, F::kNone, "/h/news/x"},
      {"/r/", "/h/", "a//./b/", "x", false, F::kNone, "/h/a/b/x"},
      {"/r/", "/h/", "", "/etc/x", false, F::kNone, "/h/etc/x"},
      {"/r/", "/h/", "./news/", "sub/x", false, F::kNone, "/h/news/sub/x"},
      {"/r/", "/h", "news/", "x", false, F::kNone, "/h/news/x"},
      {"R\\", "/h/", "\\a\\", "x", false, F::kNone, "R/a/x"},
      {"/r/", "", "news/", "x", false, F::kNone, "news/x"},
      {"/r/", "/h/", "/C:../", "x", false, F::kNone, "/r/C:../x"},  // a plain name there
      {"/r/", "/h/", "news/", "x.SEQ.txt", false, F::kNone, "/h/news/x.SEQ.txt"},
      {"/r/", "/h/", "a\\", "s\\'x", false, F::kNone, "/h/a/s\\'x"},  // a backslash in a name stays
      {"/r/", "/h/", "caf\xc3\xa9/", "x", false, F::kNone, "/h/caf\xc3\xa9/x"},
      // ".." that only shows once the drive is dropped
      {"/r/", "/h/", "C:..\\", "x", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "c:..\\x\\", "f", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "C:../../", "f", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "C:\\..\\", "f", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "./../", "x", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "", "a\\..\\..\\x", false, F::kUnsafe, nullptr},
      // a name that ends in a directory
      {"/r/", "/h/", "", "sub/", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "", "sub/.", false, F::kUnsafe, nullptr},
      // the station's companions, any case
      {"/r/", "/h/", "news/", "x.SEQ", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "news/", "x.seq", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "news/", "x.Nak", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "", "norrel_4_2.NORREL", false, F::kUnsafe, nullptr},
      {"", "/h/", "/abs/", "x", false, F::kUnsafe, nullptr},
      // Without RootDir a trusted sender's absolute directory is that directory.
      {"", "/h/", "/abs/", "x", false, F::kNone, "/abs/x", true},
      {"", "/h/", "\\abs\\d\\", "x", false, F::kNone, "/abs/d/x", true},
      {"", "/h/", "C:\\abs\\", "x", false, F::kNone, "/abs/x", true},  // no drives here
      {"", "/h/", "/", "x", false, F::kNone, "/x", true},
      {"/r/", "/h/", "/abs/", "x", false, F::kNone, "/r/abs/x", true},  // RootDir still holds
      {"", "/h/", "C:abs\\", "x", false, F::kUnsafe, nullptr, true},    // a drive, relative
      {"", "/h/", "/abs/../etc/", "x", false, F::kUnsafe, nullptr, true},
      {"", "/h/", "/abs/", "x.SEQ", false, F::kUnsafe, nullptr, true},
      {"", "/h/", "/abs/", "x\n", false, F::kUnsafe, nullptr, true},
      {"/r/", "/h/", "news/", "a\x7f", false, F::kUnsafe, nullptr},
      {"/r/", "/h/", "n\xc2\x85/", "a", false, F::kUnsafe, nullptr},
      // 200 + 51 + 4 = 255 fits; the .SEQ beside it does not
      {"/r/", long_home, long_dir.c_str(), "nnnn", false, F::kNone, nullptr},
      {"/r/", long_home, long_dir.c_str(), "nnnn", true, F::kTooLong, nullptr},
      {"/r/", long_home, long_dir.c_str(), "nnnnn", false, F::kTooLong, nullptr},
      {"/r/", long_home, "../", long_name.c_str(), false, F::kUnsafe, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fdir) + " | " + c.name);
    copy_text(c_.RootDir, c.root);
    copy_text(c_.HomeDir, c.home);
    Destination d;
    EXPECT_EQ(plan_destination(c_, c.fdir, c.name, c.with_seq, &d, c.trusted), c.want);
    if (c.want != F::kNone) continue;
    if (c.path) {
      EXPECT_EQ(d.path, c.path);
    }
    EXPECT_EQ(d.path, d.base + (d.dir.empty() ? "" : d.dir + "/") + d.leaf);
    EXPECT_LE(d.path.size() + (c.with_seq ? 4 : 0), kDestinationMax);
  }
}

TEST_F(DestinationPath, RecordsArePlannedUnderTheNameTheyAreDeliveredAs) {
  using F = DestinationFault;
  copy_text(c_.RootDir, "/r/");
  copy_text(c_.HomeDir, "/h/");
  // The FEC file's record (odd id) of the repair modes delivers its data
  // file's name, four characters shorter.
  EXPECT_EQ(record_destination_fault(c_, "news/", "x.SEQ.fec", 13, 3), F::kUnsafe);
  EXPECT_EQ(record_destination_fault(c_, "news/", "x.SEQ.fec", 13, 1), F::kNone);
  EXPECT_EQ(record_destination_fault(c_, "news/", "abcd", 13, 4), F::kUnsafe);  // empty name
  EXPECT_EQ(record_destination_fault(c_, "news/", "news.txt.fec", 13, 4), F::kNone);
  // With .SEQ beside the file in mode 4, not in mode 3: 3 + 248 + 4 = 255.
  std::string name(248, 'n');
  EXPECT_EQ(record_destination_fault(c_, "", name + ".fec", 13, 3), F::kNone);
  EXPECT_EQ(record_destination_fault(c_, "", name + ".fec", 13, 4), F::kNone);
  EXPECT_EQ(record_destination_fault(c_, "", name + "n", 12, 4), F::kTooLong);
  EXPECT_EQ(record_destination_fault(c_, "", name + "n", 12, 3), F::kNone);
  EXPECT_EQ(record_destination_fault(c_, "", name + "n", 12, 2), F::kTooLong);
  EXPECT_EQ(record_destination_fault(c_, "", name + "n", 12, 1), F::kNone);
}

TEST(PathChecks, ControlCharactersAsBytesAndInUtf8) {
  struct Case {
    const char* text;
    bool control;
  } cases[] = {
      {"plain name.txt", false},  // one case a line
      {"a\nb", true},
      {"\x1f", true},
      {"del\x7f", true},
      {"nel\xc2\x85", true},        // U+0085 in UTF-8
      {"\xc2\x80", true},           // U+0080
      {"\xc2\x9f", true},           // U+009F
      {"stray\x85", true},          // C1 byte outside any sequence
      {"\xc0\x85", true},           // overlong: its 0x85 stands alone
      {"\xe2\x82", true},           // cut sequence: 0x82 stands alone
      {"\xed\xa0\x80", true},       // surrogate: 0x80 stands alone
      {"\xf4\x90\x80\x80", true},   // above U+10FFFF
      {"\xc2\xa0nbsp", false},      // U+00A0
      {"caf\xc3\xa9", false},       // é
      {"\xe2\x82\xac", false},      // € holds 0x82 as a continuation
      {"\xe4\xb8\x80", false},      // 一 holds 0x80 as a continuation
      {"\xf0\x9f\x98\x80", false},  // emoji: 0x9F and 0x98 continue it
      {"latin1 caf\xe9", false},    // not UTF-8, but no C1 byte
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_control_chars(c.text), c.control) << ::testing::PrintToString(c.text);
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
  struct stat a {
  }, b{};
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
  StatusLine line;
  line.post("receiving news.txt");
  EXPECT_EQ(line.text(), "receiving news.txt");
  line.post(std::string(2000, 'x'));
  EXPECT_EQ(line.text().size(), kStatusTextSize - 1);
  set_dialog_poster(nullptr);
  line.post("dropped quietly");
  EXPECT_EQ(posted, (std::vector<int>{MSG_STATUS_TEXT, MSG_STATUS_TEXT}));
}

}  // namespace
}  // namespace norrel
