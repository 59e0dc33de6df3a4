// What a receiver counts into the station's Health: its channel's batches,
// the open receptions, and one pass record for every end of a pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/health.h"
#include "reception/receiver.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::Header;
using rxtest::header_packet;

constexpr ChannelKey kChannel{0xE0020304u, 6000};  // 224.2.3.4:6000

class HealthWiring : public rxtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    count_into(health_, kChannel);
  }
  void TearDown() override {
    rx_.reset();  // its records end before the Health they count into
    DispatchFixture::TearDown();
  }
  HealthSnapshot snap() { return health_.snapshot(HealthGauges{}); }
  ChannelStats channel() {
    HealthSnapshot s = snap();
    for (const ChannelStats& c : s.channels)
      if (c.key == kChannel && !c.other) return c;
    ADD_FAILURE() << "no series for the channel";
    return {};
  }
  void feed_batch(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<Datagram> list;
    for (const auto& d : datagrams) list.push_back({d.data(), d.size(), rxtest::kTrusted, true});
    rx_->handle_batch(list.data(), list.size());
  }

  size_t drop_lines() {
    size_t n = 0;
    for (const std::string& t : log_.texts())
      n += t.find("dropped by the kernel (receive buffer full)") != std::string::npos;
    return n;
  }

  Health health_;
};

TEST_F(HealthWiring, BatchCountsDatagramsHeadersAndDroppedPackets) {
  std::string bytes = content(3000);
  std::vector<std::vector<uint8_t>> batch = {
      header_packet(Header{}),
      data_packet(10, 0, 0, bytes.substr(0, 1400)),
      {1, 0, 0},                                        // cut short: malformed
      data_packet(10, 9, 2900, std::string(200, 'x')),  // reaches past fsize
      data_packet(10, 1, 1400, bytes.substr(1400, 1400)),
      data_packet(77, 0, 0, "not ours"),  // no record: not a drop
      header_packet(Header{}),            // repeated header
  };
  uint64_t sent = 0;
  for (const auto& d : batch) sent += d.size();
  feed_batch(batch);

  ChannelStats c = channel();
  EXPECT_EQ(c.datagrams, batch.size());
  EXPECT_EQ(c.bytes, sent);
  EXPECT_EQ(c.header_packets, 2u);
  EXPECT_EQ(c.dropped_packets, 2u);
  EXPECT_EQ(c.early_held, 1u);
  EXPECT_EQ(c.receivers, 1u);

  HealthSnapshot s = snap();
  ASSERT_EQ(s.receptions.size(), 1u);
  EXPECT_EQ(s.receptions[0].name, "news.txt");
  EXPECT_EQ(s.receptions[0].bytes, 2800u);
  EXPECT_EQ(s.receptions[0].size, 3000u);
  EXPECT_EQ(s.receptions[0].channel, kChannel);

  feed(data_packet(10, 2, 2800, bytes.substr(2800)));
  s = snap();
  EXPECT_TRUE(s.receptions.empty());  // ended: no longer listed
  EXPECT_EQ(s.receptions_open, 0u);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].outcome, FileOutcome::kDelivered);
}

TEST_F(HealthWiring, PacketsBeforeTheirHeaderCountAsHeldThenStoredOrDropped) {
  std::string bytes = content(3000);
  feed_batch({data_packet(10, 0, 0, bytes.substr(0, 1400)),
              data_packet(10, 1, 1400, bytes.substr(1400, 1400)),
              data_packet(10, 9, 2900, std::string(200, 'x')),  // past fsize
              data_packet(77, 0, 0, "no header comes")});
  feed(header_packet(Header{}));
  ChannelStats c = channel();
  EXPECT_EQ(c.early_held, 4u);
  EXPECT_EQ(c.early_stored, 2u);
  EXPECT_EQ(c.early_dropped, 1u);  // taken for its header, then dropped as outside the file
  EXPECT_EQ(c.dropped_packets, 1u);
  rxtest::g_mono += 2;
  rx_->sweep(false);  // 77's time is up
  c = channel();
  EXPECT_EQ(c.early_dropped, 2u);
  feed(data_packet(78, 0, 0, "left when the channel ends"));
  rx_.reset();
  c = channel();
  EXPECT_EQ(c.early_held, 5u);
  EXPECT_EQ(c.early_dropped, 3u);
  EXPECT_EQ(snap().total.early_dropped, 3u);
}

TEST_F(HealthWiring, EveryPassEndGivesOnePassRecordWithItsLosses) {
  struct Case {
    const char* what;
    int8_t save_mode;
    const char* fdir;
    std::vector<uint32_t> skip;
    FileOutcome outcome;
    DeleteReason reason;
    uint64_t received;
  } cases[] = {
      {"complete", 2, "/news/", {}, FileOutcome::kDelivered, DeleteReason::kNone, 3},
      {"timed out with a .SEQ", 2, "/news/", {1}, FileOutcome::kWithErrors, DeleteReason::kNone, 2},
      {"timed out, mode 1", 1, "/news/", {0, 2}, FileOutcome::kWithErrors, DeleteReason::kNone, 1},
      {"timed out, mode 0", 0, "/news/", {1}, FileOutcome::kDeleted, DeleteReason::kSaveMode, 2},
      {"unsafe destination",
       2,
       "./..",
       {},
       FileOutcome::kDeleted,
       DeleteReason::kUnsafeDestination,
       3},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Header h;
    h.id = id += 2;
    h.save_mode = c.save_mode;
    h.fdir = c.fdir;
    feed(header_packet(h));
    send_file(h.id, content(3000), 1400, c.skip);
    advance(7);
    tick();  // silent for longer than MCLeaveTimeout
    HealthSnapshot s = snap();
    ASSERT_EQ(s.recent.size(), size_t(&c - cases + 1));
    const PassRecord& r = s.recent[0];
    EXPECT_EQ(r.id, h.id);
    EXPECT_EQ(r.channel, kChannel);
    EXPECT_EQ(r.sender, 0xC6120001u);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.packets_expected, 3u);
    EXPECT_EQ(r.packets_received, c.received);
    EXPECT_EQ(r.packets_lost, 3u - c.received);
    EXPECT_EQ(r.size, 3000u);
  }
  EXPECT_EQ(snap().packets.lost, 1u + 2u + 1u);
}

TEST_F(HealthWiring, KernelDropsCountForTheChannelAndForThePassesOpenMeanwhile) {
  std::string bytes = content(3000);
  rx_->count_kernel_drops(2);  // before the pass: the channel's, not the file's
  feed(header_packet(Header{}));
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));
  rx_->count_kernel_drops(3);
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
  rx_->count_kernel_drops(4);
  feed(data_packet(10, 2, 2800, bytes.substr(2800)));
  EXPECT_EQ(channel().kernel_drops, 9u);
  EXPECT_EQ(drop_lines(), 1u);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL: 7 datagrams dropped by the kernel (receive buffer full) during "
      "its pass (block_clear_file)"));

  // A pass without drops says nothing of them.
  Header other;
  other.id = 20;
  feed(header_packet(other));
  send_file(20, bytes, 1400);
  EXPECT_EQ(drop_lines(), 1u);
}

TEST_F(HealthWiring, RecordsKeptAtStopArePassesKeptForLater) {
  feed(header_packet(Header{}));
  feed(data_packet(10, 0, 0, content(1400)));
  rx_->count_kernel_drops(5);
  rx_->keep_open_records("stop");
  HealthSnapshot s = snap();
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].outcome, FileOutcome::kKept);
  EXPECT_EQ(s.recent[0].packets_lost, 2u);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL: 5 datagrams dropped by the kernel (receive buffer full) during "
      "its pass (receiver_thread)"));
}

}  // namespace
}  // namespace norrel
