// A sequence of data-channel datagrams driven through one channel's block
// table, with real temporary files on tmpfs. Input: records of a 2-byte
// little-endian length, one byte of clock advance, then the datagram.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/station.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/fake/fake_services.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/spawner.h"
#include "reception/receiver.h"
#include "reception/rx_block.h"

namespace {

// Monotonic seconds start at 1000, the wall clock at 1797422400 + 1000.
norrel::FakeClock g_clock(int64_t{1797423400} * 1000);

std::string g_base;
norrel::Station* g_station = nullptr;  // built once, never destroyed

void init() {
  // libFuzzer may leave without running exit handlers: clear what earlier
  // runs left behind, by their process ids.
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    std::string name = e.path().filename().string();
    if (name.rfind("norrel-fuzz-", 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(atoi(name.c_str() + 12));
    if (pid > 0 && kill(pid, 0) != 0) std::filesystem::remove_all(e.path());
  }
  g_base = "/dev/shm/norrel-fuzz-" + std::to_string(getpid());
  std::filesystem::create_directories(g_base);
  norrel::ServiceConfig settings{};
  norrel::set_program_path(&settings, (g_base + "/norreld").c_str());
  norrel::config_set_defaults(&settings);
  norrel::log_set_dir("/dev/null/");  // no log files
  norrel::copy_text(settings.TempDir, g_base + "/tmp/");
  norrel::copy_text(settings.HomeDir, g_base + "/home/");
  norrel::copy_text(settings.RootDir, g_base + "/root/");
  norrel::copy_text(settings.FecDir, g_base + "/fec/");
  g_station = new norrel::Station(
      settings, norrel::StationServices{norrel::system_net(), g_clock, norrel::system_files(),
                                        norrel::system_spawner()});
  // No repair threads: a refused repair keeps its files, which are removed
  // after each input. No post-command ever runs (nobody is trusted).
  norrel::worker_stop_all(std::chrono::milliseconds(0));
  atexit([] { std::filesystem::remove_all(g_base); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (init(), true);
  (void)once;
  std::filesystem::create_directories(g_base + "/tmp");
  {
    norrel::Receiver rx(*g_station);
    size_t at = 0;
    while (size - at >= 3) {
      size_t len = data[at] | size_t(data[at + 1]) << 8;
      g_clock.advance_seconds(data[at + 2] & 7);
      at += 3;
      if (len > size - at) len = size - at;
      rx.handle_datagram(data + at, len, 0x010012C6);
      at += len;
    }
    rx.sweep(true);
  }
  for (const char* d : {"/tmp", "/home", "/root", "/fec"}) std::filesystem::remove_all(g_base + d);
  return 0;
}
