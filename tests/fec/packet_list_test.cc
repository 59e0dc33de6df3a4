#include "fec/packet_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A .SEQ header block as the receiver writes it, then the given packet lines.
std::string seq_text(const std::vector<std::pair<uint32_t, uint32_t>>& packets) {
  std::string s =
      "# Fri Dec 18 10:00:00 2026\nuid=1;\nid=10;\nsegment=0;\nfname=a.bin;\nfdir=/x/;\n"
      "fsize=5600;\npacket_size=1400;\nsave_mode=3;\nrcv_flags=0;\npostcmd=;\n"
      "# received segments:\n";
  for (auto [n, len] : packets) s += std::to_string(n) + "\t" + std::to_string(len) + "\n";
  return s;
}

PacketList parse(const std::string& text, uint32_t file_size, uint32_t packet_size) {
  PacketList list;
  parse_packet_list(text.data(), text.size(), "x.SEQ", file_size, packet_size, list);
  return list;
}

TEST(PacketList, PacketSizeFromLinesAndMissingEntryTakesPreviousLength) {
  PacketList list = parse(seq_text({{0, 1400}, {1, 1400}, {3, 1400}}), 5600, 0);
  EXPECT_EQ(list.packet_size, 1400u);
  ASSERT_EQ(list.count, 6u);  // 5600 / 1400 + 2
  EXPECT_EQ(list.entries[2], 0u);
  // Entry 2 covers bytes 2800 ... 4199.
  PacketCursor c;
  packet_cursor_attach(c, &list);
  ASSERT_TRUE(packet_cursor_start(c));
  EXPECT_EQ(packet_cursor_skip(c, 2800), 2800u);
  EXPECT_EQ(c.entry, 2u);
  EXPECT_EQ(c.length, 1400u);
  EXPECT_EQ(packet_cursor_skip(c, 1400), 1400u);
  EXPECT_EQ(c.entry, 3u);
}

struct ParseCase {
  const char* name;
  std::string text;
  uint32_t file_size;
  uint32_t packet_size;
  uint32_t want_packet_size;
  std::vector<uint32_t> want_entries;  // whole table
};

TEST(PacketList, ParseCases) {
  const std::string comment99 = "#" + std::string(98, 'x');
  const ParseCase cases[] = {
      {"largest of first three lines",
       "0\t100\n1\t300\n2\t200\n3\t900\n",
       900,
       0,
       300,
       {100, 300, 200, 900, 0}},
      {"all lengths 0 gives 1", "0\t0\n", 2, 0, 1, {0, 0, 0, 0}},
      {"given packet size wins", "0\t10\n", 100, 50, 50, {10, 0, 0, 0}},
      {"leading spaces, no tab, keys, comments",
       "  1\t7\n2 8\nfsize=9;\n# 3\t4\n",
       20,
       10,
       10,
       {0, 7, 0, 0}},
      {"later line overwrites, numbers past the table ignored",
       "1\t5\n1\t6\n4\t9\n99\t1\n",
       20,
       10,
       10,
       {0, 6, 0, 0}},
      // A line longer than 99 characters goes on as a further piece.
      {"long line continues as a piece", comment99 + "2\t30\n", 20, 10, 10, {0, 0, 30, 0}},
      {"a digit line ends at its NUL", std::string("1\0\t5\n2\t6\n", 9), 20, 10, 10, {0, 0, 6, 0}},
      // Lines a moment off the plain "<number>\t<length>\n" form.
      {"ten digits, leading zeros", "0000000001\t0000000007\n", 20, 10, 10, {0, 7, 0, 0}},
      {"a number past 32 bits saturates and is ignored",
       "4294967297\t5\n2\t6\n",
       20,
       10,
       10,
       {0, 0, 6, 0}},
      {"a length past 32 bits saturates", "1\t99999999999\n", 20, 10, 10, {0, 4294967295u, 0, 0}},
      {"carriage return, sign, spaces, text after the length",
       "0\t5\r\n1\t-6\n2\t +7\n3\t8 x\n",
       40,
       10,
       10,
       {5, 0, 7, 8, 0, 0}},
      {"last line without its line feed", "1\t5\n2\t6", 20, 10, 10, {0, 5, 6, 0}},
      {"a tab without a length", "1\t\n2\t6\n", 20, 10, 10, {0, 0, 6, 0}},
  };
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    PacketList list = parse(tc.text, tc.file_size, tc.packet_size);
    EXPECT_EQ(list.packet_size, tc.want_packet_size);
    EXPECT_EQ(list.entries, tc.want_entries);
    EXPECT_EQ(list.count, tc.want_entries.size());
  }
}

// The size a repair of the FEC file's record takes from the data file's .SEQ:
// that of the latest pass's header block.
TEST(SeqFsize, LastHeaderBlockWins) {
  struct {
    const char* name;
    std::string text;
    bool found;
    uint32_t fsize;
  } cases[] = {
      {"one block", seq_text({{0, 1400}}), true, 5600},
      {"second pass",
       seq_text({{0, 1400}}) + seq_text({{1, 1400}}).replace(seq_text({}).find("5600"), 4, "7000"),
       true, 7000},
      {"negative kept as its bits", "fsize=-1;\n", true, 0xFFFFFFFFu},
      {"no semicolon", "fsize=12\n", false, 0},
      {"not at line start", " fsize=12;\n", false, 0},
      {"nothing", "0\t1400\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.text.c_str(), f);
    std::rewind(f);
    uint32_t fsize = 0;
    EXPECT_EQ(read_seq_fsize(f, &fsize), c.found);
    EXPECT_EQ(fsize, c.fsize);
    std::fclose(f);
  }
}

TEST(PacketList, UnreadableFileGivesNoEntriesAndReleaseEmpties) {
  TempDir dir;
  PacketList missing;
  read_packet_list((dir.dir() + "none.SEQ").c_str(), 1000, 100, missing);
  EXPECT_EQ(missing.count, 0u);
  EXPECT_EQ(missing.packet_size, 100u);
  PacketCursor c;
  packet_cursor_attach(c, &missing);
  EXPECT_FALSE(packet_cursor_start(c));
  EXPECT_FALSE(packet_cursor_valid(c));

  write_file(dir.dir() + "a.SEQ", seq_text({{0, 1400}}));
  PacketList list;
  read_packet_list((dir.dir() + "a.SEQ").c_str(), 1400, 0, list);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.entries[0], 1400u);
  release_packet_list(list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_TRUE(list.entries.empty());
}

TEST(PacketList, TableOfMoreThan2To24EntriesIsRefused) {
  // A 4 GiB file in 256-byte packets is the largest table (2^24 entries with
  // the two spare); a header's tiny packet size must not buy a larger one.
  const uint32_t largest = (uint32_t{1} << 24) * 256 - 512;
  PacketList ok = parse("3\t256\n", largest, 256);
  EXPECT_EQ(ok.count, uint32_t{1} << 24);
  EXPECT_EQ(ok.entries[3], 256u);
  for (uint32_t packet_size : {255u, 16u, 1u}) {
    SCOPED_TRACE(packet_size);
    PacketList refused = parse("3\t16\n", UINT32_MAX, packet_size);
    EXPECT_EQ(refused.count, 0u);
    EXPECT_TRUE(refused.entries.empty());
  }
}

TEST(PacketCursor, MissingFirstEntryTakesPacketSizeAndSkipCrossesEntries) {
  PacketList first_missing = parse("1\t512\n", 2048, 1400);
  PacketCursor c;
  packet_cursor_attach(c, &first_missing);
  ASSERT_TRUE(packet_cursor_start(c));
  EXPECT_EQ(c.length, 1400u);

  PacketList big = parse("0\t1400\n1\t1400\n", 2800, 0);
  packet_cursor_attach(c, &big);
  ASSERT_TRUE(packet_cursor_start(c));
  EXPECT_EQ(packet_cursor_skip(c, 1024), 1024u);
  EXPECT_EQ(c.entry, 0u);
  EXPECT_EQ(c.remaining, 376u);

  PacketList small = parse("0\t512\n1\t512\n2\t512\n3\t512\n", 2048, 0);
  packet_cursor_attach(c, &small);
  ASSERT_TRUE(packet_cursor_start(c));
  EXPECT_EQ(packet_cursor_skip(c, 1024), 1024u);
  EXPECT_EQ(c.entry, 2u);
  EXPECT_EQ(c.remaining, 512u);

  // Past the end the cursor stops and reports what it consumed.
  EXPECT_EQ(packet_cursor_skip(c, 100000), 512u * 2 + 512u * 2);  // entries 2..5 (4, 5 missing)
  EXPECT_FALSE(packet_cursor_valid(c));
  EXPECT_EQ(c.entry, c.count);
  EXPECT_FALSE(packet_cursor_next(c));
}

struct MapCase {
  const char* name;
  std::string seq;
  uint32_t file_size;
  uint32_t positions;
  uint32_t psz;
  uint64_t bytes;
  std::vector<int32_t> want_index;
  uint32_t want_lost;
};

TEST(MapBlockPositions, Cases) {
  const MapCase cases[] = {
      {"one missing entry", "0\t1400\n1\t1400\n3\t1400\n", 5600, 4, 1400, 5600, {0, 1, -1, 3}, 1},
      {"two missing halves count twice",
       "0\t700\n1\t700\n4\t700\n5\t700\n",
       2800,
       2,
       1400,
       2800,
       {0, -1},
       2},
      // 2800 bytes of table (count 4 of 700), the block wants 4200.
      {"list ends before the bytes",
       "0\t700\n1\t700\n2\t700\n3\t700\n",
       1400,
       3,
       1400,
       4200,
       {0, 1, -1},
       1},
      {"missing 2800-byte first entry spans two positions",
       "1\t2800\n",
       8400,
       3,
       1400,
       4200,
       {-1, -1, 2},
       2},
      {"positions past the data count as present",
       "0\t1400\n",
       1400,
       4,
       1400,
       1400,
       {0, 1, 2, 3},
       0},
      {"short last packet", "0\t1400\n1\t100\n", 1500, 2, 1400, 1500, {0, 1}, 0},
  };
  for (const MapCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    PacketList list = parse(tc.seq, tc.file_size, 0);
    PacketCursor c;
    packet_cursor_attach(c, &list);
    packet_cursor_start(c);
    std::vector<int32_t> index(tc.positions, 99);
    EXPECT_EQ(map_block_positions(index.data(), 0, tc.positions, tc.psz, tc.bytes, c),
              tc.want_lost);
    EXPECT_EQ(index, tc.want_index);
  }
}

TEST(MapBlockPositions, CursorContinuesIntoNextBlockAndLostListEndCountsEveryPosition) {
  // 4 entries of 1400; two blocks of 2 positions, then a third the list cannot cover.
  PacketList list = parse("0\t1400\n1\t1400\n2\t1400\n", 2800, 0);
  ASSERT_EQ(list.count, 4u);
  PacketCursor c;
  packet_cursor_attach(c, &list);
  packet_cursor_start(c);
  int32_t index[2];
  EXPECT_EQ(map_block_positions(index, 0, 2, 1400, 2800, c), 0u);
  EXPECT_EQ(map_block_positions(index, 0, 2, 1400, 2800, c), 1u);  // entry 3 missing
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[1], -1);
  EXPECT_EQ(map_block_positions(index, 0, 2, 1400, 2800, c), 2u);  // list ended
  EXPECT_EQ(index[0], -1);
  EXPECT_EQ(index[1], -1);
}

class RepairReport : public ::testing::Test {
 protected:
  std::string path() const { return dir_.dir() + "d.SEQ"; }
  PacketList read(uint32_t file_size) {
    PacketList list;
    read_packet_list(path().c_str(), file_size, 0, list);
    return list;
  }
  std::string appended() const { return read_file(path()).substr(base_.size()); }
  void write(const std::vector<std::pair<uint32_t, uint32_t>>& packets) {
    base_ = seq_text(packets);
    write_file(path(), base_);
  }
  TempDir dir_;
  std::string base_;
};

TEST_F(RepairReport, RepairedEntryBecomesDataLineAndTableTailIsNotReported) {
  write({{0, 1400}, {1, 1400}, {3, 1400}});
  PacketList list = read(5600);  // 6 entries: 4 and 5 lie past the file
  uint32_t lengths[] = {5600};
  write_repair_report(list, lengths, 1, 5600, 5600);
  EXPECT_EQ(appended(), "# packets repaired: \n2\t1400\n");
  EXPECT_EQ(list.entries[2], 1400u);
  // Read again, the repaired packet counts as received.
  EXPECT_EQ(read(5600).entries[2], 1400u);
}

TEST_F(RepairReport, EntryReachingIntoFailedBlockStaysMissing) {
  // Blocks of 2800 bytes; block 1 failed. Entry 1 ends exactly at the boundary
  // and so is counted with block 1 as well.
  write({{0, 1400}, {2, 1400}, {4, 1400}});
  PacketList list = read(7000);
  uint32_t lengths[] = {2800, 0, 1400};
  write_repair_report(list, lengths, 3, 2800, 7000);
  EXPECT_EQ(appended(),
            "# packets repaired: \n"
            "# could not repair packet: \t1\t1400\n"
            "# could not repair packet: \t3\t1400\n");
  EXPECT_EQ(list.entries[1], 0u);
}

TEST_F(RepairReport, ListShorterThanFileEndsWithLostAllLine) {
  write({{0, 1400}, {2, 1400}});
  PacketList list = read(1400);  // 3 entries: 4200 bytes
  uint32_t lengths[] = {10000};
  write_repair_report(list, lengths, 1, 14000, 10000);
  EXPECT_EQ(appended(),
            "# packets repaired: \n1\t1400\n# lost all packets from position 4200 ... 10000\n");
}

TEST_F(RepairReport, NothingMissingWritesNothing) {
  write({{0, 1400}, {1, 1400}});
  PacketList list = read(2800);
  uint32_t lengths[] = {2800};
  write_repair_report(list, lengths, 1, 2800, 2800);
  EXPECT_EQ(appended(), "");
}

class NakList : public ::testing::Test {
 protected:
  std::string p(const char* name) const { return dir_.dir() + name; }
  void nak(uint32_t file_size, uint32_t packet_size) {
    write_nak_list(p("d").c_str(), p("d.SEQ").c_str(), p("d.NAK").c_str(), file_size, packet_size);
  }
  bool exists(const char* name) const {
    struct stat st;
    return stat(p(name).c_str(), &st) == 0;
  }
  TempDir dir_;
};

TEST_F(NakList, ListsMissingPacketsInOrder) {
  std::vector<std::pair<uint32_t, uint32_t>> packets;
  for (uint32_t i = 0; i < 8; ++i)
    if (i != 4) packets.push_back({i, i == 7 ? 200u : 1400u});
  write_file(p("d.SEQ"), seq_text(packets));
  nak(10000, 1400);
  EXPECT_EQ(read_file(p("d.NAK")), "4\n");
}

TEST_F(NakList, CompleteFileCreatesNoListAndEmptiesAnOldOne) {
  std::vector<std::pair<uint32_t, uint32_t>> packets;
  for (uint32_t i = 0; i < 8; ++i) packets.push_back({i, i == 7 ? 200u : 1400u});
  write_file(p("d.SEQ"), seq_text(packets));
  nak(10000, 1400);
  EXPECT_FALSE(exists("d.NAK"));
  write_file(p("d.NAK"), "1\n2\n");
  nak(10000, 1400);
  ASSERT_TRUE(exists("d.NAK"));
  EXPECT_EQ(read_file(p("d.NAK")), "");
}

TEST_F(NakList, FileOfTooManyPacketsGetsNoLines) {
  // 2^28 lines for one announced header would fill the disk.
  write_file(p("d.SEQ"), seq_text({{0, 16}}));
  write_file(p("d.NAK"), "1\n2\n");
  nak(UINT32_MAX, 16);
  ASSERT_TRUE(exists("d.NAK"));
  EXPECT_EQ(read_file(p("d.NAK")), "");
}

TEST_F(NakList, AtMost65536LinesAndAWarningWhenCut) {
  // One-byte packets, nothing received but packet 3: every other packet is missing.
  struct Case {
    uint32_t file_size;
    uint64_t lines;
    const char* warning;  // nullptr: none
  } cases[] = {
      {65537, 65536, nullptr},  // 65,536 missing: all listed
      {65538, 65536, "file d NAK list cut to 65536 of 65537 missing packets (write_nak_list)"},
      {1000000, 65536, "file d NAK list cut to 65536 of 999999 missing packets (write_nak_list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    write_file(p("d.SEQ"), seq_text({{3, 1}}));
    LogCapture log;
    nak(c.file_size, 1);
    const std::string text = read_file(p("d.NAK"));
    EXPECT_EQ(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
    EXPECT_EQ(text.substr(0, 8), "0\n1\n2\n4\n");
    EXPECT_EQ(text.substr(text.size() - 6), "65536\n");  // the first ones, in order
    if (c.warning) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].priority & 7, kLogWarning);
      EXPECT_EQ(log.lines()[0].text, c.warning);
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

TEST_F(NakList, SizeFromDataFileAndPacketSizeFromList) {
  // No size given: the data file's 3000 bytes; packet size from the lines.
  write_file(p("d"), std::string(3000, 'x'));
  write_file(p("d.SEQ"), seq_text({{1, 1400}}));
  nak(0, 0);
  EXPECT_EQ(read_file(p("d.NAK")), "0\n2\n");
  // Without a .SEQ every packet is missing.
  std::remove(p("d.SEQ").c_str());
  nak(3000, 1000);
  EXPECT_EQ(read_file(p("d.NAK")), "0\n1\n2\n");
}

}  // namespace
}  // namespace norrel
