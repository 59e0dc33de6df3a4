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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/service_notify.h"
#include "platform/spawner.h"
#include "reception/disk_guard.h"
#include "ui/dialog.h"
#include "ui/dialog_channel.h"
#include "ui/headless_front.h"

#if NORREL_HAVE_QT
#include <QApplication>

#include "ui/qt/qt_front.h"
#endif

#if NORREL_HAVE_WEB
#include "web/web.h"
#endif

namespace norrel {
namespace {

#if NORREL_HAVE_QT
constexpr bool kHaveWindow = true;
#else
constexpr bool kHaveWindow = false;
#endif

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
  log_write(kLogErr, "ListenIP %s %s: norreld does not start without a window (set ListenIP in %s)",
            ip.c_str(), what, settings.config_path);
  (void)std::fprintf(stderr, "norreld: ListenIP %s %s; set it in %s\n", ip.c_str(), what,
                     settings.config_path);
  return false;
}

// Files delivered today; 0 until the delivery counters exist.
unsigned status_files_today() { return 0; }

// The service manager's one-line status.
std::string service_status_text() {
  return std::to_string(worker_count(WorkerKind::kReceiver)) + " receptions open, " +
         std::to_string(status_files_today()) + " files today";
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
  if (web_setup(station.settings()) < 0) {
    web_close_server();
    web_close_sockets();
    web_pool_close();
    return 1;
  }
  web_set_instance(nullptr);
#endif
  std::thread web(web_loop, std::cref(station));
  run_dialog(session, front, view, *channel);
  web.join();
  return 0;
}

}  // namespace
}  // namespace norrel

int main(int argc, char** argv) {
  using namespace norrel;
  // Before any thread exists, so that only the watcher takes them.
  block_exit_signals();
  std::string rest = join_command_line(argc, argv);
  bool nogui = has_nogui_switch(argc, argv);
  bool gui = !nogui && display_available();
  const ServiceConfig settings = service_start(argv[0], rest.c_str());
  if (!listen_ip_usable(settings, gui && kHaveWindow)) {
    service_stop();
    return 1;
  }
  // Never destroyed: a worker that outlives the bounded wait at shutdown may
  // still use them after main() has returned.
  Station& station = *new Station(
      settings, StationServices{system_net(), system_clock(), system_files(), system_spawner()});
  DialogSession& session = *new DialogSession(station);
  start_exit_signal_watcher(session);
  if (!start_temp_sweeper(station.settings()))
    log_write(kLogErr, "old temporary files are not swept: no thread could be started (main)");
  service_beat().set_status_source(service_status_text);

  int result = 0;
  const char* why = nogui ? "-nogui" : gui ? "" : "no display";
#if NORREL_HAVE_QT
  if (gui) {
    QApplication app(argc, argv);
    QtFront front;
    result = run_mode(session, front, front);
  }
#else
  if (gui) why = "built without the window";
  gui = false;
#endif
  if (!gui) {
    (void)std::fprintf(stderr, "norreld: %s, running headless\n", why);
    HeadlessFront front;
    result = run_mode(session, front, front);
  }
  service_notify_stopping();
  service_stop();
  return result;
}
