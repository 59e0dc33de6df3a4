// The floor under fecdec's writer: rebuilt packets go back one pwrite each
// (lost packets are rarely adjacent), 5% of the 1400-byte packets of a
// 256 MiB file, in file order, into the page cache. Side by side, the ways
// around it that were tried:
//   pwrite     one pwrite per lost packet, from 1, 2 and 4 threads (each
//              takes every n-th packet): writers of one file queue for its lock
//   fallocate  the file's holes allocated with one fallocate first, then pwrite
//   merged     lost packets with up to 4 present packets between them written
//              with one pwrite that carries those packets too
//   mmap       memcpy into a shared mapping of the file, from 1, 4 and 15
//              threads (each a contiguous share); no syscall, a fault per page
// each on two files: one written in 1 MiB writes (large folios in the page
// cache), one written packet by packet with the lost packets left as holes,
// as reception leaves a damaged file.
//
//   build/bin/scattered_write_bench [--dir DIR]... [--benchmark_...]
//
// --dir: where the file is made (default $TMPDIR or /tmp), e.g. --dir
// /dev/shm --dir /var/tmp. Counters: us_per_packet, writes (calls or copies).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t kPsz = 1400;
constexpr size_t kSize = size_t{256} << 20;
constexpr size_t kMergeGap = 4;

enum Method { kPwrite, kFallocate, kMerged, kMmap };
enum Layout { kLargeWrites, kPacketsWithHoles };

struct File {
  std::string path;
  int fd = -1;
  Layout layout;
  std::vector<size_t> lost;  // packet numbers, in file order
  std::vector<char> chunk = std::vector<char>(size_t{1} << 20, '\x11');

  File(const std::string& dir, Layout how) : layout(how) {
    path = dir + "/norrel-scattered-write-XXXXXX";
    fd = mkstemp(path.data());
    std::mt19937 rng(42);
    std::bernoulli_distribution lose(0.05);
    for (size_t p = 0; (p + 1) * kPsz <= kSize; ++p)
      if (lose(rng)) lost.push_back(p);
    if (fd >= 0 && !make()) {
      close(fd);
      fd = -1;
    }
  }
  ~File() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
  // The file as it is before the writes (again after each run).
  bool make() const {
    if (ftruncate(fd, 0) != 0) return false;
    if (layout == kLargeWrites) {
      for (size_t done = 0; done < kSize; done += chunk.size())
        if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
            static_cast<ssize_t>(chunk.size()))
          return false;
      return true;
    }
    size_t next = 0;
    for (size_t p = 0; (p + 1) * kPsz <= kSize; ++p) {
      if (next < lost.size() && lost[next] == p) {
        ++next;
        continue;
      }
      if (pwrite(fd, chunk.data(), kPsz, static_cast<off_t>(p * kPsz)) !=
          static_cast<ssize_t>(kPsz))
        return false;
    }
    return ftruncate(fd, static_cast<off_t>(kSize)) == 0;
  }
};

File* file_for(const std::string& dir, Layout layout) {
  static std::vector<std::pair<std::string, std::unique_ptr<File>>> files;
  const std::string key = dir + (layout == kLargeWrites ? "/large" : "/packets");
  for (auto& [d, file] : files)
    if (d == key) return file.get();
  files.emplace_back(key, std::make_unique<File>(dir, layout));
  return files.back().second.get();
}

// One run; false when a call failed. *writes: calls (or copies) made.
bool run(const File& f, Method method, int threads, size_t* writes) {
  const std::vector<char> packet((kMergeGap + 1) * kPsz, '\x22');
  const size_t count = f.lost.size();
  const size_t nthreads = static_cast<size_t>(threads);
  std::vector<char> good(nthreads, 1);
  std::vector<size_t> made(nthreads, 0);
  uint8_t* map = nullptr;
  if (method == kFallocate && fallocate(f.fd, FALLOC_FL_KEEP_SIZE, 0, kSize) != 0) return false;
  if (method == kMmap) {
    void* m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (m == MAP_FAILED) return false;
    map = static_cast<uint8_t*>(m);
  }
  auto work = [&](size_t t) {
    if (method == kMmap) {
      const size_t share = (count + nthreads - 1) / nthreads;
      for (size_t i = t * share; i < std::min(count, (t + 1) * share); ++i, ++made[t])
        std::memcpy(map + f.lost[i] * kPsz, packet.data(), kPsz);
      return;
    }
    for (size_t i = t; i < count; i += nthreads) {
      size_t last = i;
      if (method == kMerged)
        while (last + 1 < count && f.lost[last + 1] - f.lost[last] - 1 <= kMergeGap &&
               (f.lost[last + 1] - f.lost[i] + 1) * kPsz <= packet.size())
          ++last;
      const size_t bytes = (f.lost[last] - f.lost[i] + 1) * kPsz;
      if (pwrite(f.fd, packet.data(), bytes, static_cast<off_t>(f.lost[i] * kPsz)) !=
          static_cast<ssize_t>(bytes))
        good[t] = 0;
      ++made[t];
      i = last;
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < nthreads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  if (map) munmap(map, kSize);
  *writes = 0;
  for (size_t m : made) *writes += m;
  return std::all_of(good.begin(), good.end(), [](char g) { return g != 0; });
}

void BM_ScatteredWrites(benchmark::State& state, const std::string& dir, Method method,
                        Layout layout) {
  File* f = file_for(dir, layout);
  if (f->fd < 0) {
    state.SkipWithError("file could not be made");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  bool ok = true;
  size_t writes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = run(*f, method, threads, &writes) && ok;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!f->make()) ok = false;  // outside the timed part
  }
  if (!ok) state.SkipWithError("a write failed");
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["us_per_packet"] = benchmark::Counter(
      static_cast<double>(f->lost.size()) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
  struct Variant {
    const char* name;
    Method method;
    std::vector<int> threads;
  } variants[] = {{"pwrite", kPwrite, {1, 2, 4}},
                  {"fallocate", kFallocate, {1}},
                  {"merged", kMerged, {1}},
                  {"mmap", kMmap, {1, 4, 15}}};
  for (const std::string& d : dirs) {
    for (Layout layout : {kLargeWrites, kPacketsWithHoles}) {
      for (const Variant& v : variants) {
        const std::string name = "BM_ScatteredWrites/" + d + "/" + v.name +
                                 (layout == kLargeWrites ? "/large_writes" : "/packets_holes");
        auto* b =
            benchmark::RegisterBenchmark(name.c_str(), BM_ScatteredWrites, d, v.method, layout);
        for (int t : v.threads) b->Arg(t);
        b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
