// The eight slots of a channel on a carousel: a record the channel has passed
// over gives its slot to a header that finds none, and its own header begins
// a new pass; later passes of files delivered whole are skipped, and a repeat
// cut short never replaces the whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/health.h"
#include "reception/delivered_files.h"
#include "reception/receiver.h"
#include "tests/reception/rx_test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::Header;
using rxtest::header_packet;
using testing::read_file;
using testing::write_file;

constexpr ChannelKey kChannel{0xE0020304u, 6000};
constexpr uint32_t kPsz = 100;

class Slots : public rxtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    count_into(health_, kChannel);
  }
  void TearDown() override {
    rx_.reset();  // its records end before the Health they count into
    DispatchFixture::TearDown();
  }
  // A file of `packets` packets of kPsz bytes, save_mode 1 unless said.
  Header file(uint32_t id, uint32_t packets, int8_t mode = 1, uint8_t flags = 0) {
    Header h;
    h.id = id;
    h.fname = "f" + std::to_string(id);
    h.fsize = packets * kPsz;
    h.packet_size = kPsz;
    h.save_mode = mode;
    h.rcv_flags = flags;
    return h;
  }
  void packet(uint32_t id, uint32_t number) {
    feed(data_packet(id, number, number * kPsz, content(kPsz, number * kPsz)));
  }
  ChannelStats channel() {
    for (const ChannelStats& c : health_.snapshot(HealthGauges{}).channels)
      if (c.key == kChannel && !c.other) return c;
    ADD_FAILURE() << "no series for the channel";
    return {};
  }
  bool receiving(uint32_t id) { return find_block(rx_->table(), id) != nullptr; }

  Health health_;
};

// A server that sends one file after the other: each record, once the next
// ones have had their packets, has had its transmission.
TEST_F(Slots, SequentialFilesFreeTheSlotsOfThoseBefore) {
  for (uint32_t id = 0; id < 8; ++id) {
    feed(header_packet(file(id, 20)));
    for (uint32_t n = 0; n < 19; ++n) packet(id, n);  // the last packet lost
  }
  ASSERT_EQ(rx_->in_use(), 8u);
  feed(header_packet(file(8, 20)));
  EXPECT_TRUE(receiving(8));
  EXPECT_FALSE(receiving(0));  // the quietest went, and only it
  EXPECT_EQ(rx_->in_use(), 8u);
  EXPECT_TRUE(log_.contains(
      "file norrel_0_1.NORREL: none of the last 133 packets, slot given to transmission 8 "
      "(receiver_thread)"));
  // Ended as the sweep ends it: save_mode 1 delivers it as it is.
  EXPECT_EQ(read_file(root("news/f0")), content(size_t{19} * kPsz));
  EXPECT_EQ(channel().headers_no_slot, 0u);
}

// A server outside TrustedSenders has seven of the eight slots: the one kept
// for trusted senders stays free, and its own records passed over give theirs.
TEST_F(Slots, UntrustedCarouselFreesItsOwnSlots) {
  auto send = [&](uint32_t id, uint32_t packets) {
    feed(header_packet(file(id, 20)), rxtest::kStranger);
    for (uint32_t n = 0; n < packets; ++n)
      feed(data_packet(id, n, n * kPsz, content(kPsz, n * kPsz)), rxtest::kStranger);
  };
  for (uint32_t id = 0; id < 7; ++id) send(id, 19);
  ASSERT_EQ(rx_->in_use(), 7u);
  send(7, 19);
  EXPECT_TRUE(receiving(7));
  EXPECT_FALSE(receiving(0));
  EXPECT_EQ(rx_->in_use(), 7u);
  feed(header_packet(file(9, 20)));  // a trusted sender's takes the slot kept
  EXPECT_TRUE(receiving(9));

  // Seven that still receive (no packet yet): the eighth is ignored, though
  // a slot is free.
  rx_->sweep(true);
  for (uint32_t id = 10; id < 18; ++id) send(id, 0);
  EXPECT_EQ(rx_->in_use(), 7u);
  EXPECT_FALSE(receiving(17));
  EXPECT_EQ(log_.texts().back(),
            "create_block: the slots of untrusted senders all receiving -> ignore transmission 17");
}

// A server that interleaves its files: a record still has its share of the
// channel, and is passed over only once the others have had what would have
// brought 16 of its own packets.
TEST_F(Slots, InterleavedFilesKeepTheirSlotsUntilOneFallsBehindItsShare) {
  for (uint32_t id = 0; id < 8; ++id) feed(header_packet(file(id, 100)));
  for (uint32_t n = 0; n < 10; ++n)
    for (uint32_t id = 0; id < 8; ++id) packet(id, n);
  // Record 0 had 10 of its own while the others had 63, and has missed 7
  // since: 16 of its own (its share counted from one in eight) are the
  // others' 102.
  auto others_round = [&](uint32_t n) {
    for (uint32_t id = 1; id < 8; ++id) packet(id, n);
  };
  Header ninth = file(8, 20);
  for (uint32_t n = 10; n < 23; ++n) others_round(n);  // missed 98
  feed(header_packet(ninth));
  EXPECT_FALSE(receiving(8));
  EXPECT_TRUE(receiving(0));
  EXPECT_EQ(log_.texts().back(), "create_block: all 8 slots receiving -> ignore transmission 8");
  others_round(23);  // 105
  feed(header_packet(ninth));
  EXPECT_TRUE(receiving(8));
  EXPECT_FALSE(receiving(0));
  for (uint32_t id = 1; id < 8; ++id) EXPECT_TRUE(receiving(id)) << id;
  rx_->sweep(false);
  EXPECT_EQ(channel().headers_no_slot, 1u);
}

// How many packets of the others pass a record over, by what it had: its
// share, counted from one in eight, would have brought 16 of its own in, and
// never fewer than 16.
TEST_F(Slots, PassedOverAfterWhatItsShareWouldHaveBrought) {
  struct Case {
    uint32_t own;     // its packets, one after the other
    uint32_t missed;  // the others' packets after its last that pass it over
  } cases[] = {
      {0, 112},  // nothing yet: judged as one of eight files
      {3, 28},   // a small file sent whole
      {19, 16},  // a larger one: the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    restart();
    for (uint32_t id = 0; id < 8; ++id) feed(header_packet(file(id, 200)));
    for (uint32_t n = 0; n < c.own; ++n) packet(0, n);
    uint32_t sent = 0, next[8] = {};
    auto others = [&](uint32_t count) {
      for (; count > 0; --count, ++sent) {
        uint32_t id = 1 + sent % 7;
        packet(id, next[id]++);
      }
    };
    others(c.missed - 1);
    feed(header_packet(file(8, 20)));
    EXPECT_TRUE(receiving(0));
    others(1);
    feed(header_packet(file(8, 20)));
    EXPECT_FALSE(receiving(0));
    EXPECT_TRUE(receiving(8));
    rx_->sweep(true);
  }
}

// Headers alone (no packet yet) are records that receive: the header of a
// ninth waits, as it always did.
TEST_F(Slots, RecordsWithoutPacketsAreNotPassedOver) {
  for (uint32_t id = 0; id < 8; ++id) feed(header_packet(file(id, 20)));
  for (int k = 0; k < 3; ++k) feed(header_packet(file(8, 20)));
  EXPECT_FALSE(receiving(8));
  rx_->sweep(false);
  EXPECT_EQ(channel().headers_no_slot, 3u);
}

// The continuing header of a record that the channel passed over is the
// start of its next pass; while it still receives, its header changes
// nothing, and so does a fresh pass's (it would empty the files).
TEST_F(Slots, HeaderOfARecordPassedOverBeginsItsNextPass) {
  feed(header_packet(file(10, 20)));
  for (uint32_t n = 0; n < 19; ++n) packet(10, n);
  feed(header_packet(file(10, 20, 1, 2)));  // nothing came between: a repeat
  EXPECT_EQ(find_block(rx_->table(), 10)->bytes_received, 19 * kPsz);
  feed(header_packet(file(20, 100)));
  for (uint32_t n = 0; n < 70; ++n) packet(20, n);
  feed(header_packet(file(10, 20, 1, 0)));
  EXPECT_EQ(find_block(rx_->table(), 10)->bytes_received, 19 * kPsz);
  feed(header_packet(file(10, 20, 1, 2)));
  EXPECT_TRUE(log_.contains(
      "file norrel_10_1.NORREL: none of the last 70 packets, a new pass begins (receiver_thread)"));
  EXPECT_EQ(read_file(root("news/f10")), content(size_t{19} * kPsz));  // its first pass, delivered
  RxBlock* b = find_block(rx_->table(), 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bytes_received, 0u);
  EXPECT_EQ(b->rcv_flags, 2);
}

// A continued pass of a file delivered whole is not received: no record, no
// temporary file, one count per pass. Anything else is received.
TEST_F(Slots, ContinuedPassOfAFileDeliveredWholeIsSkipped) {
  struct Case {
    const char* what;
    uint32_t packets;  // the later header's size in packets
    uint8_t flags;     // its rcv_flags
    uint8_t segment;   // and segment
    bool first_whole;  // the first pass delivered the file whole
    bool skipped;
  } cases[] = {
      {"continued pass of a whole file", 20, 2, 0, true, true},
      {"continued pass, also left in the carousel", 20, 3, 0, true, true},
      {"fresh pass", 20, 0, 0, true, false},
      {"another size", 21, 2, 0, true, false},
      {"another segment", 20, 2, 1, true, false},
      {"the file had holes", 20, 2, 0, false, false},
  };
  uint64_t skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_all_delivered();
    advance(10);  // each case a carousel of its own
    feed(header_packet(file(10, 20, 2)));
    for (uint32_t n = 0; n < 20; ++n)
      if (c.first_whole || n != 5) packet(10, n);
    rx_->sweep(true);
    ASSERT_EQ(rx_->in_use(), 0u);
    Header later = file(10, c.packets, 2, c.flags);
    later.seg0 = c.segment;
    for (int k = 0; k < 3; ++k) feed(header_packet(later));  // repeated at once: one pass
    EXPECT_EQ(receiving(10), !c.skipped);
    EXPECT_EQ(exists(tmp("norrel_10_2.NORREL")), !c.skipped);
    skipped += c.skipped;
    EXPECT_EQ(channel().passes_skipped, skipped);
    rx_->sweep(true);
  }
  EXPECT_TRUE(log_.contains(
      "create_block: /news/f10 delivered whole -> skip continued pass of transmission 10"));
}

TEST_F(Slots, LaterPassOfASkippedFileCountsAgain) {
  feed(header_packet(file(10, 20, 2)));
  for (uint32_t n = 0; n < 20; ++n) packet(10, n);
  feed(header_packet(file(10, 20, 2, 2)));
  advance(1);
  feed(header_packet(file(10, 20, 2, 2)));  // a second later: still that pass
  advance(2);
  feed(header_packet(file(10, 20, 2, 2)));  // the next pass
  rx_->sweep(false);
  EXPECT_EQ(channel().passes_skipped, 2u);
}

// A continued pass that began before the file was known to be delivered
// whole (its repair finished meanwhile) and falls short is thrown away: it
// never replaces the whole file, and leaves nothing in TempDir.
TEST_F(Slots, RepeatThatFallsShortLeavesTheWholeFileAlone) {
  std::filesystem::create_directories(root("news"));
  write_file(root("news/f10"), content(size_t{20} * kPsz));
  feed(header_packet(file(10, 20, 2, 2)));
  remember_delivered_whole(file_identity(*find_block(rx_->table(), 10)), station().clock());
  for (uint32_t n = 0; n < 12; ++n) packet(10, n);
  rx_->sweep(true);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL deleted (/news/f10 delivered whole before) (block_clear_file)"));
  EXPECT_EQ(read_file(root("news/f10")), content(size_t{20} * kPsz));
  EXPECT_FALSE(exists(root("news/f10.SEQ")));
  EXPECT_FALSE(exists(tmp("norrel_10_2.NORREL")));
  EXPECT_FALSE(exists(tmp("norrel_10_2.NORREL.SEQ")));
  HealthSnapshot s = health_.snapshot(HealthGauges{});
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].reason, DeleteReason::kAlreadyDelivered);
  // A repeat that came whole is delivered again, as any whole pass is.
  feed(header_packet(file(10, 20, 2, 0)));
  for (uint32_t n = 0; n < 20; ++n) packet(10, n);
  EXPECT_TRUE(exists(root("news/f10.SEQ")));
}

}  // namespace
}  // namespace norrel
