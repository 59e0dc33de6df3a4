#include "reception/rx_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "core/config.h"
#include "core/text.h"
#include "reception/block.h"
#include "reception/disk_guard.h"
#include "reception/receiver.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class RxBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { copy_text(c_.TempDir, tmp_.dir()); }
  TempDir tmp_;
  ServiceConfig c_{};
};

TEST_F(RxBlockTest, TempFilePathWidensSaveModeWithSign) {
  copy_text(c_.TempDir, "./tmp/");
  EXPECT_EQ(temp_file_path(c_, 12, 3), "./tmp/norrel_12_3.NORREL");
  EXPECT_EQ(temp_file_path(c_, 0, 0), "./tmp/norrel_0_0.NORREL");
  EXPECT_EQ(temp_file_path(c_, 4294967295u, -1), "./tmp/norrel_4294967295_4294967295.NORREL");
  EXPECT_EQ(temp_file_path(c_, 7, -128), "./tmp/norrel_7_4294967168.NORREL");
}

TEST_F(RxBlockTest, FindBlockNeverReturnsFreeSlotAlsoForIdZero) {
  RxBlock table[kBlockTableSize];
  EXPECT_EQ(find_block(table, 0), nullptr);
  table[3].in_use = 1;
  table[3].id = 0;
  table[5].in_use = 1;
  table[5].id = 0;
  EXPECT_EQ(find_block(table, 0), &table[3]);
  table[1].id = 9;  // free slot holding a stale id
  EXPECT_EQ(find_block(table, 9), nullptr);
}

TEST_F(RxBlockTest, SeqHeaderBlockByteForByte) {
  RxBlock b;
  b.id = 10;
  b.fsize = 3000;
  b.packet_size = 1400;
  b.save_mode = 2;
  copy_text(b.fname, "news.txt");
  copy_text(b.fdir, "/news/");
  std::string path = tmp_.dir() + "h.SEQ";
  int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  ASSERT_TRUE(write_seq_header(f, b, mktime(&tm), 699055052u).ok());
  close(f);
  EXPECT_EQ(read_file(path),
            "# Mon Jan 05 07:08:09 2026\n"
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
            "# received segments:\n");
}

TEST_F(RxBlockTest, SegmentValueAndSignedFields) {
  EXPECT_EQ(segment_value(int16_t(0x8000), 1), 32768u);
  EXPECT_EQ(segment_value(5, 2), 131077u);
  EXPECT_EQ(segment_value(-1, 0), 4294967295u);
  RxBlock b;
  b.fsize = 0x80000000u;
  b.rcv_flags = int8_t(0x83);
  b.save_mode = -1;
  std::string path = tmp_.dir() + "s.SEQ";
  int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(write_seq_header(f, b, 0, 0).ok());
  close(f);
  std::string text = read_file(path);
  EXPECT_NE(text.find("\nfsize=-2147483648;\n"), std::string::npos);
  EXPECT_NE(text.find("\nrcv_flags=-125;\n"), std::string::npos);
  EXPECT_NE(text.find("\nsave_mode=-1;\n"), std::string::npos);
}

// Packet lines are "%d\t%d\n" of the two numbers taken as signed, and reach
// the file only with seq_flush, in one piece.
TEST_F(RxBlockTest, SeqLinesAsSignedDecimalsWrittenOnFlush) {
  struct Case {
    uint32_t number, length;
    const char* line;
  } cases[] = {
      {0, 1400, "0\t1400\n"},
      {9, 10, "9\t10\n"},
      {2147483647u, 16480, "2147483647\t16480\n"},
      {2147483648u, 1, "-2147483648\t1\n"},
      {4294967295u, 4294967295u, "-1\t-1\n"},
      {1000000000u, 0, "1000000000\t0\n"},
  };
  RxBlock b;
  std::string path = tmp_.dir() + "l.SEQ";
  b.seq_file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(b.seq_file, 0);
  std::string want;
  for (const Case& c : cases) {
    seq_add_line(&b, c.number, c.length);
    want += c.line;
  }
  EXPECT_EQ(read_file(path), "");
  EXPECT_TRUE(seq_flush(&b).ok());
  EXPECT_EQ(read_file(path), want);
  // More lines than the buffer holds: written as it fills, none lost.
  for (uint32_t n = 0; n < 2000; ++n) {
    seq_add_line(&b, 4294967295u - n, n);
    want += std::to_string(-1 - int64_t(n)) + "\t" + std::to_string(n) + "\n";
  }
  EXPECT_TRUE(seq_flush(&b).ok());
  EXPECT_EQ(read_file(path), want);
  close(b.seq_file);
}

// A failed write of the file or its .SEQ comes back as the call that failed
// and its errno, which the caller's line shows; lines that failed are dropped.
TEST_F(RxBlockTest, FailedWritesCarryTheirCallAndErrno) {
  std::string plain = tmp_.dir() + "r.NORREL";
  write_file(plain, "x");
  enum Target { kFull, kReadOnly, kClosedRecord };
  enum Call { kHeader, kLines, kPayloads };
  struct Case {
    Target target;
    Call call;
    const char* step;
    int err;
  } cases[] = {
      {kFull, kHeader, "write", ENOSPC},
      {kReadOnly, kHeader, "write", EBADF},
      {kFull, kLines, "write", ENOSPC},
      {kReadOnly, kLines, "write", EBADF},
      {kFull, kPayloads, "pwritev", ENOSPC},
      {kReadOnly, kPayloads, "pwritev", EBADF},
      {kClosedRecord, kPayloads, "pwritev", EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    int fd = c.target == kFull ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                               : open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RxBlock b;
    b.seq_file = fd;
    b.temp_file = fd;
    b.close_failed = c.target == kClosedRecord;
    uint8_t bytes[64] = {};
    iovec iov[2] = {{bytes, 32}, {bytes + 32, 32}};
    Status s;
    switch (c.call) {
      case kHeader:
        s = write_seq_header(fd, b, 0, 1);
        break;
      case kLines:
        seq_add_line(&b, 1, 64);
        s = seq_flush(&b);
        EXPECT_EQ(b.seq_pending, 0u);
        break;
      case kPayloads:
        s = block_write_payloads(&b, iov, 2, 0);
        break;
    }
    EXPECT_FALSE(s.ok());
    EXPECT_STREQ(s.step(), c.step);
    EXPECT_EQ(s.error(), c.err);
    close(fd);
  }
}

TEST_F(RxBlockTest, ReleaseDeletesFilesOfStartedRecordOnly) {
  RxBlock b;
  b.in_use = 1;
  b.started = 1;
  b.save_mode = 2;
  copy_text(b.temp_path, temp_file_path(c_, 1, 2));
  copy_text(b.seq_path, std::string(b.temp_path) + ".SEQ");
  b.temp_file = open(b.temp_path, O_WRONLY | O_CREAT, 0644);
  b.seq_file = open(b.seq_path, O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(temp_path_claim(b.temp_path));
  b.temp_registered = 1;
  std::string temp = b.temp_path, seq = b.seq_path;
  block_release(&b);
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
  EXPECT_NE(access(seq.c_str(), F_OK), 0);
  EXPECT_EQ(b.in_use, 0);
  EXPECT_EQ(b.temp_file, -1);
  EXPECT_FALSE(temp_path_held(temp.c_str()));

  // A finished record (files closed) only frees its slot.
  write_file(temp, "kept");
  RxBlock done;
  done.in_use = 1;
  done.save_mode = 2;
  copy_text(done.temp_path, temp);
  block_release(&done);
  EXPECT_EQ(read_file(temp), "kept");
}

TEST_F(RxBlockTest, TempPathRegistryHoldsOnce) {
  EXPECT_TRUE(temp_path_claim("/x/a"));
  EXPECT_FALSE(temp_path_claim("/x/a"));
  EXPECT_TRUE(temp_path_held("/x/a"));
  temp_path_unclaim("/x/a");
  EXPECT_FALSE(temp_path_held("/x/a"));
  EXPECT_TRUE(temp_path_claim("/x/a"));
  temp_path_unclaim("/x/a");
}

}  // namespace
}  // namespace norrel
