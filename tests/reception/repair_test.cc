// Repair and delivery of file pairs (data file under an even id, FEC file
// under the next odd one), received through the dispatch.
#include "reception/repair.h"

#include <gtest/gtest.h>

#include "fec/fec_encoder.h"
#include "reception/block.h"
#include "reception/file_names.h"
#include "reception/status_line.h"
#include "tests/reception/rx_test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::Header;
using rxtest::header_packet;
using testing::read_file;
using testing::write_file;

constexpr uint32_t kPsz = 1024;
constexpr uint32_t kSize = 10 * kPsz - 100;  // ten packets, k = 10, n = 12

class Repair : public rxtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    bytes_ = content(kSize);
    std::string src = dir_.dir() + "src.bin";
    write_file(src, bytes_);
    ASSERT_EQ(fec_encode_file(src.c_str(), (dir_.dir() + "src.fec").c_str(), kPsz, 10, 12), 0);
    fec_ = read_file(dir_.dir() + "src.fec");
    out_ = dir_.dir() + "post.out";
  }
  Header pair_header(uint32_t id, int8_t mode) {
    Header h;
    h.id = id;
    h.save_mode = mode;
    h.seg0 = 1;  // segment 1, no clock check
    h.packet_size = kPsz;
    h.fname = (id & 1) ? "news.txt.FEC" : "news.txt";
    h.fsize = (id & 1) ? uint32_t(fec_.size()) : kSize;
    h.postcmd = "printf '%s|' >>" + out_;
    return h;
  }
  void send_data(int8_t mode, std::vector<uint32_t> skip, uint8_t flags = 0) {
    Header h = pair_header(12, mode);
    h.rcv_flags = flags;
    feed(header_packet(h));
    send_file(12, bytes_, kPsz, skip);
  }
  void send_fec(int8_t mode, std::vector<uint32_t> skip, uint8_t flags = 0) {
    Header h = pair_header(13, mode);
    h.rcv_flags = flags;
    feed(header_packet(h));
    send_file(13, fec_, kPsz, skip);
  }
  std::string dest() { return root("news/news.txt"); }
  size_t count_lines(const std::string& needle) {
    size_t n = 0;
    for (const std::string& t : log_.texts()) n += t.find(needle) != std::string::npos;
    return n;
  }
  void expect_temp_empty() {
    for (const char* name : {"norrel_12_3.NORREL", "norrel_13_3.NORREL", "norrel_12_4.NORREL",
                             "norrel_13_4.NORREL"}) {
      EXPECT_FALSE(exists(tmp(name))) << name;
      EXPECT_FALSE(exists(tmp(name) + std::string(".SEQ"))) << name;
    }
  }
  std::string bytes_, fec_, out_;
};

// When the data and FEC records fall silent in one sweep, the pair is
// repaired once: one outcome line, one repair report in the .SEQ.
TEST_F(Repair, PairEndingInOneSweepIsRepairedOnce) {
  // Both passes incomplete (the last parity packet lost too), so both end at
  // the sweep; in either table order.
  const uint32_t last_fec = uint32_t((fec_.size() + kPsz - 1) / kPsz - 1);
  for (uint32_t first : {12u, 13u}) {
    SCOPED_TRACE(first);
    uint8_t flags = first == 12 ? 1 : 3;
    if (first == 12) {
      send_data(3, {1, 2, 3}, flags);
      send_fec(3, {last_fec}, flags);
    } else {
      send_fec(3, {last_fec}, flags);
      send_data(3, {1, 2, 3}, flags);
    }
    size_t before = count_lines("left in carussel with NAK");
    rx_->sweep(true);
    wait_repairs();
    EXPECT_EQ(count_lines("left in carussel with NAK"), before + 1);
    std::string seq = read_file(tmp("norrel_12_3.NORREL.SEQ"));
    size_t reports = 0;
    for (size_t at = 0; (at = seq.find("# received segments:", at)) != std::string::npos; ++at)
      ++reports;
    EXPECT_EQ(reports, first == 12 ? 1u : 2u);  // one header block per pass
  }
}

TEST(RepairNames, FecRecordLeadsToItsDataFile) {
  ServiceConfig saved = g_config;
  copy_text(g_config.TempDir, "./tmp/");
  copy_text(g_config.RootDir, "/r/");
  RxBlock b;
  b.id = 13;
  b.save_mode = 3;
  b.fsize = 777;
  copy_text(b.fname, "news.txtXFEC");
  copy_text(b.fdir, "\\news\\");
  RepairNames n = repair_names(b);
  EXPECT_EQ(n.pair_id, 12u);
  EXPECT_EQ(n.display, "news.txt");
  EXPECT_EQ(n.destination, "/r/news/news.txt");
  EXPECT_STREQ(b.fdir, "/news/");
  EXPECT_EQ(n.data, "./tmp/norrel_12_3.NORREL");
  EXPECT_EQ(n.fec_seq, "./tmp/norrel_13_3.NORREL.SEQ");
  EXPECT_EQ(n.nak, "./tmp/norrel_12_3.NORREL.NAK");
  b.id = 65537;
  n = repair_names(b);
  EXPECT_EQ(n.pair_id, 65536u);
  EXPECT_EQ(n.fec, "./tmp/norrel_65537_3.NORREL");
  g_config = saved;
}

TEST_F(Repair, LostPacketIsRebuiltAndDeliveredOnceWhenBothEndTogether) {
  send_data(4, {3});
  send_fec(4, {});
  rx_->sweep(true);  // silence ends both records of the pair at once
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
  EXPECT_FALSE(exists(dest() + ".SEQ"));
  EXPECT_EQ(read_file(out_), "-s|OK|-f|" + dest() + "|-j|12|");
  EXPECT_EQ(count_lines("successfully moved to " + dest() + " (norreldRepairFile)"), 1u);
  EXPECT_EQ(read_status_text(), "ok news.txt->/news/");
  expect_temp_empty();
}

TEST_F(Repair, CompleteDataFileIsDeliveredAndLaterFecEndTouchesNothing) {
  send_data(4, {});  // complete: its end repairs (nothing to do) and delivers
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);  // not replaced by an empty file
  EXPECT_EQ(read_file(out_), "-s|OK|-f|" + dest() + "|-j|12|");
  EXPECT_TRUE(log_.contains("file norrel_12_4.NORREL: nothing to deliver (norreldRepairFile)"));
  expect_temp_empty();
}

TEST_F(Repair, UnrepairableFileByModeAndFlags) {
  // Mode 4: delivered with errors, its .SEQ beside it, "ERR" with the .SEQ path.
  send_data(4, {1, 2, 3});
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_TRUE(exists(dest()));
  EXPECT_TRUE(exists(dest() + ".SEQ"));
  EXPECT_EQ(read_file(out_), "-s|ERR|-f|" + dest() + ".SEQ|-j|12|");
  EXPECT_TRUE(log_.contains("file norrel_12_4.NORREL (+SEQ) (with errors) moved to " + dest() +
                            ".SEQ (norreldRepairFile)"));
  EXPECT_EQ(read_status_text(), "w/ errors news.txt->/news/");
  expect_temp_empty();

  // Mode 3: the whole pair is deleted, no post-command.
  unlink(dest().c_str());
  unlink((dest() + ".SEQ").c_str());
  write_file(out_, "");
  send_data(3, {1, 2, 3});
  send_fec(3, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_FALSE(exists(dest()));
  EXPECT_EQ(read_file(out_), "");
  EXPECT_TRUE(log_.contains("file norrel_12_3.NORREL (+norrel_13_3.NORREL) deleted (repair failed for " +
                            dest() + ") (norreldRepairFile)"));
  expect_temp_empty();

  // Flag 1: left in the carousel with a .NAK of the missing packets.
  send_data(3, {1, 2, 3}, 1);
  send_fec(3, {}, 1);
  rx_->sweep(true);
  wait_repairs();
  EXPECT_FALSE(exists(dest()));
  EXPECT_EQ(read_file(tmp("norrel_12_3.NORREL.NAK")), "1\n2\n3\n");
  EXPECT_TRUE(exists(tmp("norrel_13_3.NORREL")));
  EXPECT_TRUE(log_.contains("file norrel_12_3.NORREL left in carussel with NAK (" + dest() +
                            ") (norreldRepairFile)"));
}

TEST_F(Repair, SegmentZeroWithHighPartWaitsForTheNextSegment) {
  Header h = pair_header(12, 3);
  h.seg0 = 0;
  h.segment_high = 1;
  feed(header_packet(h));
  send_file(12, bytes_, kPsz, {3});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_TRUE(log_.contains("file norrel_12_3.NORREL seg 0(1) -> wait for next seg (norreldRepairFile)"));
  EXPECT_TRUE(exists(tmp("norrel_12_3.NORREL")));
  EXPECT_TRUE(exists(tmp("norrel_12_3.NORREL.SEQ")));
  // A later segment's end repairs the pair.
  send_fec(3, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
}

TEST_F(Repair, FecRecordTakesDataSizeFromSeqFile) {
  // The data file lost its tail, the FEC file its first packet (the header):
  // the size on disk would make the short file look complete.
  send_data(3, {9}, 1);
  rx_->sweep(true);
  wait_repairs();
  ASSERT_TRUE(exists(tmp("norrel_12_3.NORREL")));
  send_fec(3, {0}, 1);
  rx_->sweep(true);
  wait_repairs();
  EXPECT_FALSE(exists(dest()));
  EXPECT_EQ(read_file(tmp("norrel_12_3.NORREL.NAK")), "9\n");
}

TEST_F(Repair, RepairWaitsWhileTheOtherFileIsBeingReceived) {
  send_fec(4, {2});
  send_data(4, {3});
  // The FEC file's pass ends while the data file is still arriving.
  RxBlock* fec = find_block(rx_->table(), 13);
  ASSERT_NE(fec, nullptr);
  block_clear_file(fec);
  wait_repairs();
  EXPECT_TRUE(log_.contains("file norrel_13_4.NORREL: norrel_12_4.NORREL still being received -> "
                            "repair left to its end (norreldRepairFile)"));
  EXPECT_FALSE(exists(dest()));
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
}

}  // namespace
}  // namespace norrel
