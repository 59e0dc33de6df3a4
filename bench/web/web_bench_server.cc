// Runs the web front alone, on 127.0.0.1 only, for load checks:
//   norrel-web-bench-server PORT SECONDS [PER_ADDRESS]
// Serves "web" below the working directory; ends after SECONDS or on
// SIGINT/SIGTERM, and prints the port it listens on. PER_ADDRESS raises the
// connections one client address may hold (a load client has one address);
// the web front's errors go to log/ below the working directory.
#include <atomic>
#include <chrono>
#include <compare>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/log.h"
#include "core/station.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/spawner.h"
#include "web/kit/kit.h"
#include "web/web.h"

namespace {
std::atomic<int> g_stop{0};
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT SECONDS [PER_ADDRESS]\n", argv[0]);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  norrel::ServiceConfig settings{};
  settings.WebServerPort = atoi(argv[1]);
  int seconds = atoi(argv[2]);
  if (argc > 3) norrel::kit_set_connection_limits(0, atoi(argv[3]));
  norrel::log_set_dir("log/");
  norrel::web_pool_open(norrel::kWebPoolSize, norrel::kWebPoolHeapFallback);
  norrel::kit_set_bind_address("127.0.0.1");
  norrel::Station station(
      settings, norrel::StationServices{norrel::system_net(), norrel::system_clock(),
                                        norrel::system_files(), norrel::system_spawner()});
  if (norrel::web_setup(station) < 0) return 1;
  printf("listening on %d\n", norrel::web_server_port());
  fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) norrel::web_loop_pass();
  norrel::web_close_server();
  norrel::web_close_sockets();
  norrel::web_pool_close();
  return 0;
}
