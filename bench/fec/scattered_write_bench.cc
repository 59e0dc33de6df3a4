// The floor under fecdec's writer: rebuilt packets go back one pwrite each
// (lost packets are rarely adjacent), 5% of the 1400-byte packets of a
// 256 MiB file, in file order, into the page cache. From 1, 2 and 4 threads
// (each takes every n-th packet), to show whether writers of one file gain
// anything beside each other.
//
//   build/bin/scattered_write_bench [--dir DIR]... [--benchmark_...]
//
// --dir: where the file is made (default $TMPDIR or /tmp), e.g. --dir
// /dev/shm --dir /var/tmp. Counters: us_per_write, writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t kPsz = 1400;
constexpr size_t kSize = size_t{256} << 20;

struct File {
  std::string path;
  int fd = -1;
  std::vector<off_t> offsets;  // the lost packets, in file order

  explicit File(const std::string& dir) {
    path = dir + "/norrel-scattered-write-XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) return;
    std::vector<char> chunk(size_t{1} << 20, '\x11');
    for (size_t done = 0; done < kSize; done += chunk.size()) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        close(fd);
        fd = -1;
        return;
      }
    }
    std::mt19937 rng(42);
    std::bernoulli_distribution lost(0.05);
    for (size_t p = 0; (p + 1) * kPsz <= kSize; ++p)
      if (lost(rng)) offsets.push_back(static_cast<off_t>(p * kPsz));
  }
  ~File() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

void BM_ScatteredWrites(benchmark::State& state, const std::string& dir) {
  static std::vector<std::pair<std::string, std::unique_ptr<File>>> files;
  File* f = nullptr;
  for (auto& [d, file] : files)
    if (d == dir) f = file.get();
  if (!f) {
    files.emplace_back(dir, std::make_unique<File>(dir));
    f = files.back().second.get();
  }
  if (f->fd < 0) {
    state.SkipWithError("file could not be made");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const std::vector<char> packet(kPsz, '\x22');
  bool ok = true;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::vector<char> good(static_cast<size_t>(threads), 1);
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < f->offsets.size();
             i += static_cast<size_t>(threads)) {
          if (pwrite(f->fd, packet.data(), kPsz, f->offsets[i]) != static_cast<ssize_t>(kPsz))
            good[static_cast<size_t>(t)] = 0;
        }
      });
    }
    for (auto& th : pool) th.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (char g : good) ok = ok && g;
  }
  if (!ok) state.SkipWithError("a write failed");
  const double writes = static_cast<double>(f->offsets.size());
  state.counters["writes"] = writes;
  state.counters["us_per_write"] =
      1e6 * seconds / (writes * static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dirs.push_back(argv[++i]);
    } else if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      dirs.push_back(argv[i] + 6);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (dirs.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dirs.push_back(tmp && *tmp ? tmp : "/tmp");
  }
  for (const std::string& d : dirs) {
    benchmark::RegisterBenchmark(("BM_ScatteredWrites/" + d).c_str(), BM_ScatteredWrites, d)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
