#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/fake_services.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;

// 2026-12-16 was a Wednesday (weekday 3); 12:00:00 UTC.
constexpr time_t kWednesdayNoon = 1797422400;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
    out.push_back(text.substr(b, e - b));
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_.set_wall_seconds(kWednesdayNoon);
    log_set_clock(&clock_);
    log_set_dir(tmp_.dir().c_str());
  }
  void TearDown() override {
    log_close();
    log_set_clock(nullptr);
    log_set_dir("./log/");
  }
  std::string day_file(int weekday, const char* tag = "norreld") {
    return tmp_.dir() + tag + "_" + std::to_string(weekday) + ".log";
  }
  TempDir tmp_;
  FakeClock clock_;
};

TEST_F(LogTest, LineLayoutAndWeekdayFile) {
  clock_.set_wall_seconds(kWednesdayNoon + 3 * 3600 + 5 * 60 + 2);
  log_open("norreld", 1, 8);
  log_write(7, "WebServer is switched off");
  EXPECT_EQ(log_current_path(), day_file(3));
  std::string expect =
      "<15>Dec 16 15:05:02 norreld[" + std::to_string(getpid()) + "]: WebServer is switched off\n";
  EXPECT_EQ(read_file(day_file(3)), expect);
}

TEST_F(LogTest, PriorityRules) {
  log_open("norreld", 0, 8);
  log_write(7, "a");
  log_write(3, "b");
  log_write(0x3f, "c");
  log_write(1024, "d");
  log_write(-1, "e");
  auto lines = lines_of(read_file(day_file(3)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 4), "<15>");
  EXPECT_EQ(lines[1].substr(0, 4), "<11>");
  EXPECT_EQ(lines[2].substr(0, 4), "<63>");
  EXPECT_EQ(lines[0].substr(4 + 15), " norreld: a");  // no pid without option 1
}

TEST_F(LogTest, FacilityTakenOnlyWhenValid) {
  log_open("norreld", 0, 0x7);  // not a facility: 8 stays
  log_write(6, "x");
  log_close();
  log_open("norreld", 0, 16);  // facility 2
  log_write(6, "y");
  auto lines = lines_of(read_file(day_file(3)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "<14>");
  EXPECT_EQ(lines[1].substr(0, 4), "<22>");
  log_close();
  log_open("norreld", 0, 8);
}

TEST_F(LogTest, AgeTest86400Appends86401Empties) {
  struct {
    time_t age;
    bool kept;
  } cases[] = {{86400, true}, {86401, false}};
  for (const auto& c : cases) {
    std::string path = day_file(3);
    testing::write_file(path, "old line\n");
    struct timeval tv[2] = {{kWednesdayNoon - c.age, 0}, {kWednesdayNoon - c.age, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
    log_open("norreld", 0, 8);
    log_write(6, "new");
    log_close();
    std::string text = read_file(path);
    EXPECT_EQ(text.find("old line") != std::string::npos, c.kept) << c.age;
    EXPECT_NE(text.find("new"), std::string::npos);
  }
}

TEST_F(LogTest, RotatesAtUtcMidnight) {
  clock_.set_wall_seconds(kWednesdayNoon + 12 * 3600 - 1);  // 23:59:59 UTC Wednesday
  log_open("norreld", 0, 8);
  log_write(6, "before");
  clock_.advance_seconds(1);  // 00:00:00 UTC Thursday
  log_write(6, "after");
  clock_.advance_seconds(2 * 86400);  // Saturday
  log_write(6, "later");
  EXPECT_NE(read_file(day_file(3)).find("before"), std::string::npos);
  EXPECT_EQ(read_file(day_file(3)).find("after"), std::string::npos);
  EXPECT_NE(read_file(day_file(4)).find("after"), std::string::npos);
  EXPECT_NE(read_file(day_file(6)).find("later"), std::string::npos);
}

TEST_F(LogTest, PercentMExpandsSavedErrno) {
  log_open("norreld", 0, 8);
  errno = ENOENT;
  log_write(3, "open(wb, %s) failed (%m)", "/x");
  errno = 0;
  log_write(3, "%m and %%m");
  auto lines = lines_of(read_file(day_file(3)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("open(wb, /x) failed (" + std::string(strerror(ENOENT)) + ")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(std::string(strerror(0)) + " and %m"), std::string::npos);
}

TEST_F(LogTest, DayOfMonthHasLeadingZero) {
  clock_.set_wall_seconds(1796472000);  // 2026-12-05 12:00:00 UTC
  log_open("norreld", 0, 8);
  log_write(6, "x");
  std::string text = read_file(log_current_path());
  EXPECT_EQ(text.substr(4, 15), "Dec 05 12:00:00");
}

TEST_F(LogTest, LongMessageIsCutNotOverflowed) {
  log_open("norreld", 1, 8);
  std::string big(5000, 'x');
  log_write(6, "%s", big.c_str());
  std::string text = read_file(day_file(3));
  EXPECT_EQ(text.size(), kLogLineMax - 1);  // 2047 characters, the last one the LF
  EXPECT_EQ(text.back(), '\n');
}

// Text from the network reaches the log through the arguments: a line feed
// or an escape sequence in it must not forge or hide a line. Ordinary UTF-8,
// whose continuation bytes look like C1 controls, passes unchanged.
TEST_F(LogTest, ControlCharactersInArgumentsAreEscaped) {
  struct {
    const char* name;
    std::string argument;
    std::string written;
  } cases[] = {
      {"newline", "a.txt\n<14>Dec 18 12:00:00 norreld[1]: forged",
       "a.txt\\n<14>Dec 18 12:00:00 norreld[1]: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2Jx", "\\x1b[2Jx"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 in UTF-8",
       "a\xc2\x9b"
       "1m",
       "a\\xc2\\x9b1m"},
      {"stray C1 byte",
       "a\x9b"
       "1m",
       "a\\x9b1m"},
      {"UTF-8 names", "\xc3\x84rger_\xc4\x85_\xe2\x82\xac_\xf0\x9f\x93\x81",
       "\xc3\x84rger_\xc4\x85_\xe2\x82\xac_\xf0\x9f\x93\x81"},
      {"Latin-1 letter", "caf\xe9", "caf\\xe9"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\xe2\\x80\\xa8b"},
      {"backslashes stay", "news\\x", "news\\x"},
  };
  log_open("norreld", 0, 8);
  for (const auto& c : cases) log_write(6, "file %s complete", c.argument.c_str());
  std::vector<std::string> lines = lines_of(read_file(day_file(3)));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "<14>Dec 16 12:00:00 norreld: file " + cases[i].written + " complete")
        << cases[i].name;
}

TEST_F(LogTest, DirectoryWithoutSeparatorIsAPrefix) {
  std::string base = tmp_.dir() + "x/logs";
  log_set_dir(base.c_str());
  log_open("norreld", 0, 8);
  log_write(6, "y");
  EXPECT_EQ(log_current_path(), base + "norreld_3.log");
  struct stat st;
  EXPECT_EQ(stat((tmp_.dir() + "x").c_str(), &st), 0);
  EXPECT_NE(stat(base.c_str(), &st), 0);
  EXPECT_NE(read_file(base + "norreld_3.log").find("y"), std::string::npos);
}

TEST_F(LogTest, FailedOpenRetriesOnNextWrite) {
  std::string blocked = tmp_.dir() + "blocked/";
  testing::write_file(tmp_.dir() + "blocked", "a file where the directory should be");
  log_set_dir(blocked.c_str());
  log_open("norreld", 0, 8);
  log_write(6, "lost");
  unlink((tmp_.dir() + "blocked").c_str());
  log_write(6, "found");  // directory chain is created by the retry
  std::string text = read_file(blocked + "norreld_3.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("found"), std::string::npos);
}

TEST_F(LogTest, RemovedDirectoryIsMadeAgainAtTheNextLine) {
  std::string dir = tmp_.dir() + "gone/logs/";
  log_set_dir(dir.c_str());
  log_open("norreld", 0, 8);
  log_write(6, "before");
  for (const char* p : {"gone/logs/norreld_3.log", "gone/logs", "gone"})
    ASSERT_EQ(remove((tmp_.dir() + p).c_str()), 0) << p;
  log_write(6, "after");
  std::string text = read_file(dir + "norreld_3.log");
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);
}

// Needs a process whose log was never opened: the death-test child is a fresh
// run of this binary with only this test.
TEST(LogDefaultsTest, WriteBeforeOpenUsesBuiltInDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again: it must use the parent's directory.
  std::optional<TempDir> tmp;
  if (!getenv("NORREL_LOG_TEST_DIR")) {
    tmp.emplace();
    setenv("NORREL_LOG_TEST_DIR", tmp->path().c_str(), 1);
  }
  EXPECT_EXIT(
      {
        if (chdir(getenv("NORREL_LOG_TEST_DIR")) != 0) _exit(2);
        log_write(6, "hello");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  time_t now = time(nullptr);
  int weekday = static_cast<int>((now / 86400 + 4) % 7);
  std::string text = read_file(std::string(getenv("NORREL_LOG_TEST_DIR")) + "/log/syslog_" +
                               std::to_string(weekday) + ".log");
  unsetenv("NORREL_LOG_TEST_DIR");
  EXPECT_NE(text.find("<14>"), std::string::npos) << text;
  EXPECT_NE(text.find(" syslog: hello\n"), std::string::npos) << text;
}

TEST_F(LogTest, ManyThreadsAcrossMidnightLoseNoLine) {
  clock_.set_wall_seconds(kWednesdayNoon + 12 * 3600 - 1);
  log_open("norreld", 1, 8);
  constexpr int kThreads = 8, kLines = 2000;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &written] {
      for (int i = 0; i < kLines; ++i) {
        log_write(6, "thread %d line %d end", t, i);
        if (written.fetch_add(1) == kThreads * kLines / 2) clock_.advance_seconds(1);  // midnight
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (int day : {3, 4}) {
    for (const std::string& line : lines_of(read_file(day_file(day)))) {
      size_t at = line.find("]: thread ");
      ASSERT_NE(at, std::string::npos) << line;
      std::string body = line.substr(at + 3);
      ASSERT_EQ(body.substr(body.size() - 4), " end") << line;
      EXPECT_TRUE(seen.insert(body).second) << "duplicate " << body;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_FALSE(read_file(day_file(4)).empty());
}

// Standard error (or output) replaced by a file for the test's length, and
// JOURNAL_STREAM set to the given text (or the file's own device:inode).
class JournalStream {
 public:
  JournalStream(int fd, const std::string& path, const char* stream) : fd_(fd) {
    saved_ = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(f, fd);
    close(f);
    struct stat st {};
    fstat(fd, &st);
    std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream ? stream : own.c_str(), 1);
  }
  ~JournalStream() {
    unsetenv("JOURNAL_STREAM");
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST_F(LogTest, JournalGetsEveryLineWithItsSeverity) {
  struct Case {
    const char* name;
    int fd;
    const char* stream;  // nullptr: the stream's own device:inode
    bool mirrored;
  } cases[] = {
      {"stderr is the journal", STDERR_FILENO, nullptr, true},
      {"stdout is the journal", STDOUT_FILENO, nullptr, true},
      {"another stream", STDERR_FILENO, "1:2", false},
      {"garbage", STDERR_FILENO, "journal", false},
      {"empty", STDERR_FILENO, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp_.dir() + "stream.txt";
    {
      JournalStream js(c.fd, out, c.stream);
      EXPECT_EQ(log_reaches_journal(), c.mirrored);
      log_open("norreld", 1, 8);
      log_write(kLogErr, "open failed");
      log_write(kLogWarning, "slow %d", 2);
      log_write(kLogInfo, "done\nforged");
      log_write(kLogDebug | 0x10, "with facility");
      log_close();
    }
    std::string day = read_file(day_file(3));
    EXPECT_NE(day.find("]: open failed\n"), std::string::npos) << day;
    std::string got = read_file(out);
    if (c.mirrored)
      EXPECT_EQ(got, "<3>open failed\n<4>slow 2\n<6>done\\nforged\n<7>with facility\n");
    else
      EXPECT_EQ(got, "");
    std::remove(day_file(3).c_str());
  }
}

TEST_F(LogTest, JournalStillGetsLinesTheDayFileLoses) {
  std::string out = tmp_.dir() + "stream.txt";
  {
    JournalStream js(STDERR_FILENO, out, nullptr);
    log_set_dir("/proc/no-such-dir/");
    log_open("norreld", 1, 8);
    log_write(kLogErr, "ListenIP is no address of this machine");
    log_close();
  }
  EXPECT_EQ(read_file(out), "<3>ListenIP is no address of this machine\n");
}

TEST_F(LogTest, ObserverSeesMessages) {
  testing::LogCapture cap;
  log_write(7, "n=%d", 5);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].priority, 15);
  EXPECT_EQ(cap.lines()[0].text, "n=5");
}

}  // namespace
}  // namespace norrel
