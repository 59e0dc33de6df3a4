#include "core/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "tests/core/health_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::ipv4;
using testing::LogCapture;

constexpr int64_t kMinute = 60000;

ChannelKey chan(int i) {
  return {ipv4(239, 2, uint32_t(i >> 8), uint32_t(i & 255)), uint16_t(6000)};
}

const ChannelStats* find_channel(const HealthSnapshot& s, const std::string& name) {
  for (const ChannelStats& c : s.channels)
    if (c.channel == name) return &c;
  return nullptr;
}

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    log_set_dir(log_dir_.dir().c_str());  // alarm lines land here, not in ./log/
    log_close();
  }
  ~HealthTest() override {
    log_close();
    log_set_dir("./log/");
  }
  HealthOptions options() {
    HealthOptions o;
    o.clock = &clock_;
    return o;
  }
  HealthSnapshot snap() { return h_.snapshot(HealthGauges{}, clock_.wall_ms()); }
  void tick(const HealthGauges& g = {}) { h_.tick(clock_.wall_ms(), g); }
  // The log lines this test's alarms wrote, as "priority text".
  std::vector<std::string> alarm_lines() {
    std::vector<std::string> out;
    for (const auto& l : log_.lines())
      if (l.text.rfind("alarm", 0) == 0) out.push_back(std::to_string(l.priority) + " " + l.text);
    return out;
  }
  PassRecord pass(const std::string& name, FileOutcome o, DeleteReason why = DeleteReason::kNone,
                  uint32_t id = 2, bool continued = true, bool repair = false) {
    PassRecord r;
    r.repair = repair;
    r.channel = chan(1);
    r.sender = ipv4(198, 18, 0, 1);
    r.id = id;
    r.name = name;
    r.outcome = o;
    r.reason = why;
    r.continued = continued;
    return h_.pass_finished(r);
  }

  testing::TempDir log_dir_;
  FakeClock clock_;
  LogCapture log_;
  Health h_{options()};
};

TEST_F(HealthTest, BatchesCountIntoTheirChannelAndTheTotal) {
  {
    ChannelHandle a = h_.channel(chan(1));
    ChannelHandle a2 = h_.channel(chan(1));  // a second receiver on the same channel
    ChannelHandle b = h_.channel(chan(2));
    a.add({64, 64 * 1448, 1, 2, 3});
    a2.add({1, 100, 0, 0, 0});
    b.add({10, 14480, 0, 0, 0});
    a.set_receive_buffer(212992);
    HealthSnapshot s = snap();
    ASSERT_EQ(s.channels.size(), 2u);
    const ChannelStats* ca = find_channel(s, "239.2.0.1:6000");
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->receivers, 2u);
    EXPECT_EQ(ca->datagrams, 65u);
    EXPECT_EQ(ca->bytes, 64u * 1448 + 100);
    EXPECT_EQ(ca->header_packets, 1u);
    EXPECT_EQ(ca->dropped_packets, 2u);
    EXPECT_EQ(ca->kernel_drops, 3u);
    EXPECT_EQ(ca->receive_buffer_bytes, 212992u);
    EXPECT_EQ(s.total.datagrams, 75u);
    EXPECT_EQ(s.total.bytes, 64u * 1448 + 100 + 14480);
    EXPECT_EQ(s.total.receivers, 3u);
    EXPECT_EQ(s.total.receive_buffer_bytes, 212992u);
  }
  // Released series stay (they are among the most recent) without receivers.
  HealthSnapshot s = snap();
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.channels[0].receivers, 0u);
  EXPECT_EQ(s.total.receive_buffer_bytes, 0u);
  EXPECT_EQ(s.total.datagrams, 75u);
}

// The settings the alert rules compare with, as a reload leaves them.
TEST_F(HealthTest, SnapshotCarriesTheReserveAReloadSets) {
  EXPECT_EQ(snap().min_free_bytes, 512u << 20);
  h_.set_alarm_thresholds(30, 0);
  EXPECT_EQ(snap().min_free_bytes, 0u);
  h_.set_alarm_thresholds(30, 3u << 20);
  EXPECT_EQ(snap().min_free_bytes, 3u << 20);
}

TEST_F(HealthTest, DefaultHandlesCountNothing) {
  ChannelHandle c;
  c.add({1, 2, 3, 4, 5});
  c.set_receive_buffer(1);
  ReceptionHandle r;
  r.set_bytes(5);
  EXPECT_FALSE(c);
  EXPECT_FALSE(r);
  EXPECT_TRUE(snap().channels.empty());
}

// The series are bounded: the least recently used idle one folds into
// "other", whose counts carry on; a series held by a receiver is never taken.
TEST_F(HealthTest, ChannelSeriesAreBoundedAndFoldIntoOther) {
  constexpr int kMax = Health::kMaxChannelSeries;
  for (int i = 0; i < kMax; ++i) h_.channel(chan(i)).add({1, 10, 0, 0, 0});
  HealthSnapshot s = snap();
  EXPECT_EQ(s.channels.size(), size_t(kMax));
  EXPECT_EQ(find_channel(s, "other"), nullptr);

  h_.channel(chan(0)).add({1, 10, 0, 0, 0});  // chan(0) is recent again; chan(1) is the oldest
  h_.channel(chan(kMax)).add({5, 50, 0, 0, 1});
  s = snap();
  ASSERT_EQ(s.channels.size(), size_t(kMax) + 1);
  EXPECT_EQ(find_channel(s, channel_text(chan(1))), nullptr);
  ASSERT_NE(find_channel(s, channel_text(chan(0))), nullptr);
  EXPECT_EQ(find_channel(s, channel_text(chan(0)))->datagrams, 2u);
  const ChannelStats* other = find_channel(s, "other");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(s.channels.back().other);
  EXPECT_EQ(other->datagrams, 1u);
  EXPECT_EQ(find_channel(s, channel_text(chan(kMax)))->datagrams, 5u);
  EXPECT_EQ(s.total.datagrams, uint64_t(kMax) + 1 + 5);
  EXPECT_EQ(s.total.bytes, uint64_t(kMax) * 10 + 10 + 50);

  // Every series held: a new channel counts into "other" and takes nothing.
  std::vector<ChannelHandle> held;
  for (int i = 1000; i < 1000 + kMax; ++i) held.push_back(h_.channel(chan(i)));
  for (ChannelHandle& c : held) EXPECT_FALSE(c.folded());
  ChannelHandle extra = h_.channel(chan(5000));
  EXPECT_TRUE(extra.folded());
  extra.add({7, 70, 0, 0, 0});
  for (ChannelHandle& c : held) c.add({1, 1, 0, 0, 0});
  s = snap();
  EXPECT_EQ(find_channel(s, channel_text(chan(5000))), nullptr);
  EXPECT_EQ(find_channel(s, "other")->receivers, 1u);
  for (int i = 1000; i < 1000 + kMax; ++i) {
    const ChannelStats* c = find_channel(s, channel_text(chan(i)));
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->datagrams, 1u) << i;
  }
  EXPECT_EQ(s.total.datagrams, uint64_t(kMax) + 1 + 5 + 7 + kMax);
  // Once one is released, the next new channel takes its series.
  held.pop_back();
  ChannelHandle next = h_.channel(chan(6000));
  EXPECT_FALSE(next.folded());
}

TEST_F(HealthTest, ManyRandomChannelsKeepTheSeriesBoundAndTheTotals) {
  std::mt19937 rng(7);
  uint64_t datagrams = 0, bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    ChannelHandle c = h_.channel({uint32_t(rng()), uint16_t(rng())});
    uint32_t n = rng() % 64 + 1;
    c.add({n, uint64_t(n) * 1448, 0, 0, 0});
    datagrams += n;
    bytes += uint64_t(n) * 1448;
  }
  HealthSnapshot s = snap();
  EXPECT_EQ(s.channels.size(), size_t(Health::kMaxChannelSeries) + 1);
  EXPECT_EQ(s.total.datagrams, datagrams);
  EXPECT_EQ(s.total.bytes, bytes);
}

// Receiver threads count, acquire and release while snapshots are taken:
// nothing is lost and totals never go back (run under tsan too).
TEST_F(HealthTest, CountersHoldUnderThreadsAndSnapshots) {
  constexpr int kThreads = 8, kRounds = 200, kBatches = 50;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // A few threads share a channel; the others churn through many.
        ChannelHandle c = h_.channel(chan(t < 2 ? 1 : t * 1000 + round));
        ReceptionHandle r = h_.open_reception({"f", 0, chan(1), uint32_t(t), 100});
        for (int b = 0; b < kBatches; ++b) {
          c.add({64, 64 * 1000, 1, 0, 0});
          r.set_bytes(uint64_t(b) * 1000);
        }
      }
    });
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      HealthSnapshot s = h_.snapshot(HealthGauges{}, clock_.wall_ms(), false);
      EXPECT_GE(s.total.datagrams, last);
      last = s.total.datagrams;
      EXPECT_LE(s.channels.size(), size_t(Health::kMaxChannelSeries) + 1);
      h_.tick(clock_.wall_ms(), HealthGauges{});
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  HealthSnapshot s = snap();
  const uint64_t batches = uint64_t(kThreads) * kRounds * kBatches;
  EXPECT_EQ(s.total.datagrams, batches * 64);
  EXPECT_EQ(s.total.bytes, batches * 64 * 1000);
  EXPECT_EQ(s.total.header_packets, batches);
  EXPECT_EQ(s.total.receivers, 0u);
  EXPECT_EQ(s.receptions_open, 0u);
}

TEST_F(HealthTest, OpenReceptionsShowBytesAndRate) {
  ReceptionHandle a = h_.open_reception({"a.bin", ipv4(198, 18, 0, 9), chan(1), 4, 1000000});
  clock_.advance_ms(10);
  ReceptionHandle b = h_.open_reception({"b.bin", 0, chan(2), 6, 10});
  a.set_bytes(250000);
  clock_.advance_ms(990);
  HealthSnapshot s = snap();
  ASSERT_EQ(s.receptions.size(), 2u);
  EXPECT_EQ(s.receptions_open, 2u);
  EXPECT_EQ(s.receptions[0].name, "a.bin");  // oldest first
  EXPECT_EQ(s.receptions[0].bytes, 250000u);
  EXPECT_EQ(s.receptions[0].size, 1000000u);
  EXPECT_EQ(s.receptions[0].sender, ipv4(198, 18, 0, 9));
  EXPECT_DOUBLE_EQ(s.receptions[0].rate_bytes_per_second, 250000.0);
  // Between snapshots: 2 s later, 500000 more.
  a.set_bytes(750000);
  clock_.advance_ms(2000);
  s = snap();
  EXPECT_DOUBLE_EQ(s.receptions[0].rate_bytes_per_second, 250000.0);
  // A snapshot right after keeps the rate rather than dividing by nothing.
  clock_.advance_ms(5);
  s = snap();
  EXPECT_DOUBLE_EQ(s.receptions[0].rate_bytes_per_second, 250000.0);
  a.release();
  s = snap();
  ASSERT_EQ(s.receptions.size(), 1u);
  EXPECT_EQ(s.receptions[0].name, "b.bin");
  ReceptionHandle moved = std::move(b);
  EXPECT_EQ(snap().receptions.size(), 1u);
  moved.release();
  EXPECT_EQ(snap().receptions_open, 0u);
}

TEST_F(HealthTest, OpenReceptionsBeyondTheListingBoundAreCountedNotListed) {
  std::vector<ReceptionHandle> open;
  for (size_t i = 0; i < Health::kMaxReceptions + 3; ++i)
    open.push_back(h_.open_reception({"x", 0, chan(1), uint32_t(i), 1}));
  HealthSnapshot s = h_.snapshot(HealthGauges{}, clock_.wall_ms(), false);
  EXPECT_EQ(s.receptions.size(), Health::kMaxReceptions);
  EXPECT_EQ(s.receptions_open, Health::kMaxReceptions + 3);
  open.clear();
  s = snap();
  EXPECT_EQ(s.receptions_open, 0u);
  EXPECT_TRUE(s.receptions.empty());
}

TEST_F(HealthTest, PassesCountByOutcomeAndReason) {
  struct {
    FileOutcome outcome;
    DeleteReason reason;
    uint64_t expected, received, rebuilt;
  } cases[] = {
      {FileOutcome::kDelivered, DeleteReason::kNone, 10, 10, 0},
      {FileOutcome::kRepaired, DeleteReason::kNone, 100, 95, 5},
      {FileOutcome::kKept, DeleteReason::kNone, 100, 50, 0},
      {FileOutcome::kWithErrors, DeleteReason::kNone, 100, 90, 0},
      {FileOutcome::kDeleted, DeleteReason::kSaveMode, 10, 9, 0},
      {FileOutcome::kDeleted, DeleteReason::kUnsafeDestination, 10, 10, 0},
      {FileOutcome::kDeleted, DeleteReason::kMoveFailed, 10, 10, 0},
      {FileOutcome::kDeleted, DeleteReason::kRepairFailed, 10, 2, 0},
      {FileOutcome::kDeleted, DeleteReason::kOther, 10, 12, 0},  // more than expected: none lost
      {FileOutcome::kDeleted, DeleteReason::kNone, 0, 0, 0},     // a deletion without reason
  };
  uint32_t id = 0;
  for (const auto& c : cases) {
    PassRecord r;
    r.id = id++;
    r.name = "f" + std::to_string(r.id);
    r.outcome = c.outcome;
    r.reason = c.reason;
    r.packets_expected = c.expected;
    r.packets_received = c.received;
    r.packets_rebuilt = c.rebuilt;
    PassRecord out = h_.pass_finished(r);
    EXPECT_EQ(out.packets_lost, c.expected > c.received ? c.expected - c.received : 0) << r.id;
    EXPECT_EQ(out.time_ms, clock_.wall_ms());
  }
  HealthSnapshot s = snap();
  EXPECT_EQ(s.files[int(FileOutcome::kDelivered)], 1u);
  EXPECT_EQ(s.files[int(FileOutcome::kRepaired)], 1u);
  EXPECT_EQ(s.files[int(FileOutcome::kKept)], 1u);
  EXPECT_EQ(s.files[int(FileOutcome::kWithErrors)], 1u);
  EXPECT_EQ(s.files[int(FileOutcome::kDeleted)], 6u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kSaveMode)], 1u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kUnsafeDestination)], 1u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kMoveFailed)], 1u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kRepairFailed)], 1u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kOther)], 2u);
  EXPECT_EQ(s.deleted[int(DeleteReason::kNone)], 0u);
  EXPECT_EQ(s.packets.expected, 360u);
  EXPECT_EQ(s.packets.received, 288u);
  EXPECT_EQ(s.packets.lost, 0u + 5 + 50 + 10 + 1 + 8);
  EXPECT_EQ(s.packets.rebuilt, 5u);
  EXPECT_EQ(s.files_today, 3u);
  ASSERT_EQ(s.recent.size(), std::size(cases));
  EXPECT_EQ(s.recent.front().name, "f9");  // newest first
}

TEST_F(HealthTest, PassNumbersCountPerTransmission) {
  struct {
    const char* name;
    uint32_t id;
    bool continued;
    uint32_t want;
  } steps[] = {
      {"a", 2, false, 1}, {"a", 2, true, 2},
      {"a", 2, true, 3},  {"b", 4, true, 1},  // unknown transmission: its first pass here
      {"a", 2, false, 1},                     // the server starts it anew
      {"c", 2, true, 1},                      // another file under the same id
      {"c", 2, true, 2},  {"b", 4, true, 2},
  };
  for (const auto& st : steps)
    EXPECT_EQ(pass(st.name, FileOutcome::kKept, DeleteReason::kNone, st.id, st.continued).pass,
              st.want)
        << st.name;
  // Same id on another channel is another transmission.
  PassRecord r;
  r.channel = chan(9);
  r.id = 2;
  r.name = "c";
  r.continued = true;
  EXPECT_EQ(h_.pass_finished(r).pass, 1u);
}

TEST_F(HealthTest, RecentAndLedgerViewsAreBounded) {
  for (size_t i = 0; i < Health::kRecentOutcomes + 5; ++i) {
    pass("r" + std::to_string(i), FileOutcome::kDelivered, DeleteReason::kNone, uint32_t(i));
    clock_.advance_ms(1000);
  }
  HealthSnapshot s = snap();
  EXPECT_EQ(s.recent.size(), Health::kRecentOutcomes);
  EXPECT_EQ(s.recent.front().name, "r104");
  EXPECT_EQ(s.recent.back().name, "r5");
  EXPECT_EQ(s.ledger.size(), Health::kRecentOutcomes + 5);
  EXPECT_EQ(s.ledger.front().name, "r104");
  EXPECT_TRUE(h_.snapshot(HealthGauges{}, clock_.wall_ms(), false).ledger.empty());

  // A day later the view holds only the last 24 hours.
  clock_.advance_ms(Health::kLedgerViewMs - 50 * 1000);
  s = snap();
  EXPECT_EQ(s.ledger.size(), 49u);  // r56 ended 24 hours less 49 s ago
  EXPECT_EQ(s.ledger.back().name, "r56");
  EXPECT_EQ(s.recent.size(), Health::kRecentOutcomes);  // the last 100 stay, however old

  for (size_t i = 0; i < Health::kLedgerViewMax + 10; ++i)
    pass("l", FileOutcome::kDelivered, DeleteReason::kNone, 1);
  EXPECT_EQ(snap().ledger.size(), Health::kLedgerViewMax);
}

TEST_F(HealthTest, FilesTodayStartsAgainAtMidnightUtc) {
  clock_.set_wall_ms(testing::kHealthEpochMs / 86400000 * 86400000 + 86400000 - 2000);  // 23:59:58
  pass("a", FileOutcome::kDelivered);
  pass("b", FileOutcome::kKept);  // not delivered: not counted
  pass("c", FileOutcome::kWithErrors);
  EXPECT_EQ(snap().files_today, 2u);
  clock_.advance_ms(2000);
  EXPECT_EQ(snap().files_today, 0u);
  pass("d", FileOutcome::kRepaired);
  EXPECT_EQ(snap().files_today, 1u);
}

TEST_F(HealthTest, ControlMessagesCountByTypeAndResult) {
  EXPECT_EQ(snap().last_control_ms, 0);
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  h_.control_message(ControlType::kCommand, ControlResult::kUntrusted);
  clock_.advance_ms(500);
  h_.control_message(ControlType::kOther, ControlResult::kMalformed);
  HealthSnapshot s = snap();
  EXPECT_EQ(s.control[int(ControlType::kStart)][int(ControlResult::kAccepted)], 2u);
  EXPECT_EQ(s.control[int(ControlType::kCommand)][int(ControlResult::kUntrusted)], 1u);
  EXPECT_EQ(s.control[int(ControlType::kOther)][int(ControlResult::kMalformed)], 1u);
  EXPECT_EQ(s.control[int(ControlType::kInfo)][int(ControlResult::kAccepted)], 0u);
  EXPECT_EQ(s.last_control_ms, clock_.wall_ms());
}

TEST_F(HealthTest, ThroughputIsSampledEveryTenSecondsForTenMinutes) {
  ChannelHandle c = h_.channel(chan(1));
  for (int i = 0; i < 130; ++i) {
    c.add({1, 1000, 0, 0, 0});
    tick();
    clock_.advance_ms(5000);  // ticks twice as often as samples
  }
  HealthSnapshot s = snap();
  ASSERT_EQ(s.throughput.size(), Health::kThroughputSamples);
  for (size_t i = 1; i < s.throughput.size(); ++i) {
    EXPECT_EQ(s.throughput[i].time_ms - s.throughput[i - 1].time_ms, 10000);
    EXPECT_EQ(s.throughput[i].bytes - s.throughput[i - 1].bytes, 2000u);
  }
  EXPECT_EQ(s.throughput.back().bytes, 129000u);
}

// --- alarms ---

TEST_F(HealthTest, SilentControlChannelRaisesAnAlarmUntilHeard) {
  clock_.advance_ms(29 * kMinute);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  clock_.advance_ms(kMinute);
  tick();
  HealthSnapshot s = snap();
  ASSERT_EQ(s.alarms.size(), 1u);
  EXPECT_EQ(s.alarms[0].kind, "control_silent");
  EXPECT_EQ(s.alarms[0].since_ms, clock_.wall_ms());
  clock_.advance_ms(15 * kMinute);
  tick();  // still on, and logged once
  EXPECT_EQ(snap().alarms[0].text, "control channel silent for 45 minutes");
  h_.control_message(ControlType::kInfo, ControlResult::kOtherIdentity);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(alarm_lines(),
            (std::vector<std::string>{"12 alarm: control channel silent for 30 minutes",
                                      "14 alarm ended: control channel heard again"}));
}

TEST(HealthAlarmTest, SilenceAlarmOffAtZeroMinutes) {
  FakeClock clock;
  HealthOptions o;
  o.clock = &clock;
  o.alarm_silence_minutes = 0;
  Health h(o);
  clock.advance_ms(1000 * kMinute);
  h.tick(clock.wall_ms(), {});
  EXPECT_TRUE(h.snapshot({}, clock.wall_ms()).alarms.empty());
}

TEST_F(HealthTest, KernelDropsRaiseAnAlarmForAMinute) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  ChannelHandle c = h_.channel(chan(1));
  c.add({10, 100, 0, 0, 0});
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  c.add({10, 100, 0, 0, 4});
  tick();
  ASSERT_EQ(snap().alarms.size(), 1u);
  EXPECT_EQ(snap().alarms[0].subject, "239.2.0.1:6000");
  clock_.advance_ms(50000);
  tick();
  clock_.advance_ms(9000);
  c.add({1, 1, 0, 0, 1});  // more drops: the minute starts again
  tick();
  clock_.advance_ms(59000);
  tick();
  EXPECT_EQ(snap().alarms.size(), 1u);
  clock_.advance_ms(1000);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  // Drops that an evicted series carries into "other" are not new drops.
  c.release();
  for (int i = 100; i < 100 + Health::kMaxChannelSeries; ++i) h_.channel(chan(i));
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(find_channel(snap(), "other")->kernel_drops, 5u);
  EXPECT_EQ(alarm_lines(),
            (std::vector<std::string>{
                "12 alarm: datagrams dropped by the kernel on channel 239.2.0.1:6000 in the last "
                "minute (receive buffer full)",
                "14 alarm ended: no datagrams dropped by the kernel on channel 239.2.0.1:6000 for "
                "a minute"}));
}

TEST_F(HealthTest, LowSpaceRaisesAnAlarmPerDirectory) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  struct {
    const char* name;
    int64_t temp_free, home_free, root_free;
    std::vector<std::string> subjects;
  } steps[] = {
      {"enough", 600ll << 20, 600ll << 20, 600ll << 20, {}},
      {"exactly the reserve", 512ll << 20, 512ll << 20, -1, {}},
      {"temp low", 511ll << 20, 600ll << 20, -1, {"TempDir"}},
      {"unknown free space", -1, -1, -1, {}},
      {"home and root low", 600ll << 20, 1ll << 20, 0, {"HomeDir", "RootDir"}},
  };
  for (const auto& st : steps) {
    HealthGauges g;
    g.temp_dir = {"/t/", st.temp_free};
    g.home_dir = {"/h/", st.home_free};
    g.root_dir = {"/r/", st.root_free};
    tick(g);
    std::vector<std::string> got;
    for (const AlarmView& a : snap().alarms) {
      EXPECT_EQ(a.kind, "low_space");
      got.push_back(a.subject);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, st.subjects) << st.name;
  }
  // No RootDir set: its space is never an alarm.
  HealthGauges g;
  g.root_dir = {"", 0};
  tick(g);
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(
      alarm_lines(),
      (std::vector<std::string>{
          "12 alarm: free space on TempDir /t/ is 511 MB, below the MinFreeMB reserve of "
          "512 MB",
          "14 alarm ended: free space on TempDir /t/ is back above the MinFreeMB reserve of "
          "512 MB",
          "12 alarm: free space on HomeDir /h/ is 1 MB, below the MinFreeMB reserve of 512 "
          "MB",
          "12 alarm: free space on RootDir /r/ is 0 MB, below the MinFreeMB reserve of 512 MB",
          "14 alarm ended: free space on HomeDir /h/ is back above the MinFreeMB reserve of "
          "512 MB",
          "14 alarm ended: free space on RootDir /r/ is back above the MinFreeMB reserve of "
          "512 MB"}));
}

TEST(HealthAlarmTest, SpaceAlarmOffWithoutReserve) {
  FakeClock clock;
  HealthOptions o;
  o.clock = &clock;
  o.min_free_bytes = 0;
  Health h(o);
  HealthGauges g;
  g.temp_dir = {"/t/", 0};
  h.tick(clock.wall_ms(), g);
  EXPECT_TRUE(h.snapshot(g, clock.wall_ms()).alarms.empty());
}

TEST_F(HealthTest, FailedRepairRaisesAnAlarmForFifteenMinutes) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  pass("a.bin", FileOutcome::kDeleted, DeleteReason::kMoveFailed);  // no repair failure
  pass("b.bin", FileOutcome::kKept);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  pass("c.bin", FileOutcome::kDeleted, DeleteReason::kRepairFailed);
  tick();
  ASSERT_EQ(snap().alarms.size(), 1u);
  EXPECT_EQ(snap().alarms[0].text, "repair failed for c.bin");
  clock_.advance_ms(10 * kMinute);
  // Delivered with errors after a repair: the repair failed too.
  pass("d.bin", FileOutcome::kWithErrors, DeleteReason::kNone, 2, true, true);
  tick();
  EXPECT_EQ(snap().alarms[0].text, "repair failed for d.bin");
  clock_.advance_ms(15 * kMinute - 1);
  tick();
  EXPECT_EQ(snap().alarms.size(), 1u);
  clock_.advance_ms(1);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(alarm_lines(),
            (std::vector<std::string>{"12 alarm: repair failed for c.bin",
                                      "14 alarm ended: no repair failed for 15 minutes"}));
}

// A file delivered short without a repair (save mode 1 or 2 timed out) is
// told as what it is, never as a failed repair.
TEST_F(HealthTest, IncompleteDeliveryIsNotARepairFailure) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  pass("short.bin", FileOutcome::kWithErrors);
  tick();
  ASSERT_EQ(snap().alarms.size(), 1u);
  EXPECT_EQ(snap().alarms[0].kind, "delivered_incomplete");
  EXPECT_EQ(snap().alarms[0].text, "file short.bin delivered incomplete");
  clock_.advance_ms(15 * kMinute);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(alarm_lines(), (std::vector<std::string>{
                               "12 alarm: file short.bin delivered incomplete",
                               "14 alarm ended: no file delivered incomplete for 15 minutes"}));
}

TEST_F(HealthTest, FileMissedOnThreePassesRaisesAnAlarmUntilDelivered) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  struct {
    const char* name;
    FileOutcome outcome;
    size_t alarms;
  } steps[] = {
      {"news.txt", FileOutcome::kKept, 0},  {"news.txt", FileOutcome::kKept, 0},
      {"other.txt", FileOutcome::kKept, 0}, {"news.txt", FileOutcome::kKept, 1},
      {"news.txt", FileOutcome::kKept, 1},  {"news.txt", FileOutcome::kRepaired, 0},
      {"news.txt", FileOutcome::kKept, 0},  // counted from the delivery on
  };
  for (const auto& st : steps) {
    pass(st.name, st.outcome);
    tick();
    EXPECT_EQ(snap().alarms.size(), st.alarms) << st.name;
  }
  EXPECT_EQ(alarm_lines(), (std::vector<std::string>{
                               "12 alarm: file news.txt missed on 3 passes",
                               "14 alarm ended: file news.txt delivered after 4 missed passes"}));
}

// Files, not passes: each file (id, segment, name, destination, size) counts
// once, for the outcome of its first final pass within a day.
TEST_F(HealthTest, DistinctFilesCountTheFirstFinalPass) {
  struct {
    const char* name;
    uint32_t id;
    uint64_t size;
    FileOutcome outcome;
    DeleteReason why;
  } steps[] = {
      {"a", 2, 100, FileOutcome::kKept, DeleteReason::kNone},       // not final
      {"a", 2, 100, FileOutcome::kRepaired, DeleteReason::kNone},   // a: repaired
      {"a", 2, 100, FileOutcome::kDelivered, DeleteReason::kNone},  // again: no count
      {"a", 2, 100, FileOutcome::kDeleted, DeleteReason::kAlreadyDelivered},
      {"a", 2, 101, FileOutcome::kDelivered, DeleteReason::kNone},   // another size
      {"a", 4, 100, FileOutcome::kDelivered, DeleteReason::kNone},   // another id
      {"b", 2, 100, FileOutcome::kWithErrors, DeleteReason::kNone},  // b: with errors
      {"b", 2, 100, FileOutcome::kDelivered, DeleteReason::kNone},   // first final stands
      {"c", 6, 100, FileOutcome::kDeleted, DeleteReason::kRepairFailed},
      {"d", 8, 100, FileOutcome::kDeleted, DeleteReason::kAlreadyDelivered},  // not its own
  };
  for (const auto& st : steps) {
    PassRecord r;
    r.id = st.id;
    r.name = st.name;
    r.destination = std::string("/srv/") + st.name;
    r.size = st.size;
    r.outcome = st.outcome;
    r.reason = st.why;
    h_.pass_finished(r);
  }
  HealthSnapshot s = snap();
  EXPECT_EQ(s.distinct[int(FileOutcome::kDelivered)], 2u);
  EXPECT_EQ(s.distinct[int(FileOutcome::kRepaired)], 1u);
  EXPECT_EQ(s.distinct[int(FileOutcome::kWithErrors)], 1u);
  EXPECT_EQ(s.distinct[int(FileOutcome::kDeleted)], 1u);
  EXPECT_EQ(s.distinct[int(FileOutcome::kKept)], 0u);
  EXPECT_EQ(s.files[int(FileOutcome::kDelivered)], 4u);  // the passes, as before
  // A day later the same file counts again.
  clock_.advance_ms(Health::kFileMemoryMs);
  PassRecord r;
  r.id = 2;
  r.name = "a";
  r.destination = "/srv/a";
  r.size = 100;
  h_.pass_finished(r);
  EXPECT_EQ(snap().distinct[int(FileOutcome::kDelivered)], 3u);
}

// Kept files wait in TempDir until a final pass, or until they are older
// than TempDir keeps them.
TEST(HealthWaitingTest, KeptFilesAreListedUntilAFinalPass) {
  FakeClock clock;
  HealthOptions o;
  o.clock = &clock;
  o.waiting_max_ms = 7 * 86400000LL;
  Health h(o);
  auto pass = [&](const char* name, FileOutcome outcome, uint64_t lost = 0) {
    PassRecord r;
    r.id = name[0] == 'a' ? 2 : 4;
    r.name = name;
    r.destination = std::string("/srv/") + name;
    r.size = 1000;
    r.outcome = outcome;
    r.packets_expected = 10;
    r.packets_received = 10 - lost;
    h.pass_finished(r);
    clock.advance_ms(1000);
  };
  const int64_t t0 = clock.wall_ms();
  pass("a", FileOutcome::kKept, 4);
  pass("b", FileOutcome::kKept, 1);
  pass("a", FileOutcome::kKept, 2);
  std::vector<WaitingView> w = h.snapshot(HealthGauges{}, clock.wall_ms()).waiting;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].name, "a");  // oldest first
  EXPECT_EQ(w[0].destination, "/srv/a");
  EXPECT_EQ(w[0].since_ms, t0);
  EXPECT_EQ(w[0].last_ms, t0 + 2000);
  EXPECT_EQ(w[0].passes, 2u);
  EXPECT_EQ(w[0].packets_lost, 2u);
  EXPECT_EQ(w[1].name, "b");
  pass("a", FileOutcome::kRepaired);
  w = h.snapshot(HealthGauges{}, clock.wall_ms()).waiting;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].name, "b");
  clock.advance_ms(o.waiting_max_ms);
  EXPECT_TRUE(h.snapshot(HealthGauges{}, clock.wall_ms()).waiting.empty());
}

// Many missed files cannot grow memory: the oldest are no longer followed.
TEST_F(HealthTest, MissedFilesAreBounded) {
  h_.control_message(ControlType::kStart, ControlResult::kAccepted);
  for (int k = 0; k < 3; ++k) pass("first.txt", FileOutcome::kKept);
  tick();
  ASSERT_EQ(snap().alarms.size(), 1u);
  for (size_t i = 0; i < Health::kMissMapMax; ++i)
    pass("f" + std::to_string(i), FileOutcome::kKept);
  tick();
  EXPECT_TRUE(snap().alarms.empty());
  EXPECT_EQ(alarm_lines().back(),
            "14 alarm ended: file first.txt no longer followed (too many missed files)");
}

TEST(HealthOptionsTest, FromSettings) {
  ServiceConfig c{};
  c.AlarmSilenceMinutes = 12;
  c.MinFreeMB = 3;
  c.RcvBufSize = 4096;
  std::snprintf(c.LogDir, sizeof c.LogDir, "/var/log/norreld/");
  HealthOptions o = health_options_from(c);
  EXPECT_EQ(o.alarm_silence_minutes, 12);
  EXPECT_EQ(o.min_free_bytes, 3u << 20);
  EXPECT_EQ(o.receive_buffer_asked_bytes, 4096u);
  EXPECT_EQ(o.ledger_dir, "/var/log/norreld/");
  c.MinFreeMB = 0;
  EXPECT_EQ(health_options_from(c).min_free_bytes, 0u);
  c.TempMaxAgeDays = 2;
  EXPECT_EQ(health_options_from(c).waiting_max_ms, 2 * 86400000LL);
}

TEST(HealthTextTest, Names) {
  EXPECT_EQ(channel_text({ipv4(239, 0, 4, 17), 9000}), "239.0.4.17:9000");
  EXPECT_EQ(ipv4_host_text(0xffffffffu), "255.255.255.255");
  std::set<std::string> words;
  for (int i = 0; i < kFileOutcomeCount; ++i) words.insert(outcome_name(FileOutcome(i)));
  EXPECT_EQ(words.size(), size_t(kFileOutcomeCount));
  words.clear();
  for (int i = 0; i < kControlResultCount; ++i) words.insert(control_result_name(ControlResult(i)));
  EXPECT_EQ(words.size(), size_t(kControlResultCount));
}

}  // namespace
}  // namespace norrel
