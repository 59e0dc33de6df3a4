#include "core/health_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/core/health_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;

// Runs a shell command; its exit status, and what it printed in *out.
int run(const std::string& cmd, std::string* out) {
  out->clear();
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have(const char* tool) {
  std::string out;
  return run(std::string("command -v ") + tool, &out) == 0;
}

// A snapshot of a Health filled with a bit of everything.
class HealthFormatTest : public ::testing::Test {
 protected:
  HealthFormatTest() {
    log_set_dir(log_dir_.dir().c_str());  // the fixture's alarms log
    log_close();
  }
  ~HealthFormatTest() override {
    log_close();
    log_set_dir("./log/");
  }
  HealthSnapshot filled(int channels) {
    HealthOptions o;
    o.clock = &clock_;
    o.receive_buffer_asked_bytes = 67108864;  // more than the channels were granted
    health_ = std::make_unique<Health>(o);
    testing::fill_health(*health_, clock_, channels, &open_);
    return health_->snapshot(testing::sample_gauges(), clock_.wall_ms());
  }

  testing::TempDir log_dir_;
  FakeClock clock_;
  std::unique_ptr<Health> health_;
  std::vector<ReceptionHandle> open_;
};

TEST(HealthFormatText, JsonStrings) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\u0008\\u000c\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"esc\x1b[0m del\x7f", "\"esc\\u001b[0m del\\u007f\""},
      {"c1 \xc2\x85 \xc2\x9f", "\"c1 \\u0085 \\u009f\""},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
      {"bad \xff \xc3 \xed\xa0\x80 \x80",
       "\"bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\""},
      {"<script>", "\"<script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(HealthFormatText, PrometheusLabelValues) {
  struct {
    std::string in, out;
  } cases[] = {
      {"239.1.2.3:5000", "239.1.2.3:5000"},
      {"a\\b", "a\\\\b"},
      {"say \"x\"", "say \\\"x\\\""},
      {"two\nlines", "two\\nlines"},
      {"esc\x1b\r", "esc\\\\x1b\\\\x0d"},
      {"c1 \xc2\x85", "c1 \\\\x85"},
      {"bad \xff\xfe", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(prometheus_label_value(c.in), c.out) << c.in;
}

TEST_F(HealthFormatTest, ServiceStatusLine) {
  HealthSnapshot s = filled(3);
  EXPECT_EQ(format_service_status(s), "6 receptions open, 8 files today");
  HealthSnapshot empty;
  EXPECT_EQ(format_service_status(empty), "0 receptions open, 0 files today");
  HealthSnapshot one;
  one.receptions_open = one.files_today = 1;
  EXPECT_EQ(format_service_status(one), "1 reception open, 1 file today");
}

TEST_F(HealthFormatTest, PrometheusFamiliesAndSamples) {
  HealthSnapshot s = filled(3);
  std::string text = format_prometheus(s);
  for (const char* line : {
           "norreld_build_info{version=\"0.1 \\\"test\\\" \\\\build\\nline\"} 1\n",
           "# TYPE norreld_channel_datagrams_total counter\n",
           "norreld_channel_datagrams_total{channel=\"239.1.0.1:5000\"} 15010\n",
           "norreld_channel_kernel_dropped_datagrams_total{channel=\"239.1.0.1:5000\"} 1\n",
           "norreld_channel_receive_buffer_bytes{channel=\"239.1.0.2:5001\"} 33554432\n",
           "norreld_receive_buffer_asked_bytes 67108864\n",
           "norreld_min_free_bytes 536870912\n",
           "norreld_pass_packets_lost_total 50\n",
           "norreld_pass_packets_rebuilt_total 5\n",
           "norreld_files_total{outcome=\"kept\"} 3\n",
           "norreld_files_deleted_total{reason=\"unsafe_destination\"} 1\n",
           "norreld_control_messages_total{type=\"command\",result=\"untrusted\"} 1\n",
           "norreld_free_bytes{dir=\"TempDir\",path=\"/srv/norreld/tmp/\"} 104857600\n",
           "norreld_free_bytes{dir=\"HomeDir\",path=\"/srv/norreld/downloads "
           "\\\"main\\\"\\\\\\\\x01"
           "\xEF\xBF\xBD/\"} 42949672960\n",
           "norreld_alarms_active{kind=\"low_space\"} 1\n",
           "norreld_alarms_active{kind=\"file_missed\"} 1\n",
           "norreld_receptions_open 6\n",
           "# TYPE norreld_distinct_files_total counter\n",
           "norreld_distinct_files_total{outcome=\"delivered\"} 6\n",
           "norreld_distinct_files_total{outcome=\"deleted\"} 5\n",
           "# TYPE norreld_files_waiting gauge\n",
           "norreld_files_waiting 1\n",
           "norreld_headers_ignored_total{reason=\"no_slot\"} 0\n",
           "norreld_passes_skipped_total{reason=\"already_delivered\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("dir=\"RootDir\""), std::string::npos);  // no RootDir: no sample
  EXPECT_EQ(text.back(), '\n');
}

// The smallest grant of the listed channels, for a rule that still works when
// the per-channel series are dropped; none before a channel has one.
TEST_F(HealthFormatTest, SmallestReceiveBuffer) {
  HealthOptions o;
  o.clock = &clock_;
  Health h(o);
  const std::string family = "norreld_receive_buffer_min_bytes ";
  EXPECT_EQ(format_prometheus(h.snapshot(testing::sample_gauges())).find(family),
            std::string::npos);
  ChannelHandle unknown = h.channel({testing::ipv4(239, 1, 0, 1), 5000});
  ChannelHandle full = h.channel({testing::ipv4(239, 1, 0, 2), 5000});
  ChannelHandle capped = h.channel({testing::ipv4(239, 1, 0, 3), 5000});
  full.set_receive_buffer(33554432);
  capped.set_receive_buffer(212992);
  std::string text = format_prometheus(h.snapshot(testing::sample_gauges()));
  EXPECT_NE(text.find("\n" + family + "212992\n"), std::string::npos) << text;
}

// What a scrape gets must pass Prometheus' own checker, also with more
// channels than the series bound, odd label values and every outcome.
TEST_F(HealthFormatTest, PromtoolFindsNothingToReport) {
  if (!have("promtool")) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  HealthSnapshot s = filled(Health::kMaxChannelSeries + 44);
  ASSERT_EQ(s.channels.size(), size_t(Health::kMaxChannelSeries) + 1);
  ASSERT_TRUE(s.channels.back().other);
  testing::TempDir dir;
  const std::string path = dir.dir() + "metrics.prom";
  testing::write_file(path, format_prometheus(s));
  std::string out;
  EXPECT_EQ(run("promtool check metrics < " + path, &out), 0) << out;
  EXPECT_EQ(out, "");
  // An empty station too.
  testing::write_file(path, format_prometheus(HealthSnapshot{}));
  EXPECT_EQ(run("promtool check metrics < " + path, &out), 0) << out;
  EXPECT_EQ(out, "");
}

// The JSON parses, and texts from the network come back as they were sent
// (bytes that are no UTF-8 as U+FFFD).
TEST_F(HealthFormatTest, StatusJsonParsesAndKeepsNames) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  HealthSnapshot s = filled(Health::kMaxChannelSeries + 2);
  testing::TempDir dir;
  const std::string path = dir.dir() + "status.json";
  testing::write_file(path, format_status_json(s));
  const std::string script = dir.dir() + "check.py";
  testing::write_file(script, R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([r["name"] for r in d["receptions"]]))
print(len(d["channels"]), d["channels"][-1]["channel"], d["total"]["datagrams"])
print(d["status"], "|", d["version"] == '0.1 "test" \\build\nline')
print(d["files"]["kept"], d["files"]["deleted_by_reason"]["repair_failed"], d["files"]["today"])
print(d["recent"][0]["name"], d["recent"][0]["pass"], d["recent"][0]["outcome"],
      d["recent"][0]["reason"], d["recent"][-1]["name"], len(d["ledger"]))
print(d["control"]["messages"]["command"]["untrusted"], d["packets"]["lost"], d["ledger_total"])
print(d["gauges"]["free"]["RootDir"]["free_bytes"], d["gauges"]["free"]["TempDir"]["free_bytes"])
print(len(d["throughput"]), d["throughput"][-1]["rate_bytes_per_second"])
import collections
print(sorted(collections.Counter(a["kind"] for a in d["alarms"]).items()))
print(d["files"]["distinct"], d["files"]["waiting"], d["waiting"][0]["name"],
      d["waiting"][0]["passes"], d["headers_ignored"], d["passes_skipped"])
)");
  std::string out;
  ASSERT_EQ(run("python3 " + script + " " + path, &out), 0) << out;
  EXPECT_EQ(
      out,
      "[\"plain.txt\", \"quote\\\"and\\\\backslash.bin\", \"<script>alert(1)</script>.htm\", "
      "\"ctl\\u0001\\u001b[31m\\nline\\u007f.dat\", \"bad\\ufffd\\ufffd utf8 "
      "\\u00e9t\\u00e9.txt\", \"c1 \\u0085 next line.txt\"]\n"
      "257 other 50733\n"
      "6 receptions open, 8 files today | True\n"
      "3 1 8\n"
      "other.bin 1 deleted other plain.txt 16\n"
      "1 50 16\n"
      "None 104857600\n"
      "6 3620000.0\n"
      "[('delivered_incomplete', 1), ('file_missed', 1), ('kernel_drops', 52), ('low_space', 1), "
      "('repair_failed', 1)]\n"
      "{'delivered': 6, 'repaired': 1, 'with_errors': 1, 'deleted': 5} 1 carousel.bin 3 "
      "{'no_slot': 0} {'already_delivered': 0}\n");
}

TEST_F(HealthFormatTest, StatusJsonLedgerLimit) {
  HealthSnapshot s = filled(1);
  ASSERT_EQ(s.ledger.size(), 16u);
  std::string all = format_status_json(s), some = format_status_json(s, 2);
  EXPECT_NE(all.find("\"ledger_total\":16,\"ledger\":[{"), std::string::npos);
  EXPECT_NE(some.find("\"ledger_total\":16,\"ledger\":[{"), std::string::npos);
  size_t ledger = some.find("\"ledger\":[");
  std::string part = some.substr(ledger, some.find("],\"throughput\"") - ledger);
  EXPECT_NE(part.find("\"name\":\"other.bin\""), std::string::npos);       // the newest
  EXPECT_NE(part.find("\"name\":\"repairfail.bin\""), std::string::npos);  // and the next
  EXPECT_EQ(part.find("\"name\":\"movefail.bin\""), std::string::npos);
  EXPECT_NE(format_status_json(s, 0).find("\"ledger_total\":16,\"ledger\":[],"), std::string::npos);
}

TEST_F(HealthFormatTest, StatusFilesAreReplacedWhole) {
  HealthSnapshot s = filled(2);
  testing::TempDir dir;
  const std::string prom = dir.dir() + "norreld.prom", json = dir.dir() + "status.json";
  testing::write_file(prom, "old");
  struct stat before;
  ASSERT_EQ(stat(prom.c_str(), &before), 0);
  std::string error;
  ASSERT_TRUE(write_status_files(dir.dir(), s, &error)) << error;
  EXPECT_EQ(read_file(prom), format_prometheus(s));
  EXPECT_EQ(read_file(json), format_status_json(s));
  struct stat after;
  ASSERT_EQ(stat(prom.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, never rewritten in place
  EXPECT_EQ(after.st_mode & 0777, 0644u);  // node_exporter reads it as another user
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"norreld.prom", "status.json"}));

  EXPECT_FALSE(write_status_files(dir.dir() + "missing/", s, &error));
  EXPECT_EQ(error, "cannot create a temporary file for " + dir.dir() +
                       "missing/norreld.prom: No such file or directory");
}

}  // namespace
}  // namespace norrel
