// Repair and delivery of file pairs (data file under an even id, FEC file
// under the next odd one), received through the dispatch.
#include "reception/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/health.h"
#include "core/text.h"
#include "fec/fec_encoder.h"
#include "reception/block.h"
#include "reception/delivered_files.h"
#include "reception/delivery.h"
#include "reception/file_names.h"
#include "reception/receiver.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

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
    for (const char* name :
         {"norrel_12_3.NORREL", "norrel_13_3.NORREL", "norrel_12_4.NORREL", "norrel_13_4.NORREL"}) {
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

// A pair is one file to the counters: one pass record, with the data file's
// packets as the repair found them, whichever record's end ran the repair.
TEST_F(Repair, RepairCountsOnePassRecordForThePair) {
  Health health;
  count_into(health, ChannelKey{0xE0000001u, 5000});
  struct Case {
    const char* what;
    int8_t mode;
    uint8_t flags;
    std::vector<uint32_t> skip;
    bool fec_first;
    FileOutcome outcome;
    DeleteReason reason;
    uint64_t rebuilt;
  } cases[] = {
      {"repaired", 3, 0, {3, 5}, false, FileOutcome::kRepaired, DeleteReason::kNone, 2},
      // Its last parity packet lost too, so that the FEC file's pass ends at
      // the sweep with the data file's, not alone before the data arrives.
      {"repaired, FEC file first", 3, 0, {9}, true, FileOutcome::kRepaired, DeleteReason::kNone, 1},
      {"nothing lost", 3, 0, {}, false, FileOutcome::kDelivered, DeleteReason::kNone, 0},
      {"too many lost",
       3,
       0,
       {1, 2, 3},
       false,
       FileOutcome::kDeleted,
       DeleteReason::kRepairFailed,
       0},
      {"too many lost, mode 4",
       4,
       0,
       {1, 2, 3},
       false,
       FileOutcome::kWithErrors,
       DeleteReason::kNone,
       0},
      {"left in the carousel", 3, 1, {1, 2, 3}, false, FileOutcome::kKept, DeleteReason::kNone, 0},
  };
  const uint32_t last_fec = uint32_t((fec_.size() + kPsz - 1) / kPsz - 1);
  size_t n = 0;
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    if (c.fec_first) send_fec(c.mode, {last_fec}, c.flags);
    send_data(c.mode, c.skip, c.flags);
    if (!c.fec_first) send_fec(c.mode, {}, c.flags);
    rx_->sweep(true);
    wait_repairs();
    HealthSnapshot s = health.snapshot(HealthGauges{});
    ASSERT_EQ(s.recent.size(), ++n);
    const PassRecord& r = s.recent[0];
    EXPECT_EQ(r.id, 12u);
    EXPECT_EQ(r.name, "news.txt");
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.packets_expected, 10u);
    EXPECT_EQ(r.packets_lost, c.skip.size());
    EXPECT_EQ(r.packets_rebuilt, c.rebuilt);
    EXPECT_EQ(r.size, kSize);  // the data file's, also when the FEC file's end ran the repair
    unlink(dest().c_str());
    unlink((dest() + ".SEQ").c_str());
  };
  for (const Case& c : cases) run(c);
  rx_.reset();  // before the Health it counts into
}

TEST(RepairNames, FecRecordLeadsToItsDataFile) {
  ServiceConfig c{};
  copy_text(c.TempDir, "./tmp/");
  copy_text(c.RootDir, "/r/");
  RxBlock b;
  b.id = 13;
  b.save_mode = 3;
  b.fsize = 777;
  copy_text(b.fname, "news.txtXFEC");
  copy_text(b.fdir, "\\news\\");
  RepairNames n = repair_names(c, b);
  EXPECT_EQ(n.pair_id, 12u);
  EXPECT_EQ(n.display, "news.txt");
  EXPECT_EQ(n.destination, "/r/news/news.txt");
  EXPECT_STREQ(b.fdir, "/news/");
  EXPECT_EQ(n.data, "./tmp/norrel_12_3.NORREL");
  EXPECT_EQ(n.fec_seq, "./tmp/norrel_13_3.NORREL.SEQ");
  EXPECT_EQ(n.nak, "./tmp/norrel_12_3.NORREL.NAK");
  b.id = 65537;
  n = repair_names(c, b);
  EXPECT_EQ(n.pair_id, 65536u);
  EXPECT_EQ(n.fec, "./tmp/norrel_65537_3.NORREL");
}

// The continued passes of a pair delivered whole are not received; one that
// began before the delivery was known and falls short leaves nothing behind,
// and the delivered file as it was.
TEST_F(Repair, ContinuedPassesOfAPairDeliveredWholeAreSkippedOrThrownAway) {
  send_data(3, {3}, 1);
  send_fec(3, {}, 1);
  rx_->sweep(true);
  wait_repairs();
  ASSERT_EQ(read_file(dest()), bytes_);
  for (uint32_t id : {12u, 13u}) {
    Header h = pair_header(id, 3);
    h.rcv_flags = 3;
    feed(header_packet(h));
  }
  EXPECT_EQ(rx_->in_use(), 0u);
  expect_temp_empty();

  forget_all_delivered();
  Header h = pair_header(12, 3);
  h.rcv_flags = 3;
  feed(header_packet(h));
  remember_delivered_whole(file_identity(*find_block(rx_->table(), 12)), station().clock());
  send_file(12, bytes_, kPsz, {1, 2, 3});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_TRUE(log_.contains("file norrel_12_3.NORREL (+norrel_13_3.NORREL) deleted (" + dest() +
                            " delivered whole before) (norreldRepairFile)"));
  EXPECT_EQ(read_file(dest()), bytes_);
  expect_temp_empty();
  EXPECT_FALSE(exists(tmp("norrel_12_3.NORREL.NAK")));
}

// A pass whose data file's header was missed keeps its FEC file for the
// next pass (rcv_flags bit 0), whose data file it then repairs.
TEST_F(Repair, FecFileWithoutItsDataFileWaitsForTheNextPass) {
  send_fec(3, {}, 1);
  wait_repairs();
  EXPECT_TRUE(log_.contains(
      "file norrel_12_3.NORREL: no data file yet, norrel_13_3.NORREL kept for the next pass "
      "(norreldRepairFile)"));
  EXPECT_TRUE(exists(tmp("norrel_13_3.NORREL")));
  send_data(3, {3}, 3);  // the next pass: the data file, losing a packet, and no FEC file
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
  expect_temp_empty();
}

// A FEC file kept while its data file is missing counts under the data
// file's name, so its size is the data file's: read from the FEC file's own
// header when that came, else unknown (0), never the FEC file's size.
TEST_F(Repair, FecFileKeptWithoutItsDataFileCountsTheDataFilesSizeOrNone) {
  Health health;
  count_into(health, ChannelKey{0xE0000001u, 5000});
  const struct {
    const char* what;
    std::vector<uint32_t> skip;
    uint32_t size;
  } cases[] = {
      {"its header came", {}, kSize},
      {"its header was lost", {0}, 0},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send_fec(3, c.skip, 1);
    rx_->sweep(true);
    wait_repairs();
    HealthSnapshot s = health.snapshot(HealthGauges{});
    ASSERT_EQ(s.recent.size(), ++n);
    EXPECT_EQ(s.recent[0].outcome, FileOutcome::kKept);
    EXPECT_EQ(s.recent[0].name, "news.txt");
    EXPECT_EQ(s.recent[0].size, c.size);
    unlink(tmp("norrel_13_3.NORREL").c_str());
    unlink(tmp("norrel_13_3.NORREL.SEQ").c_str());
  }
  rx_.reset();  // before the Health it counts into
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
  EXPECT_EQ(station().status().text(), "ok news.txt->/news/");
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

// The FEC file's header of the pass that has just delivered the file whole
// does not make the station forget the delivery: its end leaves nothing.
TEST_F(Repair, FecFileOfAPassThatDeliveredItsFileLeavesNothing) {
  send_data(3, {}, 1);
  wait_repairs();
  ASSERT_EQ(read_file(dest()), bytes_);
  send_fec(3, {}, 1);
  wait_repairs();
  EXPECT_TRUE(log_.contains("file norrel_12_3.NORREL: nothing to deliver (norreldRepairFile)"));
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
  EXPECT_EQ(station().status().text(), "w/ errors news.txt->/news/");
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
  EXPECT_TRUE(
      log_.contains("file norrel_12_3.NORREL (+norrel_13_3.NORREL) deleted (repair failed for " +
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
  EXPECT_TRUE(
      log_.contains("file norrel_12_3.NORREL seg 0(1) -> wait for next seg (norreldRepairFile)"));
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
  block_clear_file(station(), fec);
  wait_repairs();
  EXPECT_TRUE(
      log_.contains("file norrel_13_4.NORREL: norrel_12_4.NORREL still being received -> "
                    "repair left to its end (norreldRepairFile)"));
  EXPECT_FALSE(exists(dest()));
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
}

TEST_F(Repair, DeliveryNeverFollowsALinkOutAndLogsThePostCommandExit) {
  std::string outside = dir_.dir() + "outside";
  mkdir(outside.c_str(), 0755);
  mkdir(settings().RootDir, 0755);
  ASSERT_EQ(symlink(outside.c_str(), root("news").c_str()), 0);
  send_data(4, {3});
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_TRUE(
      log_.contains("file norrel_12_4.NORREL (+norrel_13_4.NORREL) deleted (unsafe "
                    "destination " +
                    dest() + ") (norreldRepairFile)"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(exists(out_));  // no post-command for a refused file
  expect_temp_empty();

  // Once the link is gone the same pair is delivered; its post-command's
  // exit status is logged after it.
  unlink(root("news").c_str());
  send_data(4, {3});
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
  std::vector<std::string> t = log_.texts();
  auto at = std::find_if(t.begin(), t.end(), [](const std::string& l) {
    return l.rfind("postcmd: ", 0) == 0 && l.find("(norreldRepairFile)") != std::string::npos;
  });
  ASSERT_NE(at, t.end());
  ASSERT_NE(at + 1, t.end());
  EXPECT_EQ(*(at + 1), "postcmd exit 0 from 198.18.0.1 (norreldRepairFile)");
}

TEST_F(Repair, RefusedNamesAndDestinationsThatDoNotFitDeleteThePair) {
  struct Case {
    std::string fdir, data_name, fec_name;
    std::string reason;
  } cases[] = {
      // The data file's name ends in .SEQ; its FEC file's name does not.
      {"/news/", "x.SEQ", "x.SEQ.FEC", "unsafe destination"},
      {"C:..\\", "news.txt", "news.txt.FEC", "unsafe destination"},
      // Mode 4 delivers the .SEQ too: its name must fit as well.
      {"/" + std::string(120, 'd') + "/", std::string(256 - 4 - root("").size() - 121, 'n'),
       std::string(256 - 4 - root("").size() - 121, 'n') + ".FEC", "destination too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fdir + c.data_name);
    ASSERT_LE(c.data_name.size(), 124u);
    size_t before = count_lines("(+norrel_13_4.NORREL) deleted (" + c.reason);
    for (uint32_t id : {12u, 13u}) {
      Header h = pair_header(id, 4);
      h.fdir = c.fdir;
      h.fname = id == 12 ? c.data_name : c.fec_name;
      feed(header_packet(h));
      send_file(id, id == 12 ? bytes_ : fec_, kPsz,
                id == 12 ? std::vector<uint32_t>{3} : std::vector<uint32_t>{});
    }
    rx_->sweep(true);
    wait_repairs();
    EXPECT_GE(count_lines("(+norrel_13_4.NORREL) deleted (" + c.reason), before + 1);
    EXPECT_FALSE(exists(out_));
    expect_temp_empty();
  }
  size_t delivered = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    delivered += e.path().filename().string().rfind("x.SEQ", 0) == 0 ||
                 e.path().filename().string().rfind("nnnn", 0) == 0;
  EXPECT_EQ(delivered, 0u);
}

TEST_F(Repair, DeliverySyncsTheFileBeforeItsRenameAndTheDirectoryAfter) {
  std::vector<std::pair<std::string, bool>> seen;  // path synced, destination there
  std::mutex mu;
  set_delivery_sync_observer([&](int fd) {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(n > 0 ? std::string(buf, size_t(n)) : "?", exists(dest()));
  });
  send_data(4, {1, 2, 3});  // beyond repair: delivered with its .SEQ
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  set_delivery_sync_observer(nullptr);
  std::string data = std::filesystem::weakly_canonical(tmp("norrel_12_4.NORREL")).string();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(data, false));
  EXPECT_EQ(seen[1], std::make_pair(data + ".SEQ", true));
  EXPECT_EQ(seen[2],
            std::make_pair(std::filesystem::weakly_canonical(root("news")).string(), true));
}

TEST_F(Repair, RepairedFileIsCopiedAcrossFileSystems) {
  char shm[] = "/dev/shm/norrel-repair-XXXXXX";
  if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  std::string temp = std::string(shm) + "/";
  struct stat a {
  }, b{};
  stat(shm, &a);
  stat(dir_.path().c_str(), &b);
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(shm);
    GTEST_SKIP() << "/dev/shm and the test directory share a file system";
  }
  copy_text(ts_.settings.TempDir, temp);
  restart();
  send_data(4, {3});
  send_fec(4, {});
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(dest()), bytes_);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root("news"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no copy left beside it
  std::filesystem::remove_all(shm);
}

}  // namespace
}  // namespace norrel
