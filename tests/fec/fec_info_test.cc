#include "fec/fec_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/text.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

FecInfo sample(uint32_t psz) {
  FecInfo info{};
  info.Psz = psz;
  info.k = 64;
  info.n = 80;
  info.fill = -3;
  info.r = 16;
  info.Fsz = 20000;
  copy_text(info.Fname, "news:today.txt");
  info.mtime = 1700000000;
  info.ctime = 1700000001;
  return info;
}

std::string header_line(const std::string& body) {
  return body + std::string(1024 - body.size(), '\0');
}

TEST(FecInfo, WriteThenReadGivesEveryFieldAndLeavesFileBehindArea) {
  struct Case {
    uint32_t psz;
    uint32_t area;
  } cases[] = {{512, 1024}, {1024, 1024}, {1400, 1400}, {4096, 4096}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.psz);
    TempDir dir;
    std::string path = dir.dir() + "f.FEC";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FecInfo out = sample(tc.psz);
    EXPECT_EQ(fec_write_info(fd, &out), tc.area);
    EXPECT_EQ(out.header, tc.area);
    EXPECT_STREQ(out.magic, "FEC0001");
    // Trailing bytes must not be taken for header.
    ASSERT_EQ(write(fd, "PARITY", 6), 6);

    std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), tc.area + 6);
    std::string line = "FEC0001;Psz:" + std::to_string(tc.psz) +
                       ";k:64;n:80;fill:-3;r:16;Fsz:20000;Fname:news:today.txt;mtime:1700000000;"
                       "ctime:1700000001;header:" +
                       std::to_string(tc.area) + ";\n";
    EXPECT_EQ(bytes.substr(0, 1024), header_line(line));
    // The 1024-byte block repeats, cut to the area.
    for (size_t off = 1024; off < tc.area; ++off) ASSERT_EQ(bytes[off], bytes[off - 1024]) << off;

    lseek(fd, 0, SEEK_SET);
    FecInfo in;
    const char* fault = "unset";
    EXPECT_EQ(fec_read_info(fd, &in, &fault), tc.area);
    EXPECT_EQ(fault, nullptr);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(tc.area));
    EXPECT_STREQ(in.magic, "FEC0001");
    EXPECT_EQ(in.Psz, tc.psz);
    EXPECT_EQ(in.k, 64u);
    EXPECT_EQ(in.n, 80u);
    EXPECT_EQ(in.fill, -3);
    EXPECT_EQ(in.r, 16u);
    EXPECT_EQ(in.Fsz, 20000);
    EXPECT_STREQ(in.Fname, "news:today.txt");
    EXPECT_EQ(in.mtime, 1700000000);
    EXPECT_EQ(in.ctime, 1700000001);
    EXPECT_EQ(in.header, tc.area);
    close(fd);
  }
}

TEST(FecInfo, ReadStopsAtEndOfFileInsideHeaderArea) {
  TempDir dir;
  std::string path = dir.dir() + "f.FEC";
  write_file(path, header_line("FEC0001;Psz:4096;k:4;n:6;fill:0;r:0;Fsz:10;Fname:a;mtime:0;"
                               "ctime:0;header:4096;\n") +
                       std::string(100, 'x'));
  int fd = open(path.c_str(), O_RDONLY);
  FecInfo info;
  EXPECT_EQ(fec_read_info(fd, &info), 1124u);
  EXPECT_EQ(info.header, 4096u);
  close(fd);
}

struct ParseCase {
  const char* name;
  std::string line;
  const char* fault;  // nullptr = accepted
};

TEST(FecInfo, ParseAcceptsAndRejects) {
  const std::string good_tail = ";Fname:a;mtime:5;ctime:6;header:1024;\n";
  const ParseCase cases[] = {
      {"other magic", "XYZ;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1" + good_tail, nullptr},
      {"keys are not compared", "M;a:2;b:1;c:2;d:0;e:0;f:1" + good_tail, nullptr},
      {"only NUL bytes", "", "no ';' after the magic"},
      {"no ':' for Fname", "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1;", "no ':' for Fname"},
      {"no ';' after k", "M;Psz:2;k:1", "no ';' after k"},
      {"no ';' after ctime", "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1;Fname:a;mtime:5;ctime:6",
       "no ';' after ctime"},
      {"magic of 8 characters", "FEC00001;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1" + good_tail,
       "magic too long"},
      {"name of 256 characters",
       "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1;Fname:" + std::string(256, 'n') + ";mtime:0;ctime:0;\n",
       "Fname too long"},
      {"Psz 0", "M;Psz:0;k:1;n:2;fill:0;r:0;Fsz:1" + good_tail, "Psz is 0"},
      {"odd Psz", "M;Psz:1401;k:1;n:2;fill:0;r:0;Fsz:1" + good_tail, "Psz is odd"},
      {"Psz past a datagram", "M;Psz:65538;k:1;n:2;fill:0;r:0;Fsz:1" + good_tail, "Psz too large"},
      {"k 0", "M;Psz:2;k:0;n:2;fill:0;r:0;Fsz:1" + good_tail, "k is 0"},
      {"n 0", "M;Psz:2;k:1;n:;fill:0;r:0;Fsz:1" + good_tail, "n is 0"},
      {"k > n", "M;Psz:2;k:3;n:2;fill:0;r:0;Fsz:1" + good_tail, "k > n"},
      {"n > 65536", "M;Psz:2;k:3;n:65537;fill:0;r:0;Fsz:1" + good_tail, "n > 65536"},
      {"code of 2049 x 2049", "M;Psz:2;k:2049;n:2049;fill:0;r:0;Fsz:1" + good_tail,
       "k * n too large"},
      {"code of 2048 x 2048", "M;Psz:2;k:2048;n:2048;fill:0;r:0;Fsz:1" + good_tail, nullptr},
      {"4 GiB in 2-byte packets", "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:-1" + good_tail,
       "too many packets for Psz"},
      {"value past 32 bits", "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:99999999999" + good_tail,
       "value out of range"},
  };
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string buf = header_line(tc.line);
    FecInfo info;
    const char* fault = fec_parse_info(buf.data(), buf.size(), &info);
    if (tc.fault)
      EXPECT_STREQ(fault, tc.fault);
    else
      EXPECT_EQ(fault, nullptr) << fault;
  }
}

TEST(FecInfo, PositionalQuirksOfTheLine) {
  FecInfo info;
  // Fname keeps its ':'; with no ':' for header the area is 1024 bytes.
  std::string colon =
      header_line("FEC0001;Psz:2;k:1;n:2;fill:0;r:0;Fsz:7;Fname:a:b;mtime:9;ctime:1;\n");
  ASSERT_EQ(fec_parse_info(colon.data(), colon.size(), &info), nullptr);
  EXPECT_STREQ(info.Fname, "a:b");
  EXPECT_EQ(info.mtime, 9);
  EXPECT_EQ(info.ctime, 1);
  EXPECT_EQ(info.header, 1024u);
  // A field without its own ':' takes the number behind the next one.
  std::string borrow =
      header_line("M;Psz:2;k:4;n;fill:6;r:0;Fsz:7;Fname:x;mtime:0;ctime:0;header:1400;\n");
  ASSERT_EQ(fec_parse_info(borrow.data(), borrow.size(), &info), nullptr);
  EXPECT_EQ(info.n, 6u);
  EXPECT_EQ(info.header, 1400u);
  // A size printed negative by a 32-bit sender reads back as the same 32 bits.
  std::string big =
      header_line("M;Psz:1400;k:1;n:2;fill:0;r:0;Fsz:-1294967296;Fname:x;mtime:0;ctime:0;\n");
  ASSERT_EQ(fec_parse_info(big.data(), big.size(), &info), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(info.Fsz), 3000000000u);
}

TEST(FecInfo, AreaWithoutNulIsRejectedAndShortBufferCountsAsNul) {
  FecInfo info;
  std::string full(1024, ';');
  EXPECT_STREQ(fec_parse_info(full.data(), full.size(), &info), "no NUL in the first 1024 bytes");
  // A NUL at 1024 or later does not count: the line must end inside the block.
  std::string longer = std::string(1024, 'a') + std::string(10, '\0');
  EXPECT_STREQ(fec_parse_info(longer.data(), longer.size(), &info),
               "no NUL in the first 1024 bytes");
  std::string shorter = "M;Psz:2;k:1;n:2;fill:0;r:0;Fsz:1;Fname:a;mtime:0;ctime:0;";
  EXPECT_EQ(fec_parse_info(shorter.data(), shorter.size(), &info), nullptr);
}

}  // namespace
}  // namespace norrel
