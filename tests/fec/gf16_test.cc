#include "fec/gf16.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace norrel {
namespace {

// Shift-and-add multiply modulo 0x1100B: an oracle that shares nothing with
// the tables.
uint16_t slow_multiply(uint16_t a, uint16_t b) {
  uint32_t acc = 0;
  uint32_t x = a;
  for (int i = 0; i < 16; ++i) {
    if (b & (1u << i)) acc ^= x;
    x <<= 1;
    if (x & 0x10000u) x ^= 0x1100Bu;
  }
  return static_cast<uint16_t>(acc);
}

std::vector<uint16_t> multiply(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b,
                               int k) {
  std::vector<uint16_t> out(static_cast<size_t>(k) * k);
  gf_matrix_product(a.data(), b.data(), out.data(), k, k, k);
  return out;
}

bool is_identity(const std::vector<uint16_t>& m, int k) {
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < k; ++c)
      if (m[static_cast<size_t>(r) * k + c] != (r == c ? 1 : 0)) return false;
  return true;
}

TEST(Gf16Tables, ReferenceValues) {
  const GfTables& t = gf_tables();
  EXPECT_TRUE(gf_is_setup());
  EXPECT_EQ(t.power[16], 0x100B);
  EXPECT_EQ(t.log[2], 1);
  EXPECT_EQ(t.inverse[2], 0x8805);
  EXPECT_EQ(t.power[65534], 0x8805);
  EXPECT_EQ(t.log[0], 65535);
  EXPECT_EQ(t.inverse[0], 0);
  EXPECT_EQ(t.inverse[1], 1);
}

TEST(Gf16Tables, PowersAreAPermutationAndDoubled) {
  const GfTables& t = gf_tables();
  std::vector<bool> seen(65536, false);
  for (int i = 0; i < GF_SIZE; ++i) {
    ASSERT_NE(t.power[i], 0) << i;
    ASSERT_FALSE(seen[t.power[i]]) << "repeat at " << i;
    seen[t.power[i]] = true;
    ASSERT_EQ(t.log[t.power[i]], i);
    ASSERT_EQ(t.power[i + GF_SIZE], t.power[i]);
  }
  for (int x = 1; x <= GF_SIZE; ++x)
    ASSERT_EQ(slow_multiply(static_cast<uint16_t>(x), t.inverse[x]), 1) << x;
}

TEST(Gf16Tables, SetupFromManyThreadsAgrees) {
  // Each thread races to the first use; all must see complete tables.
  std::vector<std::thread> threads;
  std::vector<uint16_t> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = gf_multiply(0x8805, 2); });
  }
  for (auto& th : threads) th.join();
  for (uint16_t v : seen) EXPECT_EQ(v, 1);
}

TEST(Gf16Arithmetic, MultiplyMatchesShiftAndAdd) {
  std::mt19937 rng(1);
  for (int i = 0; i < 200000; ++i) {
    uint16_t a = static_cast<uint16_t>(rng()), b = static_cast<uint16_t>(rng());
    ASSERT_EQ(gf_multiply(a, b), slow_multiply(a, b)) << a << " " << b;
  }
  EXPECT_EQ(gf_multiply(0, 0x1234), 0);
  EXPECT_EQ(gf_multiply(0x1234, 0), 0);
  EXPECT_EQ(gf_multiply(0xFFFF, 1), 0xFFFF);
}

TEST(Gf16Arithmetic, ReduceExponentFolds) {
  const uint64_t cases[] = {0,
                            1,
                            65534,
                            65535,
                            65536,
                            131069,
                            131070,
                            4294836225ull,
                            0xFFFFFFFFull,
                            79ull * 63,
                            65534ull * 65534};
  for (uint64_t x : cases) EXPECT_EQ(gf_reduce_exponent(x), x % 65535) << x;
  std::mt19937_64 rng(2);
  for (int i = 0; i < 100000; ++i) {
    uint64_t x = rng() >> 20;
    ASSERT_EQ(gf_reduce_exponent(x), x % 65535) << x;
  }
}

TEST(Gf16Arithmetic, AccumulateProductMatchesTableMethod) {
  std::mt19937 rng(3);
  for (size_t count : {0u, 1u, 15u, 16u, 17u, 63u, 700u, 701u, 4096u}) {
    std::vector<uint16_t> src(count), a(count), b(count), want(count);
    for (size_t i = 0; i < count; ++i) {
      src[i] = (i % 7 == 0) ? 0 : static_cast<uint16_t>(rng());
      a[i] = b[i] = static_cast<uint16_t>(rng());
    }
    const uint16_t c = static_cast<uint16_t>(rng() | 1);
    for (size_t i = 0; i < count; ++i) want[i] = a[i] ^ slow_multiply(c, src[i]);
    gf_accumulate_product(a.data(), src.data(), c, count);
    gf_accumulate_product_table(b.data(), src.data(), c, count);
    EXPECT_EQ(a, want) << count;
    EXPECT_EQ(b, want) << count;
  }
}

TEST(Gf16Matrix, VandermondeInverseForAnyDistinctPoints) {
  // First point 0 (the generator's case) and first point nonzero.
  std::mt19937 rng(4);
  for (int k : {2, 3, 5, 17, 64}) {
    for (bool first_zero : {true, false}) {
      std::vector<uint16_t> points;
      std::vector<bool> used(65536, false);
      if (first_zero) {
        points.push_back(0);
        used[0] = true;
      }
      while (static_cast<int>(points.size()) < k) {
        uint16_t p = static_cast<uint16_t>(rng());
        if (!used[p]) {
          used[p] = true;
          points.push_back(p);
        }
      }
      std::vector<uint16_t> v(static_cast<size_t>(k) * k);
      for (int r = 0; r < k; ++r) {
        uint16_t x = 1;
        for (int c = 0; c < k; ++c) {
          v[static_cast<size_t>(r) * k + c] = x;
          x = gf_multiply(x, points[r]);
        }
      }
      std::vector<uint16_t> inv = v;
      gf_invert_vandermonde(inv.data(), k);
      EXPECT_TRUE(is_identity(multiply(v, inv, k), k)) << "k " << k << " first zero " << first_zero;
      std::vector<uint16_t> gj = v;
      ASSERT_EQ(gf_invert_matrix(gj.data(), k), 0);
      EXPECT_EQ(inv, gj);
    }
  }
}

TEST(Gf16Matrix, InvertRandomMatrices) {
  std::mt19937 rng(5);
  for (int k : {1, 2, 7, 32, 100}) {
    std::vector<uint16_t> m(static_cast<size_t>(k) * k);
    for (auto& x : m) x = (rng() % 3 == 0) ? 0 : static_cast<uint16_t>(rng());
    std::vector<uint16_t> inv = m;
    ASSERT_EQ(gf_invert_matrix(inv.data(), k), 0) << k;  // random matrices over a big field
    EXPECT_TRUE(is_identity(multiply(m, inv, k), k)) << k;
    EXPECT_TRUE(is_identity(multiply(inv, m, k), k)) << k;
    std::vector<uint16_t> plain = m;  // the table-only form gives the same matrix
    ASSERT_EQ(gf_invert_matrix_table(plain.data(), k), 0) << k;
    EXPECT_EQ(plain, inv) << k;
  }
}

TEST(Gf16Matrix, SingularMatrixFailsWithItsText) {
  struct Case {
    std::vector<uint16_t> m;
    int k;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 2}, {{1, 1, 1, 1}, 2}, {{3, 5, 7, 6, 10, 14, 1, 2, 3}, 3},  // row 1 = 2·row 0
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> m = c.m;
    if (c.k == 3) {
      for (int i = 0; i < 3; ++i) m[3 + i] = gf_multiply(2, m[i]);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_invert_matrix(m.data(), c.k), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "XXX pivot not found!\n");
    std::vector<uint16_t> q = c.m;
    if (c.k == 3) {
      for (int i = 0; i < 3; ++i) q[3 + i] = gf_multiply(2, q[i]);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_invert_matrix_quiet(q.data(), c.k), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(Gf16Matrix, ProductOfRectangularMatrices) {
  // Short rows (element by element) and long rows (row sums by the kernel).
  std::mt19937 rng(6);
  struct Shape {
    int rows, inner, cols;
  } shapes[] = {{2, 3, 2}, {5, 40, 48}, {3, 64, 33}};
  for (const Shape& sh : shapes) {
    std::vector<uint16_t> a(static_cast<size_t>(sh.rows) * sh.inner),
        b(static_cast<size_t>(sh.inner) * sh.cols);
    for (auto& x : a) x = rng() % 4 == 0 ? 0 : static_cast<uint16_t>(rng());
    for (auto& x : b) x = rng() % 4 == 0 ? 0 : static_cast<uint16_t>(rng());
    std::vector<uint16_t> out(static_cast<size_t>(sh.rows) * sh.cols);
    gf_matrix_product(a.data(), b.data(), out.data(), sh.rows, sh.inner, sh.cols);
    for (int r = 0; r < sh.rows; ++r) {
      for (int c = 0; c < sh.cols; ++c) {
        uint16_t want = 0;
        for (int i = 0; i < sh.inner; ++i)
          want ^= slow_multiply(a[r * sh.inner + i], b[i * sh.cols + c]);
        ASSERT_EQ(out[r * sh.cols + c], want)
            << sh.rows << "x" << sh.inner << "x" << sh.cols << " at " << r << "," << c;
      }
    }
  }
}

}  // namespace
}  // namespace norrel
