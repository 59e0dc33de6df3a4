// Datagrams per second that the per-datagram path (dispatch + Receiver::store)
// sustains into a temporary file on tmpfs. 1 Gbit/s is about 90,000 datagrams/s
// of 1400 bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/reception/bench_station.h"
#include "core/bytes.h"
#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/station.h"
#include "core/text.h"
#include "reception/receiver.h"

namespace norrel {
namespace {

std::string make_dir() {
  char tmpl[] = "/dev/shm/norrel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    char alt[] = "/tmp/norrel-bench-XXXXXX";
    return std::string(mkdtemp(alt)) + "/";
  }
  return std::string(tmpl) + "/";
}

std::vector<uint8_t> header(uint32_t id, uint32_t fsize, int8_t mode, uint32_t psz) {
  std::vector<uint8_t> d(292, 0);
  ByteWriter w(d);
  w.U32(0, 0);
  w.U32(4, id);
  w.U32(16, 272);
  w.U32(20, fsize);
  w.U8(24, uint8_t(mode));
  w.U32(32, psz);
  w.Text(36, 128, "/bench/");
  w.Text(164, 128, "file.bin");
  return d;
}

// One pass of a file of `packets` datagrams of psz payload bytes, repeated,
// handed over `batch` at a time as the receiver thread does after recvmmsg
// (batch 1: one datagram per call, no gathering of writes). counted 1: the
// receiver counts into a Health as the station's does, 0: it counts nowhere.
void BM_BlockWritePacket(benchmark::State& state) {
  const uint32_t psz = uint32_t(state.range(0));
  const int8_t mode = int8_t(state.range(1));
  const uint32_t batch = uint32_t(state.range(2));
  const bool counted = state.range(3) != 0;
  const uint32_t packets = 20000;
  std::string dir = make_dir();
  Health health;
  std::unique_ptr<Station> station = bench_station(dir, counted ? &health : nullptr);
  log_set_observer([](int, std::string_view) {});
  log_set_dir((dir + "log/").c_str());
  std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(kReceiveBufferSize, 0x5a));
  std::vector<Datagram> list(batch);
  for (uint32_t i = 0; i < batch; ++i) {
    ByteWriter w(std::span<uint8_t>(bufs[i].data(), bufs[i].size()));
    w.U32(0, 1);
    w.U32(16, psz);
    list[i].data = bufs[i].data();
    list[i].size = 20 + psz;
  }
  uint32_t id = 0;
  uint64_t datagrams = 0;
  auto made = std::make_unique<Receiver>(*station, ChannelKey{0xEF010101u, 5001});
  Receiver& rx = *made;
  for (auto _ : state) {
    state.PauseTiming();
    id += 2;
    std::vector<uint8_t> h = header(id, packets * psz, mode, psz);
    rx.handle_datagram(h.data(), h.size(), 0);
    state.ResumeTiming();
    for (uint32_t n = 0; n < packets; n += batch) {
      uint32_t k = std::min(batch, packets - n);
      for (uint32_t i = 0; i < k; ++i) {
        ByteWriter w(std::span<uint8_t>(bufs[i].data(), bufs[i].size()));
        w.U32(4, id);
        w.U32(8, n + i);
        w.U32(12, (n + i) * psz);
      }
      rx.handle_batch(list.data(), k);  // the last one delivers the file
    }
    datagrams += packets;
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(datagrams) * psz);
  made.reset();  // before the Health it counts into
  log_set_observer(nullptr);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_BlockWritePacket)
    ->ArgNames({"psz", "save_mode", "batch", "counted"})
    ->Args({1400, 1, 1, 0})
    ->Args({1400, 1, 64, 0})
    ->Args({1400, 1, 64, 1})
    ->Args({1400, 2, 1, 0})
    ->Args({1400, 2, 1, 1})
    ->Args({1400, 2, 64, 0})
    ->Args({1400, 2, 64, 1})
    ->Args({8192, 2, 64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace norrel

BENCHMARK_MAIN();
