#include "fec/fec_encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fec/fec_info.h"
#include "fec/gf16.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

uint16_t symbol(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1])
                                                                  << 8);
}

// Parity packet i of block j straight from the generator rows, one symbol at a
// time, with the block's bytes past the file's end taken as zero.
std::string expected_parity(const std::string& data, const FecCode& code, uint32_t psz, uint32_t j,
                            uint32_t i) {
  std::string out(psz, '\0');
  const size_t block = size_t{psz} * code.k;
  for (uint32_t s = 0; s < psz / 2; ++s) {
    uint16_t acc = 0;
    for (int c = 0; c < code.k; ++c) {
      size_t off = j * block + static_cast<size_t>(c) * psz + 2 * s;
      std::string two = off + 2 <= data.size() ? data.substr(off, 2)
                        : off < data.size()    ? data.substr(off, 1) + '\0'
                                               : std::string(2, '\0');
      acc ^= gf_multiply(code.matrix[size_t{i} * code.k + c], symbol(two, 0));
    }
    out[2 * s] = static_cast<char>(acc & 0xff);
    out[2 * s + 1] = static_cast<char>(acc >> 8);
  }
  return out;
}

TEST(FecEncoder, LayoutAndParityOfEveryBlock) {
  struct Case {
    uint32_t psz, k, n, fsz;
  } cases[] = {
      {1024, 64, 80, 3 * 64 * 1024 - 100},  // parity 70 of block 2 at 1024 + 38·1024 = 39936
      {1400, 4, 7, 3 * 4 * 1400},           // header area of 1400, full last block
      {512, 2, 3, 3001},                    // header 1024, odd file size
      {8, 1, 3, 20},                        // parity rows are copies
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.psz << " " << tc.k << " " << tc.n);
    TempDir dir;
    std::mt19937 rng(tc.fsz);
    std::string data(tc.fsz, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    write_file(dir.dir() + "news.txt", data);
    ASSERT_EQ(fec_encode_file((dir.dir() + "news.txt").c_str(), (dir.dir() + "f").c_str(), tc.psz,
                              tc.k, tc.n),
              0);
    std::string fec = read_file(dir.dir() + "f");
    const uint32_t header = tc.psz < 1024 ? 1024 : tc.psz;
    const uint32_t blocks = (tc.fsz + tc.psz * tc.k - 1) / (tc.psz * tc.k);
    ASSERT_EQ(fec.size(), header + size_t{blocks} * (tc.n - tc.k) * tc.psz);

    int fd = open((dir.dir() + "f").c_str(), O_RDONLY);
    FecInfo info;
    const char* fault = "unset";
    fec_read_info(fd, &info, &fault);
    close(fd);
    EXPECT_EQ(fault, nullptr);
    EXPECT_EQ(info.Psz, tc.psz);
    EXPECT_EQ(info.k, tc.k);
    EXPECT_EQ(info.n, tc.n);
    EXPECT_EQ(static_cast<uint32_t>(info.Fsz), tc.fsz);
    EXPECT_STREQ(info.Fname, "news.txt");
    struct stat st;
    stat((dir.dir() + "news.txt").c_str(), &st);
    EXPECT_EQ(info.mtime, st.st_mtime);
    EXPECT_EQ(info.header, header);

    FecCode* code = fec_create_code(static_cast<int>(tc.k), static_cast<int>(tc.n));
    ASSERT_NE(code, nullptr);
    for (uint32_t j = 0; j < blocks; ++j)
      for (uint32_t i = tc.k; i < tc.n; ++i) {
        size_t off = header + (size_t{j} * (tc.n - tc.k) + (i - tc.k)) * tc.psz;
        ASSERT_EQ(fec.substr(off, tc.psz), expected_parity(data, *code, tc.psz, j, i))
            << "block " << j << " parity " << i;
      }
    fec_free(code);
  }
}

TEST(FecEncoder, ReferenceRowTwoOfTwoThree) {
  // k 2, n 3: parity = 3·s0 + 2·s1 per little-endian symbol.
  FecCode* code = fec_create_code(2, 3);
  ASSERT_NE(code, nullptr);
  const uint8_t s0[4] = {0x01, 0x00, 0x34, 0x12};
  const uint8_t s1[4] = {0x01, 0x00, 0x00, 0x80};
  uint8_t p[4];
  const uint8_t* src[2] = {s0, s1};
  uint8_t* par[1] = {p};
  fec_encode_block(code, src, par, 4);
  EXPECT_EQ(p[0] | p[1] << 8, 0x0001);  // 3 ^ 2
  EXPECT_EQ(p[2] | p[3] << 8, gf_multiply(3, 0x1234) ^ gf_multiply(2, 0x8000));
  fec_free(code);
}

TEST(FecEncoder, RejectsBadParameters) {
  TempDir dir;
  write_file(dir.dir() + "d", "abc");
  struct Case {
    uint32_t psz, k, n;
  } cases[] = {{0, 1, 2},    {1023, 1, 2}, {65538, 1, 2},
               {1024, 0, 2}, {1024, 3, 2}, {1024, 1, 65537}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.psz << " " << tc.k << " " << tc.n);
    EXPECT_EQ(
        fec_encode_file((dir.dir() + "d").c_str(), (dir.dir() + "f").c_str(), tc.psz, tc.k, tc.n),
        -1);
    struct stat st;
    EXPECT_NE(stat((dir.dir() + "f").c_str(), &st), 0);
  }
  EXPECT_EQ(fec_encode_file((dir.dir() + "none").c_str(), (dir.dir() + "f").c_str(), 1024, 1, 2),
            -1);
}

}  // namespace
}  // namespace norrel
