// The dispatch of one data channel, driven by crafted datagrams and a fake
// clock; no network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/station.h"
#include "core/text.h"
#include "core/workers.h"
#include "reception/block.h"
#include "reception/disk_guard.h"
#include "reception/receiver.h"
#include "reception/rx_block.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using rxtest::content;
using rxtest::data_packet;
using rxtest::g_mono;
using rxtest::g_wall;
using rxtest::Header;
using rxtest::header_packet;
using rxtest::kStranger;
using rxtest::kTrusted;
using Dispatch = rxtest::DispatchFixture;

TEST_F(Dispatch, ExampleFileIsDeliveredWithSeqFileByteForByte) {
  std::string bytes = content(3000);
  feed(header_packet(Header{}));
  EXPECT_EQ(station().status().text(), "receiving news.txt");
  send_file(10, bytes, 1400);
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  std::string seq = read_file(root("news/news.txt.SEQ"));
  std::string date = seq.substr(0, seq.find('\n') + 1);
  EXPECT_EQ(date, "# " + seq_date_text(g_wall.load()) + "\n");
  EXPECT_EQ(date.size(), strlen("# Www Mmm DD hh:mm:ss YYYY\n"));
  EXPECT_EQ(seq.substr(date.size()),
            "uid=699055052;\n"
            "id=10;\n"
            "segment=0;\n"
            "fname=news.txt;\n"
            "fdir=/news/;\n"
            "fsize=3000;\n"
            "packet_size=1400;\n"
            "save_mode=2;\n"
            "rcv_flags=0;\n"
            "postcmd=;\n"
            "# received segments:\n"
            "0\t1400\n"
            "1\t1400\n"
            "2\t200\n");
  std::string dest = root("news/news.txt");
  std::vector<std::string> lines;
  for (const std::string& t : log_.texts())
    if (t.rfind("mkdir ", 0) != 0) lines.push_back(t);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "file norrel_10_2.NORREL start: /news/news.txt, 3000 bytes (start_block)",
          "file norrel_10_2.NORREL complete: /news/news.txt, 2 KB (23 kbps) (block_clear_file)",
          "file norrel_10_2.NORREL successfully moved to " + dest + " (block_file_move)",
      }));
  EXPECT_EQ(station().status().text(), tmp("norrel_10_2.NORREL") + " done");
  EXPECT_FALSE(exists(tmp("norrel_10_2.NORREL")));
}

TEST_F(Dispatch, RepeatedHeaderChangesNothing) {
  std::string bytes = content(3000);
  feed(header_packet(Header{}));
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
  advance(5);
  feed(header_packet(Header{}));  // repeated: no new pass, no refresh
  advance(2);
  tick();  // 7 s after the last handled packet
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL timed out: /news/news.txt, 1 of 2 KB (10 kbps) (block_clear_file)"));
  std::string got = read_file(root("news/news.txt"));
  ASSERT_EQ(got.size(), 2800u);
  EXPECT_EQ(got.substr(0, 1400), std::string(1400, '\0'));
  EXPECT_EQ(got.substr(1400), bytes.substr(1400, 1400));
  std::string seq = read_file(root("news/news.txt.SEQ"));
  EXPECT_EQ(seq.substr(seq.find("# received segments:\n")), "# received segments:\n1\t1400\n");
}

// Packets that overtake their header (another sending socket, a link that
// reorders) wait for it a moment, and are stored and listed when it comes.
TEST_F(Dispatch, DataBeforeHeaderWaitsForIt) {
  std::string bytes = content(3000);
  feed(data_packet(10, 2, 2800, bytes.substr(2800)));
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));  // repeated while waiting
  EXPECT_EQ(rx_->early().size(), 3u);
  advance(1);
  feed(header_packet(Header{}));
  EXPECT_EQ(rx_->early().size(), 0u);
  RxBlock* b = find_block(rx_->table(), 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bytes_received, 1600u);
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL complete: /news/news.txt, 2 KB (23 kbps) (block_clear_file)"));
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  std::string seq = read_file(root("news/news.txt.SEQ"));
  EXPECT_EQ(seq.substr(seq.find("# received segments:\n")),
            "# received segments:\n2\t200\n0\t1400\n1\t1400\n");
}

// What waits in vain is given up: after its time, and at once for a
// transmission that this channel has ended or refused (its stragglers and
// repeats would only crowd out packets that have a header to wait for).
TEST_F(Dispatch, HeldPacketsWaitOnlyForAHeaderThatMayCome) {
  std::string bytes = content(3000);
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));
  advance(2);
  tick();  // the packet's time is up
  EXPECT_FALSE(rx_->early().holds(10));
  feed(header_packet(Header{}));
  EXPECT_EQ(find_block(rx_->table(), 10)->bytes_received, 0u);

  send_file(10, bytes, 1400);  // complete
  ASSERT_EQ(rx_->in_use(), 0u);
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));  // late repeat of the ended pass
  EXPECT_FALSE(rx_->early().holds(10));

  for (uint32_t id = 20; id < 28; ++id) {  // eight records fill the table
    Header h;
    h.id = id;
    h.fname = "f" + std::to_string(id);
    feed(header_packet(h));
  }
  Header ninth;
  ninth.id = 40;
  feed(data_packet(40, 1, 1400, bytes.substr(1400, 1400)));  // held for its header
  EXPECT_TRUE(rx_->early().holds(40));
  feed(header_packet(ninth));  // refused: no slot, and nothing left to wait for
  EXPECT_FALSE(rx_->early().holds(40));
  feed(data_packet(40, 0, 0, bytes.substr(0, 1400)));
  EXPECT_FALSE(rx_->early().holds(40));

  // Once it has been quiet for MCLeaveTimeout, the id may start anew.
  advance(7);
  feed(data_packet(40, 0, 0, bytes.substr(0, 1400)));
  EXPECT_TRUE(rx_->early().holds(40));
}

TEST_F(Dispatch, SweepEndsOnlyTheSilentTransmission) {
  Header a, b;
  b.id = 20;
  b.fname = "other.txt";
  feed(header_packet(a));
  feed(header_packet(b));
  advance(6);
  feed(data_packet(20, 0, 0, "abc"));  // 6 s: not yet (strictly greater)
  EXPECT_EQ(rx_->in_use(), 2u);
  advance(1);
  feed(data_packet(20, 1, 3, "def"));
  EXPECT_EQ(rx_->in_use(), 1u);
  EXPECT_NE(find_block(rx_->table(), 20), nullptr);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL timed out: /news/news.txt, 0 of 2 KB (0 kbps) (block_clear_file)"));
  rx_->sweep(true);  // the channel falls silent
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_EQ(read_file(root("news/other.txt")), "abcdef");
}

TEST_F(Dispatch, NinthTransmissionWaitsForAFreeSlot) {
  for (uint32_t id = 0; id < 8; ++id) {
    Header h;
    h.id = id;  // id 0 is an id like any other
    h.fname = "f" + std::to_string(id);
    feed(header_packet(h));
  }
  EXPECT_EQ(rx_->in_use(), 8u);
  size_t lines = log_.lines().size();
  Header ninth;
  ninth.id = 8;
  ninth.fname = "f8";
  feed(header_packet(ninth));
  EXPECT_EQ(find_block(rx_->table(), 8), nullptr);
  EXPECT_EQ(log_.texts().back(), "create_block: all 8 slots receiving -> ignore transmission 8");
  feed(header_packet(ninth));  // its repeat says nothing more within the minute
  EXPECT_EQ(log_.lines().size(), lines + 1);
  // Completing id 0 frees its slot.
  send_file(0, content(3000), 1400);
  EXPECT_EQ(rx_->in_use(), 7u);
  EXPECT_TRUE(exists(root("news/f0")));
  feed(header_packet(ninth));  // repeated header now finds a slot
  EXPECT_NE(find_block(rx_->table(), 8), nullptr);
}

TEST_F(Dispatch, EmptyFileIsFinishedBySweepAsComplete) {
  Header h;
  h.fsize = 0;
  h.save_mode = 1;
  feed(header_packet(h));
  EXPECT_EQ(rx_->in_use(), 1u);
  advance(7);
  tick();
  EXPECT_TRUE(log_.contains(
      "file norrel_10_1.NORREL complete: /news/news.txt, 0 KB (0 kbps) (block_clear_file)"));
  EXPECT_EQ(read_file(root("news/news.txt")), "");
}

TEST_F(Dispatch, ReorderedPacketCountsWhenItComesRepeatedOnlyOnce) {
  std::string bytes = content(3000);
  feed(header_packet(Header{}));
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));
  feed(data_packet(10, 0, 0, bytes.substr(0, 1400)));  // repeated
  feed(data_packet(10, 2, 2800, bytes.substr(2800)));
  feed(data_packet(10, 2, 2800, bytes.substr(2800)));  // repeated after a higher one
  EXPECT_EQ(find_block(rx_->table(), 10)->bytes_received, 1600u);
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));  // late: counts now
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_TRUE(log_.contains(
      "file norrel_10_2.NORREL complete: /news/news.txt, 2 KB (23 kbps) (block_clear_file)"));
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  std::string seq = read_file(root("news/news.txt.SEQ"));
  EXPECT_EQ(seq.substr(seq.find("# received segments:\n")),
            "# received segments:\n0\t1400\n2\t200\n1\t1400\n");
}

TEST_F(Dispatch, PacketsOutsideTheFileAreDropped) {
  Header h;
  h.fsize = 100;
  h.save_mode = 1;
  feed(header_packet(h));
  feed(data_packet(10, 0, 90, std::string(11, 'x')));  // past fsize
  feed(data_packet(10, 1, 0x80000000u, "y"));          // offset 2^31
  std::vector<uint8_t> cut = data_packet(10, 2, 0, std::string(50, 'z'));
  cut.resize(40);  // length exceeds bytes received
  feed(cut);
  // A number that no packet of 100 bytes can have (64 bytes a packet at least).
  feed(data_packet(10, 2, 0, std::string(10, 'n')));
  RxBlock* b = find_block(rx_->table(), 10);
  ASSERT_NE(b, nullptr);  // dropped, not released
  EXPECT_EQ(b->bytes_received, 0u);
  EXPECT_EQ(b->next_packet, 0u);
  feed(data_packet(10, 1, 0, std::string(100, 'k')));
  EXPECT_EQ(read_file(root("news/news.txt")), std::string(100, 'k'));
}

// Every save mode's outcome, complete and incomplete.
TEST_F(Dispatch, SaveModeTable) {
  struct Case {
    int8_t mode;
    bool complete;
    bool delivered;
    bool seq_delivered;
  } cases[] = {
      {0, true, true, false},  {0, false, false, false}, {1, true, true, false},
      {1, false, true, false}, {2, false, true, true},   {5, false, true, true},
      {127, true, true, true}, {-1, false, true, false}, {-128, true, true, false},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    Header h;
    h.id = id += 2;
    h.save_mode = c.mode;
    h.fname = "m" + std::to_string(id);
    feed(header_packet(h));
    std::string bytes = content(3000);
    send_file(h.id, bytes, 1400, c.complete ? std::vector<uint32_t>{} : std::vector<uint32_t>{2});
    rx_->sweep(true);
    std::string dest = root("news/" + h.fname);
    std::string temp = temp_file_path(settings(), h.id, c.mode);
    EXPECT_EQ(exists(dest), c.delivered) << int(c.mode);
    EXPECT_EQ(exists(dest + ".SEQ"), c.seq_delivered) << int(c.mode);
    EXPECT_FALSE(exists(temp)) << int(c.mode);
    EXPECT_FALSE(exists(temp + ".SEQ")) << int(c.mode);
    if (c.delivered) {
      EXPECT_EQ(read_file(dest).substr(0, 2800), bytes.substr(0, 2800));
    }
    if (c.mode == 0 && !c.complete) {
      EXPECT_TRUE(log_.contains("file " + temp.substr(temp.rfind('/') + 1) +
                                " deleted (save_mode=ISSECURE) (block_clear_file)"));
    }
  }
}

TEST_F(Dispatch, PostCommandRunsQuotedForTrustedSenderOnly) {
  std::string out = dir_.dir() + "post.out";
  Header h;
  h.save_mode = 1;
  h.fdir = "/it's news/";
  h.fname = "a;b $(x).txt";
  h.postcmd = "printf '%s|' >>" + out;
  feed(header_packet(h));
  send_file(10, content(3000), 1400, {1});  // incomplete
  rx_->sweep(true);
  std::string dest = root("it's news/a;b $(x).txt");
  EXPECT_EQ(read_file(dest).size(), 3000u);
  EXPECT_EQ(read_file(out), "-s|?|-f|" + dest + "|-j|10|");
  std::string line = h.postcmd + " -s '?' -f '" + std::string(settings().RootDir) +
                     "it'\\''s news/a;b $(x).txt' -j 10 ";
  EXPECT_TRUE(log_.contains("postcmd: " + line + " (block_file_move)"));

  // The same from an untrusted sender: delivered, post-command refused.
  write_file(out, "");
  h.id = 12;
  h.fname = "second";
  buffer_ = header_packet(h);
  rx_->handle_datagram(buffer_.data(), buffer_.size(), kStranger);
  send_file(12, content(3000), 1400);
  EXPECT_TRUE(exists(root("it's news/second")));
  EXPECT_EQ(read_file(out), "");
  EXPECT_TRUE(
      log_.contains("postcmd refused: sender 198.18.0.99 is not trusted (block_file_move)"));
}

TEST_F(Dispatch, IgnoredHeadersAreLoggedOnceAMinuteAndAtMostTwentyASecond) {
  auto ignored = [&] {
    size_t n = 0;
    for (const std::string& l : log_.texts())
      n += l.rfind("create_block: control characters in header", 0) == 0;
    return n;
  };
  Header h;
  h.fname = "bad\tname";
  for (int i = 0; i < 5; ++i) feed(header_packet(h));  // repeated header: one line
  EXPECT_EQ(ignored(), 1u);
  for (uint32_t id = 100; id < 200; ++id) {  // made-up ids at line rate
    h.id = id;
    feed(header_packet(h));
  }
  EXPECT_EQ(ignored(), 20u);
  g_mono += 1;  // the next second has room again; logged ids stay quiet
  h.id = 100;
  feed(header_packet(h));
  h.id = 500;
  feed(header_packet(h));
  EXPECT_EQ(ignored(), 21u);
  g_mono += 60;
  h.id = 10;
  feed(header_packet(h));
  EXPECT_EQ(ignored(), 22u);
}

TEST_F(Dispatch, UnsafeHeadersNeverReachTheFileSystem) {
  Header ctl;
  ctl.fname = "bad\nname";
  feed(header_packet(ctl));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_TRUE(
      log_.contains("create_block: control characters in header -> ignore transmission 10"));

  struct Case {
    const char* fdir;
    const char* fname;
  } cases[] = {{"/../../etc/", "x"}, {"/news/", ".."}, {"/news/", ""}, {"a\\..\\..\\", "y"}};
  uint32_t id = 40;
  for (const Case& c : cases) {
    Header h;
    h.id = id += 2;
    h.fdir = c.fdir;
    h.fname = c.fname;
    feed(header_packet(h));
    send_file(h.id, content(3000), 1400);
    EXPECT_EQ(rx_->in_use(), 0u);
    EXPECT_FALSE(exists(temp_file_path(settings(), h.id, 2)));
    EXPECT_FALSE(exists(temp_file_path(settings(), h.id, 2) + ".SEQ"));
  }
  EXPECT_FALSE(exists(dir_.dir() + "etc"));
  EXPECT_FALSE(exists(root("news")));
  int refused = 0;
  for (const auto& l : log_.lines())
    if (l.text.find("deleted (unsafe destination") != std::string::npos) {
      ++refused;
      EXPECT_EQ(l.priority & 7, 3);
    }
  EXPECT_EQ(refused, 4);
}

TEST_F(Dispatch, TemporaryFileIsNeverOpenedThroughASymbolicLink) {
  std::string victim = dir_.dir() + "victim";
  write_file(victim, "precious");
  mkdir(settings().TempDir, 0755);
  ASSERT_EQ(symlink(victim.c_str(), tmp("norrel_10_2.NORREL").c_str()), 0);
  for (uint8_t flags : {0, 2}) {
    Header h;
    h.rcv_flags = flags;
    feed(header_packet(h));
    EXPECT_EQ(rx_->in_use(), 0u);
    send_file(10, content(3000), 1400);
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(exists(root("news/news.txt")));
}

TEST_F(Dispatch, ContinuationAppendsOnlyToAReopenedFile) {
  // First pass leaves the file for the carousel (mode 3 with flag 1 and
  // nothing to repair from); the next pass with flags 3 continues it.
  std::string bytes = content(3000);
  Header h;
  h.save_mode = 3;
  h.rcv_flags = 1;
  feed(header_packet(h));
  send_file(10, bytes, 1400, {1});
  rx_->sweep(true);
  wait_repairs();
  std::string temp = tmp("norrel_10_3.NORREL");
  ASSERT_TRUE(exists(temp));
  EXPECT_EQ(read_file(temp + ".NAK"), "1\n");
  h.rcv_flags = 3;
  feed(header_packet(h));
  EXPECT_FALSE(exists(temp + ".NAK"));
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
  rx_->sweep(true);
  wait_repairs();
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  EXPECT_FALSE(exists(temp));

  // Flags 2 without a temporary file: a new file and a new .SEQ, even when a
  // stale .SEQ is lying there.
  Header c;
  c.id = 30;
  c.rcv_flags = 2;
  c.fname = "fresh.txt";
  write_file(tmp("norrel_30_2.NORREL.SEQ"), "0\t1400\n1\t1400\n2\t200\n");
  feed(header_packet(c));
  feed(data_packet(30, 2, 2800, bytes.substr(2800)));
  rx_->sweep(true);
  std::string seq = read_file(root("news/fresh.txt.SEQ"));
  EXPECT_EQ(seq.find("0\t1400"), std::string::npos);
  EXPECT_EQ(seq.substr(seq.find("# received segments:\n")), "# received segments:\n2\t200\n");
}

TEST_F(Dispatch, ContinuationWithTemporaryFileAddsASecondHeaderBlock) {
  std::string bytes = content(3000);
  std::string temp = tmp("norrel_10_2.NORREL");
  mkdir(settings().TempDir, 0755);
  write_file(temp, bytes.substr(0, 1400) + std::string(1600, '\0'));
  write_file(temp + ".SEQ", "# earlier\n# received segments:\n0\t1400\n");
  Header h;
  h.rcv_flags = 2;
  feed(header_packet(h));
  feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
  feed(data_packet(10, 2, 2800, bytes.substr(2800)));
  rx_->sweep(true);
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  std::string seq = read_file(root("news/news.txt.SEQ"));
  EXPECT_EQ(seq.rfind("# earlier\n# received segments:\n0\t1400\n# ", 0), 0u);
  EXPECT_NE(seq.find("rcv_flags=2;\npostcmd=;\n# received segments:\n1\t1400\n2\t200\n"),
            std::string::npos);
}

TEST_F(Dispatch, ContinuationAfterAHardStopDropsTheTornLastLine) {
  // A killed receiver leaves its .SEQ cut inside a line (stdio buffer).
  std::string bytes = content(3000);
  std::string temp = tmp("norrel_10_2.NORREL");
  mkdir(settings().TempDir, 0755);
  for (const char* tail : {"1\t14", "1\t", "1", ""}) {
    write_file(temp, bytes.substr(0, 2800) + std::string(200, '\0'));
    write_file(temp + ".SEQ", std::string("# earlier\n# received segments:\n0\t1400\n") + tail);
    Header h;
    h.rcv_flags = 2;
    feed(header_packet(h));
    feed(data_packet(10, 1, 1400, bytes.substr(1400, 1400)));
    feed(data_packet(10, 2, 2800, bytes.substr(2800)));
    rx_->sweep(true);
    EXPECT_EQ(read_file(root("news/news.txt")), bytes) << tail;
    std::string seq = read_file(root("news/news.txt.SEQ"));
    EXPECT_EQ(seq.rfind("# earlier\n# received segments:\n0\t1400\n# ", 0), 0u) << tail << seq;
    EXPECT_NE(seq.find("# received segments:\n1\t1400\n2\t200\n"), std::string::npos) << tail;
  }
}

TEST_F(Dispatch, HeldTemporaryPathIsNotOpenedTwice) {
  Receiver other(station());  // a second thread on the same channel (SetMCReuse 1)
  feed(header_packet(Header{}));
  std::vector<uint8_t> again = header_packet(Header{});
  other.handle_datagram(again.data(), again.size(), kTrusted);
  EXPECT_EQ(other.in_use(), 0u);
  EXPECT_TRUE(log_.contains(
      "create_block: norrel_10_2.NORREL is being received -> ignore transmission 10"));
  send_file(10, content(3000), 1400);
  EXPECT_EQ(read_file(root("news/news.txt")), content(3000));
}

TEST_F(Dispatch, ThroughputUsesDurationOfThePass) {
  Header h;
  h.fsize = 1048576;
  h.save_mode = 1;
  h.packet_size = 16384;
  feed(header_packet(h));
  std::string chunk(16384, 'q');
  for (uint32_t i = 0; i < 64; ++i) {
    if (i == 62) g_mono = 1008;  // the last packet's predecessor: 8 s after the header
    feed(data_packet(10, i, i * 16384, chunk));
  }
  EXPECT_TRUE(log_.contains(
      "file norrel_10_1.NORREL complete: /news/news.txt, 1024 KB (1024 kbps) (block_clear_file)"));
}

TEST_F(Dispatch, ClockCheckInModesAboveTwo) {
  struct tm tm {};
  tm.tm_year = 2003 - 1900;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  time_t y2003 = mktime(&tm);
  time_t week1 = y2003 + 604800;
  g_wall = week1 + 13 * 86400;
  EXPECT_TRUE(server_in_sync(1, time_t(g_wall)));
  g_wall = week1 + 14 * 86400;
  EXPECT_FALSE(server_in_sync(1, time_t(g_wall)));
  EXPECT_TRUE(server_in_sync(0, time_t(g_wall)));
  // Week 266 travels as 10; a receiver a few seconds behind the boundary.
  g_wall = y2003 + 266 * 604800 - 5;
  EXPECT_TRUE(server_in_sync(10, time_t(g_wall)));
  g_wall = y2003 + 266 * 604800 + 5;
  EXPECT_TRUE(server_in_sync(10, time_t(g_wall)));
  g_wall = y2003 + 263 * 604800;
  EXPECT_FALSE(server_in_sync(10, time_t(g_wall)));
  // Week -128 (byte 0x80): before 2003.
  g_wall = y2003 - 128 * 604800 + 86400;
  EXPECT_TRUE(server_in_sync(-128, time_t(g_wall)));

  g_wall = y2003 + 100 * 604800;
  Header h;
  h.save_mode = 3;
  h.seg0 = 5;
  h.seg1 = 90;  // week 90: far off
  feed(header_packet(h));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_TRUE(log_.contains("create_block: server out of sync -> ignore transmission 10"));
  h.seg1 = 100;
  h.segment_high = 2;
  feed(header_packet(h));
  RxBlock* b = find_block(rx_->table(), 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->segment, 5);
  EXPECT_EQ(b->segment_high, 2);
  rx_->keep_open_records("test");
  std::string seq = read_file(tmp("norrel_10_3.NORREL.SEQ"));
  EXPECT_NE(seq.find("\nsegment=131077;\n"), std::string::npos);
}

TEST_F(Dispatch, StopKeepsPartialFilesForALaterPass) {
  feed(header_packet(Header{}));
  feed(data_packet(10, 0, 0, content(1400)));
  rx_->keep_open_records("stop");
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_EQ(read_file(tmp("norrel_10_2.NORREL")), content(1400));
  std::string seq = read_file(tmp("norrel_10_2.NORREL.SEQ"));
  EXPECT_EQ(seq.substr(seq.size() - 7), "0\t1400\n");
  EXPECT_TRUE(
      log_.contains("file norrel_10_2.NORREL kept for a later pass (stop): /news/news.txt, 1 of 2 "
                    "KB (receiver_thread)"));
  EXPECT_FALSE(temp_path_held(tmp("norrel_10_2.NORREL").c_str()));
}

}  // namespace
}  // namespace norrel
