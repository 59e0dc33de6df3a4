// norreld: start-up, one of the two run modes, shutdown.
//
// The station (settings, stop flag, status line, platform services) is built
// here once and handed down; nothing below reads it from a global.
//
// Web mode: the web front's loop runs until the stop flag is raised while the
// dialog runs beside it. Qt wants the main thread, so here the dialog keeps
// the main thread and the web loop gets the second one; when the loop ends on
// its own (the dialog raised the stop flag at a failed start) it ends the
// dialog. Dialog mode: the main thread runs the dialog alone.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/usage.h"
#include "core/config.h"
#include "core/health.h"
#include "core/health_format.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/reload.h"
#include "core/service.h"
#include "core/station.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/service_notify.h"
#include "platform/spawner.h"
#include "platform/thread_annotations.h"
#include "reception/disk_guard.h"
#include "ui/dialog.h"
#include "ui/dialog_channel.h"
#include "ui/headless_front.h"
#include "ui/window_module.h"

#if NORREL_HAVE_WEB
#include "web/web.h"
#endif

namespace norrel {
namespace {

bool has_nogui_switch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (is_switch(argv[i], "nogui")) return true;
  return false;
}

// Qt ends the process when it cannot reach a display, so look first.
bool display_available() {
  if (const char* qpa = std::getenv("QT_QPA_PLATFORM"); qpa && *qpa) return true;
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return true;
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  std::string_view display(d);
  if (display.starts_with("unix/")) display.remove_prefix(5);
  if (!display.starts_with(":")) return true;  // a remote display: let Qt try
  std::string number(display.substr(1, display.find('.') == std::string_view::npos
                                           ? std::string_view::npos
                                           : display.find('.') - 1));
  struct stat st;
  return stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0;
}

// Headless, nobody can pick the interface: a ListenIP that names no local
// interface would have the control channel listen on every one. False when
// the station must not start.
bool listen_ip_usable(const ServiceConfig& settings, bool gui) {
  std::string ip =
      config_read_text(settings, "ListenIP", "0.0.0.0", sizeof settings.channel.ListenIP);
  ListenIpKind kind = classify_listen_ip(ip);
  if (kind == ListenIpKind::kWildcard || kind == ListenIpKind::kLocal) return true;
  const char* what = kind == ListenIpKind::kNotAnAddress ? "is not an IPv4 address"
                                                         : "is no address of this machine";
  if (gui) {
    log_write(kLogWarning, "ListenIP %s %s: pick the interface in the window", ip.c_str(), what);
    return true;
  }
  report_start_failure(std::string("ListenIP ") + ip + " " + what +
                       ": norreld does not start without a window (set ListenIP in " +
                       settings.config_path + ")");
  return false;
}

DirSpace dir_space(Files& files, const char* path) {
  DirSpace d;
  d.path = path;
  FreeSpace free;
  if (path[0] && files.free_space(path, &free)) d.free_bytes = static_cast<int64_t>(free.bytes);
  return d;
}

// What the station measures beside the counters, at each look.
HealthGauges measure_gauges(const Station& station) {
  const ServiceConfig& settings = station.settings();
  HealthGauges g;
  g.receivers_active = static_cast<uint32_t>(worker_count(WorkerKind::kReceiver));
  g.repairs_active = static_cast<uint32_t>(worker_count(WorkerKind::kRepair));
  g.temp_held_bytes = temp_space_reserved();
  g.temp_dir = dir_space(station.files(), settings.TempDir);
  g.home_dir = dir_space(station.files(), settings.HomeDir);
  g.root_dir = dir_space(station.files(), settings.RootDir);
  g.version = NORREL_VERSION;
  return g;
}

// The service manager's one-line status, as the last look found it.
class ServiceStatusText {
 public:
  void set(std::string text) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    text_ = std::move(text);
  }
  std::string get() const EXCLUDES(mu_) {
    MutexLock hold(mu_);
    return text_;
  }

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Every 10 s: alarms and throughput, the status files in LogDir and the
// service status, all from one snapshot. The web front need not be on.
void health_task(std::stop_token stop, const Station& station, Health& health,
                 ServiceStatusText& line) {
  const ServiceConfig& settings = station.settings();
  Clock& clock = station.clock();
  int64_t next = clock.monotonic_ms();
  bool reported = false;  // a failed write is logged once, not every 10 s
  while (!stop.stop_requested() && !station.stop().raised()) {
    if (clock.monotonic_ms() >= next) {
      next += 10000;
      HealthGauges gauges = measure_gauges(station);
      int64_t now = health.now_ms();
      health.tick(now, gauges);
      HealthSnapshot s = health.snapshot(gauges, now);
      std::string error;
      if (!write_status_files(settings.LogDir, s, &error)) {
        if (!reported)
          log_write(kLogErr, "status files not written to %s: %s (health_task)", settings.LogDir,
                    error.c_str());
        reported = true;
      } else {
        reported = false;
      }
      line.set(format_service_status(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void web_loop(const Station& station) {
  const StopFlag& stop = station.stop();
  int beat = service_beat().join();
#if NORREL_HAVE_WEB
  while (!stop.raised()) {
    web_loop_pass();
    service_beat().beat(beat);
  }
  web_close_server();
  web_close_sockets();
  web_pool_close();
#else
  while (!stop.raised()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service_beat().beat(beat);
  }
#endif
  service_beat().leave(beat);
  // The dialog may still be up (its channel failed at the start).
  post_to_dialog(kMsgEndDialog);
}

// 0 when the mode ran; non-zero when the web front could not be set up.
int run_mode(DialogSession& session, DialogFront& front, DialogView& view) {
  Station& station = session.station;
  std::unique_ptr<DialogChannel> channel = make_control_channel(session, view);
  if (!web_mode_enabled(station.settings())) {
    network_start();  // a failure shows up as the dialog's first socket error
    run_dialog(session, front, view, *channel);
    network_release();
    return 0;
  }
#if NORREL_HAVE_WEB
  web_pool_open(kWebPoolSize, kWebPoolHeapFallback);
  // The station is made with its Health in main, so there is one here.
  auto status = [&station](bool with_ledger) {
    Health& health = *station.health();
    return health.snapshot(measure_gauges(station), health.now_ms(), with_ledger);
  };
  if (web_setup(station, status) < 0) {
    web_close_server();
    web_close_sockets();
    web_pool_close();
    return 1;
  }
  web_set_instance(nullptr);
#endif
  std::thread web;
  try {
    web = std::thread(web_loop, std::cref(station));
  } catch (const std::system_error& e) {
    report_start_failure(std::string("no thread for the web server (") + e.what() +
                         "): set WebServerActivate=0 to run without it");
#if NORREL_HAVE_WEB
    web_close_server();
    web_close_sockets();
    web_pool_close();
#endif
    return 1;
  }
  run_dialog(session, front, view, *channel);
  web.join();
  return 0;
}

}  // namespace
}  // namespace norrel

int main(int argc, char** argv) {
  using namespace norrel;
  switch (find_info_switch(argc, argv)) {
    case InfoSwitch::kHelp:
      print_usage(stdout);
      return 0;
    case InfoSwitch::kVersion:
      print_version(stdout);
      return 0;
    case InfoSwitch::kNone:
      break;
  }
  // Before any thread exists, so that only the watcher takes them.
  block_exit_signals();
  std::string rest = join_command_line(argc, argv);
  bool nogui = has_nogui_switch(argc, argv);
  bool gui = !nogui && display_available();
  const ServiceConfig settings = service_start(argv[0], rest.c_str());
  std::string why = nogui ? "-nogui" : gui ? "" : "no display";
  WindowModule window;
  if (gui) {
    window = WindowModule::load(settings.program_dir, NORREL_VERSION);
    if (!window.loaded()) {
      log_write(kLogWarning, "no window: %s", window.error().c_str());
      why = "no window (" + window.error() + ")";
      gui = false;
    }
  }
  if (!listen_ip_usable(settings, gui)) {
    service_stop();
    return 1;
  }
  const StationServices services{system_net(), system_clock(), system_files(), system_spawner()};
  // Counted from here on; every room that counts reaches it through the station.
  HealthOptions health_options = health_options_from(settings);
  health_options.clock = &services.clock;
  auto health = std::make_unique<Health>(std::move(health_options));
  // Never destroyed: a worker that outlives the bounded wait at shutdown may
  // still use them after main() has returned. Held by statics so that the
  // leak checker sees them reachable.
  static Station* const kept_station = new Station(settings, services, health.get());
  Station& station = *kept_station;
  static DialogSession* const kept_session = new DialogSession(station);
  DialogSession& session = *kept_session;
  start_exit_signal_watcher(session, [&station, rest] {
    service_notify_reloading();
    reload_settings(station, rest.c_str());
    service_notify_ready();
  });
  if (!start_temp_sweeper(station))
    log_write(kLogErr, "old temporary files are not swept: no thread could be started (main)");
  ServiceStatusText status_line;
  status_line.set(
      format_service_status(health->snapshot(measure_gauges(station), health->now_ms(), false)));
  service_beat().set_status_source([&status_line] { return status_line.get(); });
  if (!worker_start(WorkerKind::kOther,
                    [&station, &health = *health, &status_line](std::stop_token stop) {
                      health_task(stop, station, health, status_line);
                    }))
    log_write(kLogErr, "station health is not published: no thread could be started (main)");

  int result = 0;
  if (gui)
    result = window.run(argc, argv, [&session](DialogFront& front, DialogView& view) {
      return run_mode(session, front, view);
    });
  if (!gui) {
    (void)std::fprintf(stderr, "norreld: %s, running headless\n", why.c_str());
    HeadlessFront front;
    result = run_mode(session, front, front);
  }
  // The control channel never opened: the station received nothing.
  if (session.start_failed.load()) result = 1;
  service_notify_stopping();
  service_stop();
  service_beat().set_status_source(nullptr);
  // A worker that outlived the stop bound may still count into it.
  if (worker_count_all() != 0) (void)health.release();
  return result;
}
