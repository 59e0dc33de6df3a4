// Region kernel and block decode throughput, with the peers side by side:
//   region: every kernel path of this CPU, the log/power table method,
//           gf-complete SPLIT 16,4 SIMD (standard layout), memcpy and XOR.
//   decode: k=64, n=80, 1400-byte packets, 16 lost source packets, in bytes
//           of rebuilt output per second, decoding-matrix set-up included;
//           ours from files (written back, or kept in memory as fecdec's
//           decode threads do) and in memory, the one-position-at-a-time table
//           decoder, and ISA-L's GF(2^8) decode of the same shape.
// Run in a Release build: build/bin/fec_kernels_bench, or
// bench/fec/fec_kernels_ratios.py build/bin/fec_kernels_bench for the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fec/fec_code.h"
#include "fec/gf16.h"
#include "fec/gf16_kernels.h"

#ifdef NORREL_HAVE_GF_COMPLETE
extern "C" {
#include <gf_complete.h>
}
#endif
#ifdef NORREL_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace norrel {
namespace {

// ---------------------------------------------------------------------------
// Region kernel.

// Source and destination 64-byte aligned, as packet buffers are; the same
// buffers for every contender.
struct Region {
  explicit Region(size_t bytes) : src_raw(bytes + 64), dst_raw(bytes + 64) {
    src = src_raw.data() + (64 - reinterpret_cast<uintptr_t>(src_raw.data()) % 64) % 64;
    dst = dst_raw.data() + (64 - reinterpret_cast<uintptr_t>(dst_raw.data()) % 64) % 64;
    std::mt19937 rng(static_cast<uint32_t>(bytes));
    for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(rng());
    for (auto& c : coef) c = static_cast<uint16_t>(rng() | 1);
  }
  std::vector<uint8_t> src_raw, dst_raw;
  uint8_t* src;
  uint8_t* dst;
  uint16_t coef[16];
};

void BM_Region(benchmark::State& state, Gf16Path path) {
  const Gf16Kernels* k = gf16_kernels_for(path);
  if (k == nullptr) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  const size_t bytes = static_cast<size_t>(state.range(0));
  Region r(bytes);
  gf_setup();
  unsigned i = 0;
  for (auto _ : state) {
    k->mul_add(r.dst, r.src, r.coef[i++ & 15], bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(k->name);
}

void BM_RegionTableMethod(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Region r(bytes);
  gf_setup();
  unsigned i = 0;
  for (auto _ : state) {
    gf_accumulate_product_table(reinterpret_cast<uint16_t*>(r.dst),
                                reinterpret_cast<const uint16_t*>(r.src), r.coef[i++ & 15],
                                bytes / 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

#ifdef NORREL_HAVE_GF_COMPLETE
void BM_RegionGfComplete(benchmark::State& state) {
  gf_t gf;
  if (gf_init_hard(&gf, 16, GF_MULT_SPLIT_TABLE, GF_REGION_SIMD, GF_DIVIDE_DEFAULT, 0x1100B, 16, 4,
                   nullptr, nullptr) == 0) {
    state.SkipWithError("gf_init_hard failed");
    return;
  }
  const size_t bytes = static_cast<size_t>(state.range(0));
  Region r(bytes);
  unsigned i = 0;
  for (auto _ : state) {
    gf.multiply_region.w32(&gf, r.src, r.dst, r.coef[i++ & 15], static_cast<int>(bytes), 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  gf_free(&gf, 0);
}
BENCHMARK(BM_RegionGfComplete)->Arg(1400)->Arg(65536);
#endif

void BM_RegionMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Region r(bytes);
  for (auto _ : state) {
    std::memcpy(r.dst, r.src, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_RegionXor(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Region r(bytes);
  const Gf16Kernels& k = gf16_kernels();
  for (auto _ : state) {
    k.xor_into(r.dst, r.src, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(k.name);
}

BENCHMARK_CAPTURE(BM_Region, avx512gfni, Gf16Path::kAvx512Gfni)
    ->Arg(1400)
    ->Arg(65536)
    ->Arg(4096)
    ->Arg(16384);
BENCHMARK_CAPTURE(BM_Region, avx512, Gf16Path::kAvx512)->Arg(1400)->Arg(65536);
BENCHMARK_CAPTURE(BM_Region, avx2, Gf16Path::kAvx2)->Arg(1400)->Arg(65536);
BENCHMARK_CAPTURE(BM_Region, ssse3, Gf16Path::kSsse3)->Arg(1400)->Arg(65536);
BENCHMARK_CAPTURE(BM_Region, scalar, Gf16Path::kScalar)->Arg(1400)->Arg(65536);
BENCHMARK(BM_RegionTableMethod)->Arg(1400)->Arg(65536);
BENCHMARK(BM_RegionMemcpy)->Arg(1400)->Arg(65536);
BENCHMARK(BM_RegionXor)->Arg(1400)->Arg(65536);

// The multi-output kernel alone: 16 outputs from 64 inputs of 1408 bytes, in
// bytes of output per second.
void BM_Dot(benchmark::State& state, Gf16Path path) {
  const Gf16Kernels* k = gf16_kernels_for(path);
  if (k == nullptr) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  constexpr int kOut = 16, kIn = 64;
  constexpr size_t kBytes = 1408;
  std::mt19937 rng(90);
  std::vector<std::vector<uint8_t>> in(kIn, std::vector<uint8_t>(kBytes)),
      out(kOut, std::vector<uint8_t>(kBytes));
  std::vector<const uint8_t*> src(kIn);
  std::vector<uint8_t*> dst(kOut);
  for (int j = 0; j < kIn; ++j) {
    for (auto& b : in[j]) b = static_cast<uint8_t>(rng());
    src[j] = in[j].data();
  }
  for (int r = 0; r < kOut; ++r) dst[r] = out[r].data();
  std::vector<uint16_t> coef(static_cast<size_t>(kOut) * kIn);
  for (auto& c : coef) c = static_cast<uint16_t>(rng() | 1);
  std::vector<uint8_t> scratch_raw(gf16_dot_scratch_size(kOut, kIn, kBytes) + 64);
  void* scratch =
      scratch_raw.data() + (64 - reinterpret_cast<uintptr_t>(scratch_raw.data()) % 64) % 64;
  gf_setup();
  for (auto _ : state) {
    k->dot(dst.data(), kOut, src.data(), kIn, coef.data(), kBytes, scratch);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOut *
                          static_cast<int64_t>(kBytes));
  state.SetLabel(k->name);
}
BENCHMARK_CAPTURE(BM_Dot, avx512gfni, Gf16Path::kAvx512Gfni);
BENCHMARK_CAPTURE(BM_Dot, avx512, Gf16Path::kAvx512);
BENCHMARK_CAPTURE(BM_Dot, avx2, Gf16Path::kAvx2);

// ---------------------------------------------------------------------------
// Block decode: k=64, n=80, Psz=1400, 16 lost source packets.

constexpr int kK = 64, kN = 80, kLost = 16;
constexpr uint32_t kPsz = 1400;

std::vector<int> lost_positions() {
  std::mt19937 rng(80);
  std::vector<int> all(kK);
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(kLost);
  std::sort(all.begin(), all.end());
  return all;
}

// One block's data file and FEC file in the temporary directory (page cache).
struct DecodeFiles {
  DecodeFiles() {
    code = fec_create_code(kK, kN);
    std::mt19937 rng(81);
    data.resize(static_cast<size_t>(kK) * kPsz);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> parity(static_cast<size_t>(kN - kK) * kPsz, 0);
    for (int i = kK; i < kN; ++i) {
      for (int c = 0; c < kK; ++c) {
        gf_accumulate_product(
            reinterpret_cast<uint16_t*>(parity.data() + static_cast<size_t>(i - kK) * kPsz),
            reinterpret_cast<const uint16_t*>(data.data() + static_cast<size_t>(c) * kPsz),
            code->matrix[static_cast<size_t>(i) * kK + c], kPsz / 2);
      }
    }
    lost = lost_positions();
    index.resize(kK);
    std::iota(index.begin(), index.end(), 0);
    for (int j = 0; j < kLost; ++j) index[lost[j]] = kK + j;
    data_fd = open_temp("data");
    fec_fd = open_temp("fec");
    std::vector<uint8_t> damaged = data;
    for (int i : lost) std::memset(damaged.data() + static_cast<size_t>(i) * kPsz, 0, kPsz);
    if (pwrite(data_fd, damaged.data(), damaged.size(), 0) !=
            static_cast<ssize_t>(damaged.size()) ||
        pwrite(fec_fd, parity.data(), parity.size(), 0) != static_cast<ssize_t>(parity.size())) {
      std::perror("pwrite");
    }
    // In memory: the packet standing at each position (parity for the lost ones).
    parity_copy = parity;
    packets.resize(kK);
    for (int c = 0; c < kK; ++c) {
      packets[c] = index[c] < kK ? data.data() + static_cast<size_t>(c) * kPsz
                                 : parity_copy.data() + static_cast<size_t>(index[c] - kK) * kPsz;
    }
  }
  ~DecodeFiles() {
    fec_free(code);
    close(data_fd);
    close(fec_fd);
  }
  static int open_temp(const char* tag) {
    std::string path = "/tmp/fec_kernels_bench_" + std::string(tag) + "_XXXXXX";
    int fd = mkstemp(path.data());
    unlink(path.c_str());
    return fd;
  }
  bool rebuilt_ok() const {
    std::vector<uint8_t> now(data.size());
    return pread(data_fd, now.data(), now.size(), 0) == static_cast<ssize_t>(now.size()) &&
           now == data;
  }
  FecBlockFiles files() const { return {data_fd, 0, fec_fd, 0, data_fd, 0}; }

  FecCode* code;
  std::vector<uint8_t> data, parity_copy;
  std::vector<int> lost;
  std::vector<int32_t> index;
  std::vector<const uint8_t*> packets;
  int data_fd = -1, fec_fd = -1;
};

void set_decode_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLost * kPsz);
}

void BM_DecodeBlockFiles(benchmark::State& state) {
  DecodeFiles f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fec_decode_block(f.files(), f.index.data(), kK, kPsz, kK * kPsz, f.code));
  }
  if (!f.rebuilt_ok()) state.SkipWithError("block not rebuilt");
  set_decode_counters(state);
  state.SetLabel(gf16_kernels().name);
}

// As fecdec's decode threads do it: survivors read from the files, the
// rebuilt packets kept in memory for its writer thread.
void BM_RebuildBlockFiles(benchmark::State& state) {
  DecodeFiles f;
  FecRebuilt rebuilt;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fec_rebuild_block(f.files(), f.index.data(), kK, kPsz, kK * kPsz, f.code, &rebuilt));
  }
  size_t at = 0;
  for (int i : f.lost) {
    if (std::memcmp(rebuilt.bytes.data() + at, f.data.data() + static_cast<size_t>(i) * kPsz,
                    kPsz) != 0) {
      state.SkipWithError("block not rebuilt");
    }
    at += kPsz;
  }
  set_decode_counters(state);
  state.SetLabel(gf16_kernels().name);
}

void BM_DecodeBlockMemory(benchmark::State& state) {
  DecodeFiles f;
  std::vector<std::vector<uint8_t>> out(kK, std::vector<uint8_t>(kPsz));
  std::vector<uint8_t*> outp(kK, nullptr);
  for (int i : f.lost) outp[i] = out[i].data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fec_decode_packets(f.code, f.index.data(), f.packets.data(), outp.data(), kPsz));
    benchmark::ClobberMemory();
  }
  for (int i : f.lost) {
    if (std::memcmp(out[i].data(), f.data.data() + static_cast<size_t>(i) * kPsz, kPsz) != 0) {
      state.SkipWithError("block not rebuilt");
    }
  }
  set_decode_counters(state);
  state.SetLabel(gf16_kernels().name);
}

void BM_DecodeBlockTableReference(benchmark::State& state) {
  DecodeFiles f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fec_decode_block_reference(f.files(), f.index.data(), kK, kPsz, kK * kPsz, f.code));
  }
  if (!f.rebuilt_ok()) state.SkipWithError("block not rebuilt");
  set_decode_counters(state);
}

BENCHMARK(BM_DecodeBlockFiles);
BENCHMARK(BM_RebuildBlockFiles);
BENCHMARK(BM_DecodeBlockMemory);
BENCHMARK(BM_DecodeBlockTableReference);

#ifdef NORREL_HAVE_ISAL
// ISA-L GF(2^8), the same shape: Cauchy generator, 16 lost source packets,
// each iteration inverts the surviving rows, builds the tables and decodes.
void BM_DecodeBlockIsal(benchmark::State& state) {
  std::vector<uint8_t> gen(static_cast<size_t>(kN) * kK);
  gf_gen_cauchy1_matrix(gen.data(), kN, kK);
  std::mt19937 rng(82);
  std::vector<std::vector<uint8_t>> pk(kN, std::vector<uint8_t>(kPsz));
  for (int c = 0; c < kK; ++c)
    for (auto& b : pk[c]) b = static_cast<uint8_t>(rng());
  {
    std::vector<uint8_t> tables(static_cast<size_t>(32) * kK * (kN - kK));
    ec_init_tables(kK, kN - kK, gen.data() + static_cast<size_t>(kK) * kK, tables.data());
    std::vector<uint8_t*> data(kK), coding(kN - kK);
    for (int c = 0; c < kK; ++c) data[c] = pk[c].data();
    for (int i = kK; i < kN; ++i) coding[i - kK] = pk[i].data();
    ec_encode_data(static_cast<int>(kPsz), kK, kN - kK, tables.data(), data.data(), coding.data());
  }
  const std::vector<int> lost = lost_positions();
  std::vector<int> survivors;  // present sources, then parity packets in order
  for (int c = 0; c < kK; ++c)
    if (!std::binary_search(lost.begin(), lost.end(), c)) survivors.push_back(c);
  for (int i = kK; static_cast<int>(survivors.size()) < kK; ++i) survivors.push_back(i);
  std::vector<uint8_t*> in(kK);
  for (int j = 0; j < kK; ++j) in[j] = pk[survivors[j]].data();
  std::vector<std::vector<uint8_t>> out(kLost, std::vector<uint8_t>(kPsz));
  std::vector<uint8_t*> outp(kLost);
  for (int j = 0; j < kLost; ++j) outp[j] = out[j].data();
  std::vector<uint8_t> b(static_cast<size_t>(kK) * kK), inv(static_cast<size_t>(kK) * kK),
      rows(static_cast<size_t>(kLost) * kK), tables(static_cast<size_t>(32) * kK * kLost);
  for (auto _ : state) {
    for (int j = 0; j < kK; ++j)
      std::memcpy(b.data() + static_cast<size_t>(j) * kK,
                  gen.data() + static_cast<size_t>(survivors[j]) * kK, kK);
    if (::gf_invert_matrix(b.data(), inv.data(), kK) != 0) {
      state.SkipWithError("singular");
      return;
    }
    for (int j = 0; j < kLost; ++j)
      std::memcpy(rows.data() + static_cast<size_t>(j) * kK,
                  inv.data() + static_cast<size_t>(lost[j]) * kK, kK);
    ec_init_tables(kK, kLost, rows.data(), tables.data());
    ec_encode_data(static_cast<int>(kPsz), kK, kLost, tables.data(), in.data(), outp.data());
    benchmark::ClobberMemory();
  }
  for (int j = 0; j < kLost; ++j) {
    if (out[j] != pk[lost[j]]) state.SkipWithError("block not rebuilt");
  }
  set_decode_counters(state);
}
BENCHMARK(BM_DecodeBlockIsal);

// The same without the matrix inversion, for reference (tables and decode only).
void BM_DecodeBlockIsalNoInversion(benchmark::State& state) {
  std::vector<uint8_t> rows(static_cast<size_t>(kLost) * kK),
      tables(static_cast<size_t>(32) * kK * kLost);
  std::mt19937 rng(83);
  for (auto& x : rows) x = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> pk(kK, std::vector<uint8_t>(kPsz, 7)),
      out(kLost, std::vector<uint8_t>(kPsz));
  std::vector<uint8_t*> in(kK), outp(kLost);
  for (int j = 0; j < kK; ++j) in[j] = pk[j].data();
  for (int j = 0; j < kLost; ++j) outp[j] = out[j].data();
  for (auto _ : state) {
    ec_init_tables(kK, kLost, rows.data(), tables.data());
    ec_encode_data(static_cast<int>(kPsz), kK, kLost, tables.data(), in.data(), outp.data());
    benchmark::ClobberMemory();
  }
  set_decode_counters(state);
}
BENCHMARK(BM_DecodeBlockIsalNoInversion);
#endif

}  // namespace
}  // namespace norrel

BENCHMARK_MAIN();
