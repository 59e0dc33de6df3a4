// What health costs the receive path: one counter update per receive batch
// (64 datagrams), the byte count of an open reception, a snapshot of 256
// channels and 100 open receptions with its two formats, and (with --rss)
// the peak memory of a Health fed many random channels and passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/health.h"
#include "core/health_format.h"

namespace norrel {
namespace {

constexpr uint32_t kBatch = 64;
constexpr uint64_t kPayload = 1448;

ChannelKey chan(uint32_t i) { return {0xEF010000u | i, uint16_t(5000 + (i & 1023))}; }

Health& shared_health() {
  static Health* h = new Health;
  return *h;
}

// All threads on one channel (SetMCReuse), or each on its own.
void BM_BatchUpdate(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  ChannelHandle c = shared_health().channel(chan(shared ? 0 : 1 + uint32_t(state.thread_index())));
  for (auto _ : state) c.add({kBatch, kBatch * kPayload, 0, 0, 0});
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(shared ? "one channel" : "a channel per thread");
}
BENCHMARK(BM_BatchUpdate)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

// Every field of a batch, as one with headers, drops and kernel drops.
void BM_BatchUpdateAllFields(benchmark::State& state) {
  ChannelHandle c = shared_health().channel(chan(100));
  for (auto _ : state) c.add({kBatch, kBatch * kPayload, 1, 1, 1});
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BatchUpdateAllFields);

void BM_ReceptionBytes(benchmark::State& state) {
  ReceptionHandle r = shared_health().open_reception({"f.bin", 0, chan(0), 1, 1 << 30});
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += kBatch * kPayload;
    r.set_bytes(bytes);
  }
}
BENCHMARK(BM_ReceptionBytes);

// A receiver thread's start and end: acquire and release with every series used.
void BM_AcquireRelease(benchmark::State& state) {
  Health h;
  for (uint32_t i = 0; i < Health::kMaxChannelSeries; ++i) h.channel(chan(i));
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(h.channel(chan(i++ % 1000)));
}
BENCHMARK(BM_AcquireRelease);

struct Station {
  Health health;
  std::vector<ChannelHandle> channels;
  std::vector<ReceptionHandle> receptions;
  HealthGauges gauges;
  explicit Station(size_t passes) {
    for (uint32_t i = 0; i < Health::kMaxChannelSeries; ++i) {
      channels.push_back(health.channel(chan(i)));
      channels.back().add({kBatch, kBatch * kPayload, 1, 0, 0});
    }
    for (uint32_t i = 0; i < 100; ++i) {
      receptions.push_back(health.open_reception(
          {"some/directory/file_" + std::to_string(i) + ".bin", 0xC6120001u, chan(i), i, 1 << 30}));
      receptions.back().set_bytes(uint64_t(i) << 20);
    }
    for (size_t i = 0; i < passes; ++i) {
      PassRecord r;
      r.channel = chan(uint32_t(i % 256));
      r.id = uint32_t(i);
      r.name = "file_" + std::to_string(i) + ".bin";
      r.destination = "/srv/norreld/downloads/news/" + r.name;
      r.outcome = i % 7 ? FileOutcome::kDelivered : FileOutcome::kRepaired;
      health.pass_finished(r);
    }
    gauges.version = "bench";
    gauges.temp_dir = {"/tmp/", 1ll << 40};
  }
};

// The snapshot that /metrics and the status files take (no ledger view),
// and the one of /status.json with a full 24-hour ledger view.
void BM_Snapshot(benchmark::State& state) {
  const bool ledger = state.range(0) == 1;
  static Station* st = new Station(Health::kLedgerViewMax);
  for (auto _ : state)
    benchmark::DoNotOptimize(st->health.snapshot(st->gauges, st->health.now_ms(), ledger));
  state.SetLabel(ledger ? "with 20,000 ledger entries" : "without ledger view");
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FormatPrometheus(benchmark::State& state) {
  static Station* st = new Station(100);
  HealthSnapshot s = st->health.snapshot(st->gauges, st->health.now_ms(), false);
  size_t size = 0;
  for (auto _ : state) size = format_prometheus(s).size();
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_FormatPrometheus)->Unit(benchmark::kMicrosecond);

void BM_FormatJson(benchmark::State& state) {
  const bool ledger = state.range(0) == 1;
  static Station* st = new Station(Health::kLedgerViewMax);
  HealthSnapshot s = st->health.snapshot(st->gauges, st->health.now_ms(), ledger);
  size_t size = 0;
  for (auto _ : state) size = format_status_json(s).size();
  state.counters["bytes"] = double(size);
  state.SetLabel(ledger ? "with 20,000 ledger entries" : "without ledger view");
}
BENCHMARK(BM_FormatJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

// Peak RSS of one Health fed random channel starts (each a receiver thread's
// acquire, a batch and a release) and then a day of passes with long names.
void rss_report() {
  std::printf("%-44s %12s %12s\n", "after", "VmHWM KiB", "VmRSS KiB");
  auto line = [](const std::string& what) {
    std::printf("%-44s %12ld %12ld\n", what.c_str(), status_kib("VmHWM"), status_kib("VmRSS"));
  };
  line("start");
  Health h;
  line("an empty Health");
  std::mt19937 rng(1);
  uint64_t fed = 0;
  for (uint64_t target : {1000u, 10000u, 100000u}) {
    for (; fed < target; ++fed) {
      ChannelHandle c = h.channel({uint32_t(rng()), uint16_t(rng())});
      c.add({kBatch, kBatch * kPayload, 1, 0, 0});
    }
    line(std::to_string(fed) + " random channels");
  }
  std::printf("series kept: %zu (bound %d + other)\n",
              h.snapshot({}, h.now_ms(), false).channels.size(), Health::kMaxChannelSeries);
  for (size_t i = 0; i < 2 * Health::kLedgerViewMax; ++i) {
    PassRecord r;
    r.channel = {uint32_t(rng()), uint16_t(rng())};
    r.id = uint32_t(rng());
    r.name = std::string(200, 'n') + std::to_string(i);
    r.destination = "/srv/norreld/downloads/" + r.name;
    r.outcome = FileOutcome::kKept;
    h.pass_finished(r);
  }
  line(std::to_string(2 * Health::kLedgerViewMax) + " passes, 230-byte names, all missed");
  HealthSnapshot s = h.snapshot({}, h.now_ms(), true);
  line("and a snapshot of it (" + std::to_string(s.ledger.size()) + " ledger entries)");
}

}  // namespace
}  // namespace norrel

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rss") == 0) {
      norrel::rss_report();
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
