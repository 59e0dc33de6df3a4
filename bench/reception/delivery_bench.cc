// Small files per second that the receiver thread delivers: a header and one
// data packet of 1400 bytes each, so that the delivery (destination, move,
// syncs) dominates. TempDir and HomeDir share one file system: the disk
// (NORREL_BENCH_DISK, default /var/tmp) or tmpfs (/dev/shm). Names cycle over
// 1,000, so most deliveries replace an older file, as a carousel does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/reception/bench_station.h"
#include "core/bytes.h"
#include "core/config.h"
#include "core/log.h"
#include "core/station.h"
#include "core/text.h"
#include "reception/receiver.h"

namespace norrel {
namespace {

std::string make_dir(bool disk) {
  const char* env = std::getenv("NORREL_BENCH_DISK");
  std::string base = disk ? (env && *env ? env : "/var/tmp") : "/dev/shm";
  std::string tmpl = base + "/norrel-delivery-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::string(buf.data()) + "/";
}

std::vector<uint8_t> header(uint32_t id, uint32_t fsize, int8_t mode, const std::string& name) {
  std::vector<uint8_t> d(292, 0);
  ByteWriter w(d);
  w.U32(0, 0);
  w.U32(4, id);
  w.U32(16, 272);
  w.U32(20, fsize);
  w.U8(24, uint8_t(mode));
  w.U32(32, 1400);
  w.Text(36, 128, "bench/");
  w.Text(164, 128, name);
  return d;
}

void BM_DeliverSmallFile(benchmark::State& state) {
  const int8_t mode = int8_t(state.range(0));
  const bool disk = state.range(1) != 0;
  std::string dir = make_dir(disk);
  if (dir.empty()) {
    state.SkipWithError("no directory for the benchmark");
    return;
  }
  std::unique_ptr<Station> station = bench_station(dir);
  log_set_observer([](int, std::string_view) {});
  log_set_dir((dir + "log/").c_str());
  std::vector<uint8_t> data(20 + 1400, 0x5a);
  ByteWriter w(data);
  w.U32(0, 1);
  w.U32(8, 0);   // packet number
  w.U32(12, 0);  // offset
  w.U32(16, 1400);
  Receiver rx(*station);
  uint32_t id = 0;
  for (auto _ : state) {
    id += 2;
    std::string name = std::to_string(id % 2000);
    name += ".bin";
    std::vector<uint8_t> h = header(id, 1400, mode, name);
    rx.handle_datagram(h.data(), h.size(), 0);
    w.U32(4, id);
    rx.handle_datagram(data.data(), data.size(), 0);  // complete: delivered now
  }
  state.SetItemsProcessed(state.iterations());
  log_set_observer(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DeliverSmallFile)
    ->ArgNames({"mode", "disk"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace norrel

BENCHMARK_MAIN();
