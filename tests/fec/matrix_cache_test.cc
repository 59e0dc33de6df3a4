#include "fec/matrix_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fec/fec_code.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr char kGenerate[] = "generate vdm matrix with k=64, n=80, GF_SIZE=65535";

struct CodeDeleter {
  void operator()(FecCode* c) const { fec_free(c); }
};
using CodePtr = std::unique_ptr<FecCode, CodeDeleter>;

uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

bool same_matrix(const FecCode* a, const FecCode* b) {
  return a->k == b->k && a->n == b->n &&
         std::memcmp(a->matrix, b->matrix, 2 * static_cast<size_t>(a->k) * a->n) == 0;
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(MatrixCache, FirstLoadWritesFileSecondReadsItBack) {
  TempDir dir;
  CodePtr fresh(fec_create_code(64, 80));
  ASSERT_TRUE(fresh);
  const std::string path = dir.dir() + "fec_matrix64x80.VDM";

  LogCapture first;
  CodePtr a(fec_load_code(64, 80, dir.dir().c_str()));
  ASSERT_TRUE(a);
  EXPECT_TRUE(first.contains(kGenerate));
  EXPECT_TRUE(first.contains("write vdm matrix to file " + path));
  EXPECT_TRUE(same_matrix(a.get(), fresh.get()));

  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 10256u);
  EXPECT_EQ(u32_at(bytes, 4), 64u);
  EXPECT_EQ(u32_at(bytes, 8), 80u);
  // Elements little-endian behind the 16-byte head, top rows the identity.
  EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 1);
  EXPECT_EQ(static_cast<uint8_t>(bytes[17]), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 16, fresh->matrix, 10240), 0);
  EXPECT_EQ(files_in(dir.path()), 1u);  // no temporary left behind

  LogCapture second;
  CodePtr b(fec_load_code(64, 80, dir.dir().c_str()));
  ASSERT_TRUE(b);
  EXPECT_TRUE(second.texts().empty());
  EXPECT_TRUE(same_matrix(b.get(), fresh.get()));
  EXPECT_EQ(b->check, fec_check_word(*b));
}

TEST(MatrixCache, InvalidFilesAreRebuiltAndReplaced) {
  CodePtr fresh(fec_create_code(4, 7));
  ASSERT_TRUE(fresh);
  TempDir good_dir;
  CodePtr seed(fec_load_code(4, 7, good_dir.dir().c_str()));
  const std::string good = read_file(good_dir.dir() + "fec_matrix4x7.VDM");
  ASSERT_EQ(good.size(), 16u + 2 * 4 * 7);

  auto patch = [](std::string b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  std::string not_identity = good;
  not_identity[16] = 2;
  // Parity rows start behind the 4x4 identity, at byte 16 + 32.
  std::string parity_bit = good;
  parity_bit[48] ^= 0x40;
  std::string parity_swapped = good;
  std::swap_ranges(parity_swapped.begin() + 50, parity_swapped.begin() + 52,
                   parity_swapped.begin() + 52);
  ASSERT_NE(parity_swapped, good);
  std::string last_row = good;
  last_row[good.size() - 1] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 2)},
      {"one byte too long", good + "x"},
      {"empty", ""},
      {"n of 0 in the head", patch(good, 8, 0)},
      {"k of the head differs", patch(good, 4, 5)},
      // Same size as a 4x7 file, but the matrix of another shape.
      {"head says 7x4", patch(patch(good, 4, 7), 8, 4)},
      {"top rows not the identity", not_identity},
      {"one bit of a parity element", parity_bit},
      {"two parity elements swapped", parity_swapped},
      {"last element of the last row", last_row},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.dir() + "fec_matrix4x7.VDM";
    write_file(path, tc.bytes);
    LogCapture log;
    CodePtr code(fec_load_code(4, 7, dir.dir().c_str()));
    ASSERT_TRUE(code);
    EXPECT_TRUE(same_matrix(code.get(), fresh.get()));
    EXPECT_TRUE(log.contains("matrix file " + path + " invalid - rebuilt"));
    EXPECT_TRUE(log.contains("write vdm matrix to file " + path));
    std::string now = read_file(path);
    EXPECT_EQ(now.substr(4), good.substr(4, 8) + now.substr(12, 4) + good.substr(16));
  }
}

TEST(MatrixCache, UnwritableDirectoryLogsAndStillGivesCode) {
  TempDir dir;
  const std::string missing = dir.dir() + "no/such/";
  LogCapture log;
  CodePtr code(fec_load_code(2, 3, missing.c_str()));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->matrix[2 * 2 + 0], 0x0003);
  EXPECT_EQ(code->matrix[2 * 2 + 1], 0x0002);
  bool logged = false;
  for (const auto& l : log.lines())
    if (l.priority == 11 &&
        l.text == "open(wb, " + missing + "fec_matrix2x3.VDM) failed (No such file or directory)")
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(MatrixCache, NameDoesNotFitGivesCodeWithoutFile) {
  std::string dir(300, 'd');
  dir += "/";
  EXPECT_EQ(fec_matrix_path(dir.c_str(), 2, 3), "");
  EXPECT_EQ(fec_matrix_path("./", 64, 80), "./fec_matrix64x80.VDM");
  CodePtr code(fec_load_code(2, 3, dir.c_str()));
  EXPECT_TRUE(code);
}

TEST(MatrixCache, OutOfRangeShapeHasNoCode) {
  TempDir dir;
  EXPECT_EQ(fec_load_code(3, 2, dir.dir().c_str()), nullptr);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

}  // namespace
}  // namespace norrel
