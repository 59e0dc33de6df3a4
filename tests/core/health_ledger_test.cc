#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/health.h"
#include "core/ledger.h"
#include "core/log.h"
#include "tests/core/health_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::ipv4;
using testing::kHealthEpochMs;  // a Thursday: ledger_4.csv
using testing::read_file;

constexpr int64_t kDay = 86400000;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

PassRecord record(const std::string& name, int64_t time_ms) {
  PassRecord r;
  r.time_ms = time_ms;
  r.channel = {ipv4(239, 1, 2, 3), 5000};
  r.sender = ipv4(198, 18, 0, 1);
  r.id = 12;
  r.name = name;
  r.destination = "/srv/dl/news/" + name;
  r.size = 1048576;
  r.outcome = FileOutcome::kRepaired;
  r.packets_lost = 5;
  r.packets_rebuilt = 5;
  r.pass = 2;
  return r;
}

void set_mtime(const std::string& path, int64_t ms) {
  struct timespec ts[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Quoted and escaped as the log is; a cell that a spreadsheet would take for
// a formula starts with "'".
TEST(LedgerTest, FieldsAreQuotedAndControlCharactersEscaped) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain.txt", "\"plain.txt\""},
      {"", "\"\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"esc\x1b[31m", "\"esc\\x1b[31m\""},
      {"back\\slash", "\"back\\slash\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"caf\xe9", "\"caf\\xe9\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9\""},
      {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
      {"+HYPERLINK(\"http://x\")", "\"'+HYPERLINK(\"\"http://x\"\")\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(1+1)", "\"'@SUM(1+1)\""},
      {"\t=1", "\"'\\t=1\""},
      {"\r=1", "\"'\\r=1\""},
      {"a=1+2", "\"a=1+2\""},
      {"'quoted", "\"'quoted\""},
      {" =1", "\" =1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(LedgerTest, LineLayout) {
  PassRecord r = record("news,\"1\".txt", kHealthEpochMs);
  EXPECT_EQ(ledger_line(r),
            "2024-03-07T09:05:02Z,239.1.2.3:5000,198.18.0.1,12,\"news,\"\"1\"\".txt\","
            "\"/srv/dl/news/news,\"\"1\"\".txt\",1048576,repaired,,5,5,2\n");
  r.outcome = FileOutcome::kDeleted;
  r.reason = DeleteReason::kUnsafeDestination;
  r.name = "x\ny";
  r.destination = "";
  EXPECT_EQ(ledger_line(r),
            "2024-03-07T09:05:02Z,239.1.2.3:5000,198.18.0.1,12,\"x\\ny\",\"\",1048576,deleted,"
            "unsafe_destination,5,5,2\n");
}

TEST(LedgerTest, OneFilePerUtcWeekdayWithAHeader) {
  testing::TempDir dir;
  Ledger ledger(dir.dir());
  ASSERT_TRUE(ledger.write(record("a", kHealthEpochMs)));
  ASSERT_TRUE(ledger.write(record("b", kHealthEpochMs + 1000)));
  // 23:59:59 Thursday, then 00:00:00 Friday, both UTC.
  const int64_t midnight = kHealthEpochMs / kDay * kDay + kDay;
  ASSERT_TRUE(ledger.write(record("c", midnight - 1000)));
  ASSERT_TRUE(ledger.write(record("d", midnight)));
  EXPECT_EQ(ledger.path_for(kHealthEpochMs), dir.dir() + "ledger_4.csv");
  std::vector<std::string> thu = lines_of(read_file(dir.dir() + "ledger_4.csv"));
  std::vector<std::string> fri = lines_of(read_file(dir.dir() + "ledger_5.csv"));
  ASSERT_EQ(thu.size(), 4u);
  EXPECT_EQ(thu[0], kLedgerHeader);
  EXPECT_NE(thu[1].find(",\"a\","), std::string::npos);
  EXPECT_NE(thu[3].find("T23:59:59Z,"), std::string::npos);
  ASSERT_EQ(fri.size(), 2u);
  EXPECT_EQ(fri[0], kLedgerHeader);
  EXPECT_NE(fri[1].find("2024-03-08T00:00:00Z,"), std::string::npos);
}

// As the day log: a weekday's file last written more than a day before it is
// first written again is from last week and is emptied first.
TEST(LedgerTest, LastWeeksFileIsEmptied) {
  struct {
    const char* name;
    int64_t age_s;
    bool emptied;
  } cases[] = {
      {"a day old", 86400, false},
      {"a day and a second old", 86401, true},
      {"a week old", 7 * 86400, true},
      {"an hour old", 3600, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.dir() + "ledger_4.csv";
    testing::write_file(path, std::string(kLedgerHeader) + "\nold line\n");
    set_mtime(path, kHealthEpochMs - c.age_s * 1000);
    Ledger ledger(dir.dir());
    ASSERT_TRUE(ledger.write(record("new", kHealthEpochMs)));
    std::vector<std::string> l = lines_of(read_file(path));
    ASSERT_EQ(l.size(), c.emptied ? 2u : 3u) << c.name;
    EXPECT_EQ(l[0], kLedgerHeader) << c.name;
    EXPECT_EQ(l[1] == "old line", !c.emptied) << c.name;
  }
}

TEST(LedgerTest, RemovedFileIsCreatedAgain) {
  testing::TempDir dir;
  Ledger ledger(dir.dir());
  ASSERT_TRUE(ledger.write(record("a", kHealthEpochMs)));
  std::filesystem::remove(dir.dir() + "ledger_4.csv");
  ASSERT_TRUE(ledger.write(record("b", kHealthEpochMs + 1)));
  std::vector<std::string> l = lines_of(read_file(dir.dir() + "ledger_4.csv"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].find(",\"b\","), std::string::npos);
}

TEST(LedgerTest, UnwritableDirectoryIsReportedOnce) {
  testing::TempDir logs;
  log_set_dir(logs.dir().c_str());
  log_close();
  testing::LogCapture cap;
  testing::TempDir dir;
  Ledger ledger(dir.dir() + "missing/");
  EXPECT_FALSE(ledger.write(record("a", kHealthEpochMs)));
  EXPECT_FALSE(ledger.write(record("b", kHealthEpochMs)));
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"ledger: cannot write " + dir.dir() +
                                                  "missing/ledger_4.csv (No such file or "
                                                  "directory)"});
  std::filesystem::create_directory(dir.dir() + "missing");
  EXPECT_TRUE(ledger.write(record("c", kHealthEpochMs)));
  EXPECT_FALSE(Ledger("").write(record("d", kHealthEpochMs)));  // no directory: no ledger
  log_close();
  log_set_dir("./log/");
}

// Lines of many threads never run into each other.
TEST(LedgerTest, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  Ledger ledger(dir.dir());
  constexpr int kThreads = 8, kLines = 200;
  auto name = [](int t) { return "t" + std::to_string(t) + std::string(300, 'x'); };
  std::map<std::string, int> want;
  for (int t = 0; t < kThreads; ++t) {
    std::string line = ledger_line(record(name(t), kHealthEpochMs));
    want[line.substr(0, line.size() - 1)] = kLines;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) ledger.write(record(name(t), kHealthEpochMs));
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::string> l = lines_of(read_file(dir.dir() + "ledger_4.csv"));
  ASSERT_EQ(l.size(), size_t(kThreads) * kLines + 1);
  std::map<std::string, int> got;
  for (size_t i = 1; i < l.size(); ++i) ++got[l[i]];
  EXPECT_EQ(got, want);
}

// Health writes one ledger line per finished pass, with its pass number.
TEST(LedgerTest, HealthWritesTheLedger) {
  testing::TempDir dir;
  FakeClock clock;
  HealthOptions o;
  o.clock = &clock;
  o.ledger_dir = dir.dir();
  Health h(o);
  PassRecord r = record("f.bin", 0);
  r.pass = 0;
  r.packets_lost = 0;
  r.packets_expected = 10;
  r.packets_received = 7;
  r.packets_rebuilt = 0;
  r.outcome = FileOutcome::kKept;
  h.pass_finished(r);
  r.continued = true;
  r.packets_received = 10;
  r.outcome = FileOutcome::kDelivered;
  h.pass_finished(r);
  std::vector<std::string> l = lines_of(read_file(dir.dir() + "ledger_4.csv"));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].substr(l[1].find(",1048576,")), ",1048576,kept,,3,0,1");
  EXPECT_EQ(l[2].substr(l[2].find(",1048576,")), ",1048576,delivered,,0,0,2");
}

}  // namespace
}  // namespace norrel
