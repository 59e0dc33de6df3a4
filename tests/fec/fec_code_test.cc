#include "fec/fec_code.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "fec/gf16.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

std::vector<uint16_t> row(const FecCode* code, int r) {
  const uint16_t* p = code->matrix + static_cast<size_t>(r) * code->k;
  return std::vector<uint16_t>(p, p + code->k);
}

TEST(FecCreateCode, ReferenceGeneratorRows) {
  FecCode* c23 = fec_create_code(2, 3);
  ASSERT_NE(c23, nullptr);
  EXPECT_THAT(row(c23, 2), ElementsAre(0x0003, 0x0002));
  fec_free(c23);

  FecCode* c35 = fec_create_code(3, 5);
  ASSERT_NE(c35, nullptr);
  EXPECT_THAT(row(c35, 3), ElementsAre(0x000F, 0x0008, 0x0006));
  EXPECT_THAT(row(c35, 4), ElementsAre(0x002D, 0x0030, 0x001C));
  fec_free(c35);

  FecCode* c47 = fec_create_code(4, 7);
  ASSERT_NE(c47, nullptr);
  EXPECT_THAT(row(c47, 4), ElementsAre(0x0077, 0x0040, 0x0038, 0x000E));
  for (int r = 0; r < 4; ++r) {
    std::vector<uint16_t> unit(4, 0);
    unit[r] = 1;
    EXPECT_EQ(row(c47, r), unit);
  }
  fec_free(c47);

  FecCode* c1 = fec_create_code(1, 5);
  ASSERT_NE(c1, nullptr);
  for (int r = 0; r < 5; ++r) EXPECT_THAT(row(c1, r), ElementsAre(0x0001)) << r;
  fec_free(c1);
}

TEST(FecCreateCode, LargeCodesMatchAnIndependentConstruction) {
  // V's top inverted by Gauss-Jordan and multiplied out element by element.
  for (auto [k, n] : {std::pair{64, 80}, std::pair{100, 140}}) {
    FecCode* code = fec_create_code(k, n);
    ASSERT_NE(code, nullptr);
    const size_t kk = static_cast<size_t>(k);
    std::vector<uint16_t> v(static_cast<size_t>(n) * kk, 0);
    v[0] = 1;
    for (int r = 1; r < n; ++r) {
      uint16_t x = 1;
      const uint16_t point = gf_tables().power[r - 1];
      for (size_t c = 0; c < kk; ++c) {
        v[r * kk + c] = x;
        x = gf_multiply(x, point);
      }
    }
    std::vector<uint16_t> w(v.begin(), v.begin() + static_cast<long>(kk * kk));
    ASSERT_EQ(gf_invert_matrix_table(w.data(), k), 0);
    for (int r = k; r < n; ++r) {
      for (size_t c = 0; c < kk; ++c) {
        uint16_t want = 0;
        for (size_t i = 0; i < kk; ++i) want ^= gf_multiply(v[r * kk + i], w[i * kk + c]);
        ASSERT_EQ(code->matrix[r * kk + c], want) << k << "/" << n << " row " << r << " col " << c;
      }
    }
    fec_free(code);
  }
}

TEST(FecCreateCode, SameMatrixAsTheVandermondeSteps) {
  // V with row 0 = e_0 and row r = powers of alpha^(r-1); its top inverted by
  // the Vandermonde inversion; G = V · that, top rows the identity. Shapes
  // with one source, rows up to the field's last point, and large k.
  struct Shape {
    int k, n;
  } shapes[] = {{1, 5}, {2, 3}, {5, 5}, {3, 65536}, {2, 65536}, {64, 80}, {255, 510}, {1000, 1003}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.k << "/" << s.n);
    const size_t kk = static_cast<size_t>(s.k), nn = static_cast<size_t>(s.n);
    std::vector<uint16_t> v(nn * kk, 0), want(nn * kk, 0);
    v[0] = 1;
    for (size_t r = 1; r < nn; ++r)
      for (size_t c = 0; c < kk; ++c)
        v[r * kk + c] = gf_tables().power[gf_reduce_exponent(static_cast<uint64_t>(r - 1) * c)];
    gf_invert_vandermonde(v.data(), s.k);
    if (s.n > s.k)
      gf_matrix_product(v.data() + kk * kk, v.data(), want.data() + kk * kk, s.n - s.k, s.k, s.k);
    for (size_t i = 0; i < kk; ++i) want[i * kk + i] = 1;
    FecCode* code = fec_create_code(s.k, s.n);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(0, std::memcmp(code->matrix, want.data(), nn * kk * 2));
    fec_free(code);
  }
}

TEST(FecCreateCode, SquareCodeIsTheIdentity) {
  FecCode* c = fec_create_code(4, 4);
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(std::vector<uint16_t>(c->matrix, c->matrix + 16),
              ElementsAreArray({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  fec_free(c);
}

struct Captured {
  Mutex mu;
  std::vector<std::pair<int, std::string>> lines GUARDED_BY(mu);
};

TEST(FecCreateCode, OutOfRangeParametersFailWithBothTexts) {
  Captured cap;
  log_set_observer([&cap](int prio, std::string_view msg) {
    MutexLock lock(cap.mu);
    cap.lines.emplace_back(prio, std::string(msg));
  });
  struct Case {
    int k, n;
  } cases[] = {{3, 2}, {65537, 65537}, {4, 65537}, {0, 4}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_create_code(c.k, c.n), nullptr);
    const std::string want = "Invalid parameters k " + std::to_string(c.k) + " n " +
                             std::to_string(c.n) + " GF_SIZE 65535";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "\n");
    MutexLock lock(cap.mu);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines.back().first & 7, kLogErr);  // the observer sees facility | severity
    EXPECT_THAT(cap.lines.back().second, testing::HasSubstr(want));
  }
  {
    MutexLock lock(cap.mu);
    cap.lines.clear();
  }
  FecCode* code = fec_create_code(64, 80);
  log_set_observer(nullptr);
  ASSERT_NE(code, nullptr);
  MutexLock lock(cap.mu);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].first & 7, kLogDebug);
  EXPECT_THAT(cap.lines[0].second,
              testing::HasSubstr("generate vdm matrix with k=64, n=80, GF_SIZE=65535"));
  fec_free(code);
}

TEST(FecFree, RejectsForeignObjectsAndChecksTheWord) {
  FecCode* code = fec_create_code(8, 12);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->check, static_cast<uint32_t>(8 ^ 12) ^
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code->matrix)) ^
                             kFecCheckConstant);
  FecCode fake = *code;
  fake.k = 9;  // no longer matches its word
  testing::internal::CaptureStderr();
  fec_free(&fake);
  fec_free(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "bad parameters to fec_free\nbad parameters to fec_free\n");
  testing::internal::CaptureStderr();
  fec_free(code);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#if defined(__SANITIZE_ADDRESS__)
#define NORREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORREL_ASAN 1
#endif
#endif

TEST(FecAllocDeathTest, ExitsWithItsLabel) {
#ifdef NORREL_ASAN
  GTEST_SKIP() << "AddressSanitizer aborts on an impossible allocation instead of failing it";
#endif
  EXPECT_EXIT(fec_alloc(~size_t{0} / 2, "bufSrc"), testing::ExitedWithCode(1),
              "-- malloc failure allocating bufSrc\n");
}

// ---------------------------------------------------------------------------
// Decoding matrix rows.

// An index list the way the repair fills it: present sources at their own
// position, lost ones take the present parity packets in increasing order.
std::vector<int32_t> index_for(int k, int n, const std::vector<int>& lost_src,
                               const std::vector<int>& lost_par) {
  std::vector<int32_t> idx(static_cast<size_t>(k));
  std::iota(idx.begin(), idx.end(), 0);
  int next = k;
  for (int i : lost_src) {
    while (std::find(lost_par.begin(), lost_par.end(), next) != lost_par.end()) ++next;
    idx[i] = next++;
  }
  (void)n;
  return idx;
}

std::vector<int> random_subset(std::mt19937& rng, int from, int to, int count) {
  std::vector<int> all(static_cast<size_t>(to - from));
  std::iota(all.begin(), all.end(), from);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(static_cast<size_t>(count));
  std::sort(all.begin(), all.end());
  return all;
}

void expect_rows_match_full_inversion(const FecCode* code, const std::vector<int32_t>& idx) {
  const int k = code->k;
  uint16_t* full = fec_decoding_matrix(code, idx.data());
  ASSERT_NE(full, nullptr);
  std::vector<uint16_t> rows(static_cast<size_t>(k) * k);
  std::vector<int32_t> lost(static_cast<size_t>(k));
  const int e = fec_decoding_rows(code, idx.data(), rows.data(), lost.data());
  int want_e = 0;
  for (int i = 0; i < k; ++i) {
    if (idx[i] < k) {
      for (int c = 0; c < k; ++c) ASSERT_EQ(full[static_cast<size_t>(i) * k + c], c == i ? 1 : 0);
      continue;
    }
    ASSERT_LT(want_e, e);
    ASSERT_EQ(lost[want_e], i);
    ASSERT_EQ(0, std::memcmp(rows.data() + static_cast<size_t>(want_e) * k,
                             full + static_cast<size_t>(i) * k, static_cast<size_t>(k) * 2))
        << "row of position " << i;
    ++want_e;
  }
  EXPECT_EQ(e, want_e);
  fec_release(full);
}

TEST(FecDecodingRows, IdenticalToFullInversion) {
  std::mt19937 rng(21);
  struct Shape {
    int k, n;
  } shapes[] = {{1, 2}, {2, 3}, {8, 12}, {64, 80}, {100, 140}, {64, 200}, {300, 400}};
  // The last two lose enough for the rows to be interpolated rather than solved.
  for (const Shape& s : shapes) {
    FecCode* code = fec_create_code(s.k, s.n);
    ASSERT_NE(code, nullptr);
    const int m = s.n - s.k;
    for (int trial = 0; trial < 20; ++trial) {
      const int e = static_cast<int>(rng() % (std::min(m, s.k) + 1));
      const int par_lost = static_cast<int>(rng() % (m - e + 1));
      auto idx = index_for(s.k, s.n, random_subset(rng, 0, s.k, e),
                           random_subset(rng, s.k, s.n, par_lost));
      SCOPED_TRACE(testing::Message() << s.k << "/" << s.n << " trial " << trial);
      expect_rows_match_full_inversion(code, idx);
    }
    // Worst cases: as many lost as parity, at the front and at the back.
    const int e = std::min(m, s.k);
    std::vector<int> front(static_cast<size_t>(e)), back(static_cast<size_t>(e));
    std::iota(front.begin(), front.end(), 0);
    std::iota(back.begin(), back.end(), s.k - e);
    expect_rows_match_full_inversion(code, index_for(s.k, s.n, front, {}));
    expect_rows_match_full_inversion(code, index_for(s.k, s.n, back, {}));
    fec_free(code);
  }
}

TEST(FecDecodingRows, FailuresMatchTheFullForm) {
  FecCode* code = fec_create_code(8, 12);
  ASSERT_NE(code, nullptr);
  std::vector<uint16_t> rows(64);
  struct Case {
    std::vector<int32_t> idx;
    const char* text;
  } cases[] = {
      {{0, 1, 12, 3, 4, 5, 6, 7}, "decode: invalid index 12 (max 11)\n"},
      {{0, 8, 2, 8, 4, 5, 6, 7}, "XXX pivot not found!\n"},  // one parity packet in two places
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_decoding_matrix(code, c.idx.data()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_decoding_rows(code, c.idx.data(), rows.data(), nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
  // A present packet names another source position: still the unit row e_i.
  std::vector<int32_t> odd = {0, 1, 5, 3, 9, 5, 6, 7};
  expect_rows_match_full_inversion(code, odd);
  fec_free(code);

  // The same with more losses than a small system holds.
  FecCode* wide = fec_create_code(64, 200);
  ASSERT_NE(wide, nullptr);
  std::vector<int> lost(60);
  std::iota(lost.begin(), lost.end(), 2);
  std::vector<int32_t> twice = index_for(64, 200, lost, {});
  twice[40] = twice[10];
  std::vector<uint16_t> wide_rows(64 * 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fec_decoding_matrix(wide, twice.data()), nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(text.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(fec_decoding_rows(wide, twice.data(), wide_rows.data(), nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text);
  std::vector<int32_t> odd_wide = index_for(64, 200, lost, {});
  odd_wide[0] = 5;  // present, naming another position
  expect_rows_match_full_inversion(wide, odd_wide);
  fec_free(wide);
}

// ---------------------------------------------------------------------------
// Block decode through files.

class TempFile {
 public:
  explicit TempFile(const std::string& tag) {
    path_ = testing::TempDir() + "fec_code_test_" + tag + "_XXXXXX";
    fd_ = mkstemp(path_.data());
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  void put(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<uint8_t> get() const {
    std::vector<uint8_t> out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Parity packets of one block: packet positions past the data count as zeros.
std::vector<uint8_t> encode_block(const FecCode* code, const uint8_t* data, size_t block_length,
                                  uint32_t psz) {
  const int k = code->k, n = code->n;
  std::vector<uint8_t> parity(static_cast<size_t>(n - k) * psz, 0);
  std::vector<uint16_t> src(psz / 2), acc(psz / 2);
  for (int i = k; i < n; ++i) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int c = 0; c < k; ++c) {
      std::fill(src.begin(), src.end(), 0);
      const size_t off = static_cast<size_t>(c) * psz;
      if (off < block_length)
        std::memcpy(src.data(), data + off, std::min<size_t>(psz, block_length - off));
      const uint16_t g = code->matrix[static_cast<size_t>(i) * k + c];
      if (g != 0) gf_accumulate_product_table(acc.data(), src.data(), g, psz / 2);
    }
    std::memcpy(parity.data() + static_cast<size_t>(i - k) * psz, acc.data(), psz);
  }
  return parity;
}

struct BlockFixture {
  BlockFixture(int k_, int n_, uint32_t psz_, uint32_t length_, uint32_t seed)
      : k(k_), n(n_), psz(psz_), length(length_), data("data"), fec("fec") {
    code = fec_create_code(k, n);
    std::mt19937 rng(seed);
    original.resize(length);
    for (auto& b : original) b = static_cast<uint8_t>(rng());
    // A FEC file with a header area in front, as in the real layout.
    std::vector<uint8_t> fec_bytes(kHeader, 0xEE);
    auto parity = encode_block(code, original.data(), length, psz);
    fec_bytes.insert(fec_bytes.end(), parity.begin(), parity.end());
    fec.put(fec_bytes);
  }
  ~BlockFixture() { fec_free(code); }

  // Writes the data file with the lost packets overwritten by garbage.
  void damage(const std::vector<int>& lost) {
    std::vector<uint8_t> d = original;
    for (int i : lost) {
      const size_t off = static_cast<size_t>(i) * psz;
      for (size_t b = off; b < std::min<size_t>(off + psz, length); ++b)
        d[b] = static_cast<uint8_t>(~d[b] ^ 0x5A);
    }
    data.put(d);
  }
  FecBlockFiles files() const { return {data.fd(), 0, fec.fd(), kHeader, data.fd(), 0}; }

  static constexpr int64_t kHeader = 1400;
  int k, n;
  uint32_t psz, length;
  TempFile data, fec;
  FecCode* code;
  std::vector<uint8_t> original;
};

TEST(FecDecodeBlock, RoundTripsLosingAnyParityCountOfPackets) {
  std::mt19937 rng(31);
  struct Shape {
    int k, n;
    uint32_t psz, length;
  } shapes[] = {
      {64, 80, 1400, 64 * 1400},  // the usual shape
      {8, 12, 1024, 3616},        // last block: 4 data packets, the fourth 544 bytes
      {8, 12, 1024, 8192},       {1, 3, 2, 2}, {20, 40, 130, 20 * 130 - 1},  // odd block length
      {5, 10, 4096, 5 * 4096},
  };
  for (const Shape& s : shapes) {
    BlockFixture f(s.k, s.n, s.psz, s.length, rng());
    ASSERT_NE(f.code, nullptr);
    const int m = s.n - s.k;
    const int d = static_cast<int>((s.length + s.psz - 1) / s.psz);
    for (int trial = 0; trial < 12; ++trial) {
      int e = std::min(m, s.k);
      if (trial >= 3) e = 1 + static_cast<int>(rng() % std::min(m, s.k));
      std::vector<int> lost;
      if (trial == 0) {
        for (int i = 0; i < e; ++i) lost.push_back(i);  // the front
      } else if (trial == 1) {
        for (int i = s.k - e; i < s.k; ++i)
          lost.push_back(i);  // the back, past the data for short blocks
      } else {
        lost = random_subset(rng, 0, s.k, e);
      }
      const auto lost_par = random_subset(rng, s.k, s.n, m - e);
      auto idx = index_for(s.k, s.n, lost, lost_par);
      SCOPED_TRACE(testing::Message()
                   << s.k << "/" << s.n << " psz " << s.psz << " trial " << trial);

      f.damage(lost);
      int want_written = 0;
      for (int i : lost) want_written += i < d ? 1 : 0;
      ASSERT_EQ(fec_decode_block(f.files(), idx.data(), s.k, s.psz, s.length, f.code),
                want_written);
      ASSERT_EQ(f.data.get(), f.original);

      f.damage(lost);
      ASSERT_EQ(fec_decode_block_reference(f.files(), idx.data(), s.k, s.psz, s.length, f.code),
                want_written);
      ASSERT_EQ(f.data.get(), f.original);
    }
  }
}

TEST(FecDecodeBlock, WritesTheSameBytesAsTheReferenceOnAnyInput) {
  // Damaged parity makes garbage, but the same garbage: the two forms do the
  // same arithmetic on the same bytes.
  std::mt19937 rng(32);
  BlockFixture f(16, 24, 1400, 16 * 1400 - 700, 7);
  std::vector<uint8_t> noise(8 * 1400 + 1400);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  f.fec.put(noise);
  const std::vector<int> lost = {0, 3, 4, 5, 9, 14, 15};
  auto idx = index_for(16, 24, lost, {10 + 16});
  f.damage(lost);
  ASSERT_EQ(fec_decode_block(f.files(), idx.data(), 16, 1400, f.length, f.code), 7);
  const auto fast = f.data.get();
  f.damage(lost);
  ASSERT_EQ(fec_decode_block_reference(f.files(), idx.data(), 16, 1400, f.length, f.code), 7);
  EXPECT_EQ(fast, f.data.get());
}

TEST(FecDecodeBlock, OnlyTheBlocksDataIsReadAndWritten) {
  // 3616 bytes: packets 0..2 full, packet 3 holds 544 bytes, 4..7 are zeros.
  // Whatever the file holds behind the data is neither read nor overwritten.
  std::vector<uint8_t> tail(3000, 0xC3);
  for (const std::vector<int>& lost : {std::vector<int>{1, 5, 6}, std::vector<int>{1, 3, 5, 6}}) {
    BlockFixture f(8, 12, 1024, 3616, 9);
    auto idx = index_for(8, 12, lost, {});
    f.damage(lost);
    ASSERT_EQ(pwrite(f.data.fd(), tail.data(), tail.size(), 3616),
              static_cast<ssize_t>(tail.size()));
    std::vector<uint8_t> want = f.original;
    want.insert(want.end(), tail.begin(), tail.end());
    const int written = static_cast<int>(lost.size()) - 2;
    EXPECT_EQ(fec_decode_block(f.files(), idx.data(), 8, 1024, 3616, f.code), written);
    EXPECT_EQ(f.data.get(), want);
    f.damage(lost);
    ASSERT_EQ(pwrite(f.data.fd(), tail.data(), tail.size(), 3616),
              static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(fec_decode_block_reference(f.files(), idx.data(), 8, 1024, 3616, f.code), written);
    EXPECT_EQ(f.data.get(), want);
  }
}

// The first bytes of a file as a view, followed by bytes the file does not
// have: a packet read from the view past its end comes out wrong.
class View {
 public:
  View(int fd, size_t size) : bytes_(size + 4096, 0x77), size_(size) {
    EXPECT_EQ(pread(fd, bytes_.data(), size, 0), static_cast<ssize_t>(size));
  }
  const uint8_t* data() const { return size_ != 0 ? bytes_.data() : nullptr; }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_;
};

TEST(FecDecodeBlock, PacketsReadInPlaceGiveTheSameBytes) {
  // Packets wholly inside a view are read in place, all others (cut by the
  // view's end, the block's short last packet) as without one. The data file
  // carries bytes behind the block that must count as zeros, not be read.
  // (The repair maps the files; a copy shows the same bytes.)
  constexpr uint32_t kPsz = 1024;
  const std::vector<uint8_t> tail(3000, 0xC3);
  constexpr int64_t kSecondParityCut = BlockFixture::kHeader + kPsz + 10;
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<int> lost;
    int64_t data_view;  // bytes in the view; -1 the whole file
    int64_t fec_view;
  } cases[] = {
      {"whole files", 8192, {1, 4, 6}, -1, -1},
      {"data view ends inside a survivor", 8192, {1, 4, 6}, 2 * kPsz + 100, -1},
      {"fec view ends inside a parity packet", 8192, {0, 2, 7}, -1, kSecondParityCut},
      {"no data view, fec view", 8192, {3, 5}, 0, -1},
      {"short block, its last packet survives", 3616, {1, 5, 6}, -1, -1},
      {"short block, view ends inside the last packet", 3616, {0, 2}, 3616 - 10, -1},
      {"short block, its last packet lost", 3616, {1, 3, 6}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockFixture f(8, 12, kPsz, c.length, 14);
    auto idx = index_for(8, 12, c.lost, {});
    f.damage(c.lost);
    ASSERT_EQ(pwrite(f.data.fd(), tail.data(), tail.size(), c.length),
              static_cast<ssize_t>(tail.size()));
    std::vector<uint8_t> want = f.original;
    want.insert(want.end(), tail.begin(), tail.end());
    const size_t data_size = c.length + tail.size();
    const size_t fec_size = f.fec.get().size();
    View dv(f.data.fd(), c.data_view < 0 ? data_size : static_cast<size_t>(c.data_view));
    View fv(f.fec.fd(), c.fec_view < 0 ? fec_size : static_cast<size_t>(c.fec_view));
    FecBlockFiles files = f.files();
    files.source_view = dv.data();
    files.source_view_size = dv.size();
    files.parity_view = fv.data();
    files.parity_view_size = fv.size();
    const uint32_t data_packets = (c.length + kPsz - 1) / kPsz;
    int written = 0;
    for (int i : c.lost) written += static_cast<uint32_t>(i) < data_packets ? 1 : 0;
    EXPECT_EQ(fec_decode_block(files, idx.data(), 8, kPsz, c.length, f.code), written);
    EXPECT_EQ(f.data.get(), want);
  }
}

TEST(FecDecodeBlock, RejectsBadArgumentsWithoutWriting) {
  BlockFixture f(8, 12, 1024, 8192, 10);
  const std::vector<int> lost = {2};
  auto idx = index_for(8, 12, lost, {});
  f.damage(lost);
  const auto before = f.data.get();
  struct Case {
    uint32_t psz, length;
    int k;
    const char* text;
  } cases[] = {
      {1023, 8184, 8, "decode: bad packet size 1023\n"},
      {0, 0, 8, "decode: bad packet size 0\n"},
      {1024, 8193, 8, "decode: bad block length 8193\n"},
      {1024, 8192, 7, ""},  // k does not match the code
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_decode_block(f.files(), idx.data(), c.k, c.psz, c.length, f.code), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_decode_block_reference(f.files(), idx.data(), c.k, c.psz, c.length, f.code), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    EXPECT_EQ(f.data.get(), before);
  }
  EXPECT_EQ(fec_decode_block(f.files(), idx.data(), 8, 1024, 8192, nullptr), -1);
  std::vector<int32_t> bad = idx;
  bad[2] = 12;
  testing::internal::CaptureStderr();
  EXPECT_EQ(fec_decode_block(f.files(), bad.data(), 8, 1024, 8192, f.code), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "decode: invalid index 12 (max 11)\n");
  EXPECT_EQ(f.data.get(), before);
  // Nothing lost: nothing to do.
  std::vector<int32_t> none(8);
  std::iota(none.begin(), none.end(), 0);
  EXPECT_EQ(fec_decode_block(f.files(), none.data(), 8, 1024, 8192, f.code), 0);
}

TEST(FecDecodeBlock, RunsOfMoreThanIovMaxPacketsAreWritten) {
  // 1030 adjacent lost packets: more pieces than one gathered write takes.
  BlockFixture f(1030, 2060, 2, 1030 * 2, 15);
  ASSERT_NE(f.code, nullptr);
  std::vector<int> lost(1030);
  std::iota(lost.begin(), lost.end(), 0);
  auto idx = index_for(1030, 2060, lost, {});
  f.damage(lost);
  EXPECT_EQ(fec_decode_block(f.files(), idx.data(), 1030, 2, f.length, f.code), 1030);
  EXPECT_EQ(f.data.get(), f.original);
  f.damage(lost);
  FecRebuilt rebuilt;
  EXPECT_EQ(fec_rebuild_block(f.files(), idx.data(), 1030, 2, f.length, f.code, &rebuilt), 1030);
  EXPECT_NE(f.data.get(), f.original);  // nothing written yet
  EXPECT_TRUE(fec_write_rebuilt(f.data.fd(), rebuilt));
  EXPECT_EQ(f.data.get(), f.original);
}

TEST(FecDecodeBlock, RebuiltInMemoryThenWrittenGivesTheSameFile) {
  // Short last packet, positions past the data, and stripes of large packets.
  struct Shape {
    int k, n;
    uint32_t psz, length;
    std::vector<int> lost;
  } shapes[] = {
      {8, 12, 1024, 3616, {1, 3, 5, 6}},
      {16, 24, 1400, 16 * 1400 - 700, {0, 3, 4, 5, 9, 14, 15}},
      {40, 44, 256 * 1024 + 6, 40 * (256 * 1024 + 6) - 1001, {0, 17, 18, 39}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.k << "/" << s.n << " psz " << s.psz);
    BlockFixture f(s.k, s.n, s.psz, s.length, 16);
    auto idx = index_for(s.k, s.n, s.lost, {});
    f.damage(s.lost);
    const int written = fec_decode_block(f.files(), idx.data(), s.k, s.psz, s.length, f.code);
    const auto direct = f.data.get();
    f.damage(s.lost);
    FecRebuilt rebuilt;
    EXPECT_EQ(fec_rebuild_block(f.files(), idx.data(), s.k, s.psz, s.length, f.code, &rebuilt),
              written);
    ASSERT_TRUE(fec_write_rebuilt(f.data.fd(), rebuilt));
    EXPECT_TRUE(f.data.get() == direct);
    EXPECT_TRUE(direct == f.original);
  }
}

TEST(FecDecodeBlock, LargePacketsAreRebuiltInStripes) {
  // 40 inputs of 256 KiB exceed the decoder's buffer budget, so it works in
  // stripes; also when a few of them are read in place from views.
  const uint32_t psz = 256 * 1024 + 6;
  BlockFixture f(40, 44, psz, 40 * psz - 1001, 11);
  const std::vector<int> lost = {0, 17, 18, 39};
  auto idx = index_for(40, 44, lost, {});
  for (bool views : {false, true}) {
    SCOPED_TRACE(views ? "first packets and parity in views" : "no views");
    f.damage(lost);
    View dv(f.data.fd(), views ? 6 * psz : 0);
    View fv(f.fec.fd(), views ? f.fec.get().size() : 0);
    FecBlockFiles files = f.files();
    files.source_view = dv.data();
    files.source_view_size = dv.size();
    files.parity_view = fv.data();
    files.parity_view_size = fv.size();
    EXPECT_EQ(fec_decode_block(files, idx.data(), 40, psz, f.length, f.code), 4);
    EXPECT_EQ(f.data.get(), f.original);
  }
}

TEST(FecDecodeBlock, WideBlocksAreFedToTheKernelInTiles) {
  // More lost positions and inputs than one kernel call takes.
  std::mt19937 rng(33);
  BlockFixture f(300, 400, 256, 300 * 256 - 100, 12);
  const auto lost = random_subset(rng, 0, 300, 90);
  auto idx = index_for(300, 400, lost, random_subset(rng, 300, 400, 10));
  f.damage(lost);
  EXPECT_EQ(fec_decode_block(f.files(), idx.data(), 300, 256, f.length, f.code), 90);
  EXPECT_EQ(f.data.get(), f.original);
  expect_rows_match_full_inversion(f.code, idx);
}

TEST(FecDecodeBlock, RepairsOfDifferentFilesRunTogether) {
  // Each thread has its own buffers; the tables are shared.
  std::vector<std::unique_ptr<BlockFixture>> fixtures;
  for (int t = 0; t < 4; ++t)
    fixtures.push_back(std::make_unique<BlockFixture>(32, 40, 1400, 32 * 1400, 50 + t));
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      BlockFixture& f = *fixtures[t];
      const std::vector<int> lost = {1, 2, 3, 10 + t, 31};
      auto idx = index_for(32, 40, lost, {});
      for (int round = 0; round < 20; ++round) {
        f.damage(lost);
        if (fec_decode_block(f.files(), idx.data(), 32, 1400, f.length, f.code) != 5 ||
            f.data.get() != f.original) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(bad, testing::Each(0));
}

TEST(FecDecodePackets, InMemoryRoundTrip) {
  std::mt19937 rng(41);
  for (size_t bytes : {2u, 130u, 1400u, 20000u}) {
    const int k = 10, n = 14;
    FecCode* code = fec_create_code(k, n);
    std::vector<std::vector<uint8_t>> pk(n, std::vector<uint8_t>(bytes));
    for (int c = 0; c < k; ++c)
      for (auto& b : pk[c]) b = static_cast<uint8_t>(rng());
    for (int i = k; i < n; ++i) {
      for (int c = 0; c < k; ++c) {
        gf_accumulate_product_table(reinterpret_cast<uint16_t*>(pk[i].data()),
                                    reinterpret_cast<const uint16_t*>(pk[c].data()),
                                    code->matrix[static_cast<size_t>(i) * k + c], bytes / 2);
      }
    }
    const std::vector<int> lost = {1, 4, 5, 9};
    auto idx = index_for(k, n, lost, {});
    std::vector<const uint8_t*> in(k);
    std::vector<std::vector<uint8_t>> out(k, std::vector<uint8_t>(bytes, 0xAB));
    std::vector<uint8_t*> outp(k, nullptr);
    for (int c = 0; c < k; ++c) in[c] = pk[idx[c]].data();
    for (int i : lost) outp[i] = out[i].data();
    ASSERT_EQ(fec_decode_packets(code, idx.data(), in.data(), outp.data(), bytes), 4);
    for (int i : lost) EXPECT_EQ(out[i], pk[i]) << "bytes " << bytes << " position " << i;
    fec_free(code);
  }
}

}  // namespace
}  // namespace norrel
