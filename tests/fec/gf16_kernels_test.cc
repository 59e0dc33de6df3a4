#include "fec/gf16_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec/gf16.h"

#ifdef NORREL_HAVE_GF_COMPLETE
extern "C" {
#include <gf_complete.h>
}
#endif

namespace norrel {
namespace {

struct PathCase {
  Gf16Path path;
  const char* name;
};

class KernelPath : public testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    kernels_ = gf16_kernels_for(GetParam().path);
    if (kernels_ == nullptr) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
  }
  const Gf16Kernels* kernels_ = nullptr;
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // Some zero symbols, which the table method skips.
  for (size_t i = 0; i + 1 < n; i += 22) v[i] = v[i + 1] = 0;
  return v;
}

uint16_t random_coefficient(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return 1;
    case 1:
      return 0xFFFF;
    case 2:
      return 0;
    default:
      return static_cast<uint16_t>(rng());
  }
}

TEST_P(KernelPath, MulAddMatchesScalarOnRandomLengthsAndOffsets) {
  const Gf16Kernels& ref = gf16_scalar_kernels();
  std::mt19937 rng(11);
  std::vector<size_t> lengths = {0,   2,   30,  32,  34,  62,   64,   66,
                                 126, 128, 130, 254, 256, 1400, 1402, 65536};
  for (int i = 0; i < 200; ++i) lengths.push_back((rng() % 3000) & ~1u);
  for (size_t len : lengths) {
    const size_t src_off = rng() % 64, dst_off = rng() % 64;
    const uint16_t c = random_coefficient(rng);
    std::vector<uint8_t> src = random_bytes(rng, len + src_off + 64);
    std::vector<uint8_t> a = random_bytes(rng, len + dst_off + 64);
    std::vector<uint8_t> b = a;
    kernels_->mul_add(a.data() + dst_off, src.data() + src_off, c, len);
    ref.mul_add(b.data() + dst_off, src.data() + src_off, c, len);
    ASSERT_EQ(a, b) << "len " << len << " offsets " << src_off << "/" << dst_off << " c " << c;
  }
}

TEST_P(KernelPath, MulAddInPlace) {
  std::mt19937 rng(12);
  std::vector<uint8_t> a = random_bytes(rng, 1400), b = a;
  kernels_->mul_add(a.data(), a.data(), 0x1234, a.size());
  gf16_scalar_kernels().mul_add(b.data(), b.data(), 0x1234, b.size());
  EXPECT_EQ(a, b);
}

TEST_P(KernelPath, DotMatchesScalarWithNullInputsZeroCoefficientsAndTails) {
  const Gf16Kernels& ref = gf16_scalar_kernels();
  std::mt19937 rng(13);
  for (int trial = 0; trial < 60; ++trial) {
    const int outputs = 1 + static_cast<int>(rng() % 20);
    const int inputs = 1 + static_cast<int>(rng() % 40);
    // Whole steps, and tails of every size below one step.
    const size_t bytes = trial % 2 == 0 ? kGf16Granule * (1 + rng() % 16) : 2 * (1 + rng() % 1100);
    std::vector<std::vector<uint8_t>> in(static_cast<size_t>(inputs));
    std::vector<const uint8_t*> src(static_cast<size_t>(inputs));
    for (int j = 0; j < inputs; ++j) {
      in[j] = random_bytes(rng, bytes + 1);
      src[j] = (rng() % 9 == 0) ? nullptr : in[j].data() + (rng() & 1);  // odd addresses too
    }
    std::vector<uint16_t> coef(static_cast<size_t>(outputs) * inputs);
    for (auto& c : coef) c = random_coefficient(rng);
    std::vector<std::vector<uint8_t>> a(static_cast<size_t>(outputs)), b;
    for (auto& v : a) v = random_bytes(rng, bytes);
    b = a;
    std::vector<uint8_t*> da, db;
    for (int r = 0; r < outputs; ++r) {
      da.push_back(a[r].data());
      db.push_back(b[r].data());
    }
    std::vector<uint8_t> scratch_raw(gf16_dot_scratch_size(outputs, inputs, bytes) + 64);
    void* scratch =
        scratch_raw.data() + (64 - reinterpret_cast<uintptr_t>(scratch_raw.data()) % 64) % 64;
    kernels_->dot(da.data(), outputs, src.data(), inputs, coef.data(), bytes, scratch);
    ref.dot(db.data(), outputs, src.data(), inputs, coef.data(), bytes, nullptr);
    ASSERT_EQ(a, b) << "trial " << trial << " " << outputs << "x" << inputs << " bytes " << bytes;
  }
}

TEST_P(KernelPath, XorInto) {
  std::mt19937 rng(14);
  for (size_t len : {0u, 1u, 31u, 64u, 65u, 1400u}) {
    std::vector<uint8_t> src = random_bytes(rng, len), a = random_bytes(rng, len), b = a;
    kernels_->xor_into(a.data(), src.data(), len);
    for (size_t i = 0; i < len; ++i) b[i] ^= src[i];
    EXPECT_EQ(a, b) << len;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KernelPath,
    testing::Values(PathCase{Gf16Path::kScalar, "scalar"}, PathCase{Gf16Path::kSsse3, "ssse3"},
                    PathCase{Gf16Path::kAvx2, "avx2"}, PathCase{Gf16Path::kAvx512, "avx512"},
                    PathCase{Gf16Path::kAvx512Gfni, "avx512gfni"}),
    [](const testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

TEST(Gf16Kernels, ChosenPathIsTheWidestSupported) {
  const Gf16Kernels& k = gf16_kernels();
  for (Gf16Path p : {Gf16Path::kAvx512Gfni, Gf16Path::kAvx512, Gf16Path::kAvx2, Gf16Path::kSsse3,
                     Gf16Path::kScalar}) {
    if (gf16_kernels_for(p) != nullptr) {
      EXPECT_EQ(k.path, p) << k.name;
      break;
    }
  }
  std::printf("kernel path: %s\n", k.name);
}

TEST(Gf16Kernels, NibbleTablesAreProducts) {
  std::mt19937 rng(15);
  for (int i = 0; i < 200; ++i) {
    const uint16_t c = i == 0 ? 0 : static_cast<uint16_t>(rng());
    Gf16NibbleTables t;
    gf16_nibble_tables(c, &t);
    for (int q = 0; q < 4; ++q) {
      for (int v = 0; v < 16; ++v) {
        const uint16_t p = gf_multiply(c, static_cast<uint16_t>(v << (4 * q)));
        ASSERT_EQ(t.lo[q][v], p & 0xFF);
        ASSERT_EQ(t.hi[q][v], p >> 8);
      }
    }
  }
}

#ifdef NORREL_HAVE_GF_COMPLETE
// gf-complete computes in the same field and byte layout: an independent oracle.
TEST(Gf16Kernels, AgreesWithGfComplete) {
  gf_t gf;
  ASSERT_NE(gf_init_hard(&gf, 16, GF_MULT_SPLIT_TABLE, GF_REGION_SIMD, GF_DIVIDE_DEFAULT, 0x1100B,
                         16, 4, nullptr, nullptr),
            0);
  std::mt19937 rng(16);
  for (size_t len : {2u, 64u, 1400u, 4096u}) {
    std::vector<uint8_t> src = random_bytes(rng, len), a = random_bytes(rng, len), b = a;
    const uint16_t c = static_cast<uint16_t>(rng() | 1);
    gf16_kernels().mul_add(a.data(), src.data(), c, len);
    gf.multiply_region.w32(&gf, src.data(), b.data(), c, static_cast<int>(len), 1);
    EXPECT_EQ(a, b) << len;
  }
  EXPECT_EQ(gf.multiply.w32(&gf, 2, 0x8805), 1u);
  gf_free(&gf, 0);
}
#endif

}  // namespace
}  // namespace norrel
