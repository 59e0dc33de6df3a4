// fecdec of a 256 MiB file (Psz 1400, k 64, n 80) with 5% of the data and FEC
// packets lost at random, from the page cache, against reading the data file
// and the FEC file once. The goal is at most 1.5x, on tmpfs and on a disk
// file system's page cache alike.
//
//   build/bin/fecdec_bench [--dir DIR]... [--threads N,...] [--benchmark_...]
//
// --dir: where the files are made (default $TMPDIR or /tmp), once per
// directory, e.g. --dir /dev/shm --dir /var/tmp. --threads: decode threads of
// fecdec per run, 0 = its own choice from MaxRepairs and the cores (default
// "1,0"). Counters: read_ms (both files read once with 1 MiB reads), fecdec_ms,
// and ratio = fecdec_ms / read_ms. The damaged state is restored between runs
// outside the timed region.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "fec/fec_encoder.h"
#include "fec/fecdec.h"

namespace {

using namespace norrel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPsz = 1400, kK = 64, kN = 80;
constexpr uint32_t kSize = 256u << 20;
constexpr double kLoss = 0.05;

struct Fixture {
  std::string dir, data, data_seq, fec, fec_seq, fecdir;
  std::string data_seq_text;
  std::vector<uint32_t> lost_data;  // packet numbers
  std::vector<char> garbage;
  bool ok = false;

  explicit Fixture(const std::string& where) {
    std::string base = where + "/norrel-fecdec-bench-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return;
    dir = std::string(buf.data()) + "/";
    data = dir + "d.bin";
    data_seq = data + ".SEQ";
    fec = dir + "d.FEC";
    fec_seq = fec + ".SEQ";
    fecdir = dir + "cache/";
    std::filesystem::create_directories(fecdir);
    log_set_dir((dir + "log/").c_str());

    std::mt19937_64 rng(42);
    {
      std::vector<uint64_t> block(1 << 17);
      FILE* f = std::fopen(data.c_str(), "wb");
      if (!f) return;
      for (uint32_t done = 0; done < kSize; done += block.size() * 8) {
        for (auto& w : block) w = rng();
        std::fwrite(block.data(), 8, block.size(), f);
      }
      std::fclose(f);
    }
    if (fec_encode_file(data.c_str(), fec.c_str(), kPsz, kK, kN) != 0) return;

    std::bernoulli_distribution lose(kLoss);
    const uint32_t packets = (kSize + kPsz - 1) / kPsz;
    std::string seq = "# received segments:\n";
    for (uint32_t p = 0; p < packets; ++p) {
      uint32_t len = p + 1 < packets ? kPsz : kSize - p * kPsz;
      if (lose(rng))
        lost_data.push_back(p);
      else
        seq += std::to_string(p) + "\t" + std::to_string(len) + "\n";
    }
    data_seq_text = seq;
    const uint64_t fec_size = std::filesystem::file_size(fec);
    std::string fseq = "# received segments:\n0\t1400\n";  // the header packet arrived
    for (uint64_t p = 1; p * kPsz < fec_size; ++p)
      if (!lose(rng)) fseq += std::to_string(p) + "\t1400\n";
    FILE* f = std::fopen(fec_seq.c_str(), "wb");
    std::fwrite(fseq.data(), 1, fseq.size(), f);
    std::fclose(f);
    garbage.assign(kPsz, '\x5a');
    ok = true;
  }

  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The damaged state: lost packets overwritten, the .SEQ without a report.
  void damage() const {
    int fd = open(data.c_str(), O_WRONLY);
    for (uint32_t p : lost_data) {
      uint32_t len = std::min<uint64_t>(kPsz, kSize - uint64_t{p} * kPsz);
      ssize_t w = pwrite(fd, garbage.data(), len, static_cast<off_t>(p) * kPsz);
      (void)w;
    }
    close(fd);
    FILE* f = std::fopen(data_seq.c_str(), "wb");
    std::fwrite(data_seq_text.data(), 1, data_seq_text.size(), f);
    std::fclose(f);
  }
};

// One per directory, made at the first run there, removed with its files at exit.
std::vector<std::unique_ptr<Fixture>>& fixtures() {
  static std::vector<std::unique_ptr<Fixture>> all;
  return all;
}

uint64_t read_once(const std::string& path) {
  static std::vector<char> buf(1 << 20);
  int fd = open(path.c_str(), O_RDONLY);
  uint64_t total = 0;
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(r);
  close(fd);
  return total;
}

void BM_FecdecVsRead(benchmark::State& state, size_t which, const std::string& where, int threads) {
  auto& slot = fixtures()[which];
  if (!slot) slot = std::make_unique<Fixture>(where);
  Fixture& fx = *slot;
  FecdecOptions options;
  options.threads = threads;
  if (!fx.ok) {
    state.SkipWithError("fixture could not be built");
    return;
  }
  double read_s = 0, fecdec_s = 0;
  int complete = 1;
  for (auto _ : state) {
    state.PauseTiming();
    fx.damage();
    auto r0 = Clock::now();
    benchmark::DoNotOptimize(read_once(fx.data) + read_once(fx.fec));
    read_s += std::chrono::duration<double>(Clock::now() - r0).count();
    state.ResumeTiming();

    auto t0 = Clock::now();
    int result = fecdec(fx.data.c_str(), fx.data_seq.c_str(), fx.fec.c_str(), fx.fec_seq.c_str(),
                        kPsz, fx.fecdir.c_str(), kSize, options);
    fecdec_s += std::chrono::duration<double>(Clock::now() - t0).count();
    complete &= result;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["read_ms"] = 1e3 * read_s / iters;
  state.counters["fecdec_ms"] = 1e3 * fecdec_s / iters;
  state.counters["ratio"] = fecdec_s / read_s;
  state.counters["complete"] = complete;
  state.counters["lost_data_packets"] = static_cast<double>(fx.lost_data.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
// Takes --dir and --threads out of argv; the rest is Google Benchmark's.
bool parse_args(int* argc, char** argv, std::vector<std::string>* dirs, std::vector<int>* threads) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    const char* value = nullptr;
    if (std::strcmp(a, "--dir") == 0 || std::strcmp(a, "--threads") == 0) {
      if (i + 1 >= *argc) return false;
      value = argv[++i];
    } else if (std::strncmp(a, "--dir=", 6) == 0) {
      value = a + 6;
    } else if (std::strncmp(a, "--threads=", 10) == 0) {
      value = a + 10;
    } else {
      argv[out++] = argv[i];
      continue;
    }
    if (a[2] == 'd') {
      dirs->push_back(value);
      continue;
    }
    threads->clear();
    for (const char* p = value; *p;) {
      char* end = nullptr;
      const long t = std::strtol(p, &end, 10);
      if (end == p || t < 0 || t > 256) return false;
      threads->push_back(static_cast<int>(t));
      p = *end == ',' ? end + 1 : end;
    }
  }
  *argc = out;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  std::vector<int> threads = {1, 0};
  if (!parse_args(&argc, argv, &dirs, &threads)) {
    std::fprintf(stderr,
                 "usage: fecdec_bench [--dir DIR]... [--threads N,...] [benchmark flags]\n");
    return 2;
  }
  if (dirs.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dirs.push_back(tmp && *tmp ? tmp : "/tmp");
  }
  fixtures().resize(dirs.size());
  for (size_t d = 0; d < dirs.size(); ++d) {
    for (int t : threads) {
      const std::string name = "BM_FecdecVsRead/" + dirs[d] +
                               "/threads:" + (t == 0 ? std::string("auto") : std::to_string(t));
      benchmark::RegisterBenchmark(name.c_str(), BM_FecdecVsRead, d, dirs[d], t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures().clear();
  return 0;
}
