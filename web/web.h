// The embedded web front: set-up of the web server, its handlers, the sample
// extensions and the CGI hooks, and the main-loop operations of web mode.
//
// Web mode of the entry point calls, in this order:
//
//   web_pool_open(kWebPoolSize, kWebPoolHeapFallback);   // result not looked at
//   if (web_setup(station) < 0) { ...end the mode (the reason was logged and told)... }
//   web_set_instance(instance);
//   ...start the dialog thread...
//   while (!station.stop().raised()) {
//     web_event_pass();      // pending test, wait <= 20 ms, process sockets
//     web_timer_service();   // at most one due scheduled event
//     web_cgi_cleanup();     // answers and deletes finished CGI programs
//   }                        // (web_loop_pass() does these three in order)
//   web_close_server();
//   web_close_sockets();
//   web_pool_close();
//
// Thread contract: the kit is single-threaded. Every function here must be
// called from one thread at a time, in the order above; the thread that runs
// the loop may differ from the one that ran web_setup when the hand-over is
// ordered (thread start or join). Nothing here may be called from the dialog
// or worker threads. The loop reads no shared state; the caller polls the
// station's stop flag.
//
// Results: the doors of the web front keep the kit's integers (0 or -1, a
// handler's 1 or 0); web_setup has told the reason of a -1 itself.
#pragma once

#include <cstdint>
#include <functional>

#include "core/health.h"
#include "core/station.h"

namespace norrel {

inline constexpr int kWebPoolSize = 61440;      // 0xF000 bytes
inline constexpr int kWebPoolHeapFallback = 1;  // pool may fall back on the heap

// Opens the kit's block allocator. Returns 0 (or -1 when already open).
int web_pool_open(int size, int flags);

// Set-up: socket layer (network_start), host name and address, web root
// "<cwd>/web" with web/cgi-bin created, default page, server on
// station.settings().WebServerPort with 5 retries (failure to listen is not a failure
// of the set-up), handler table, "aspTest", "formTest". A host name that does
// not resolve is no failure: a priority 4 line says so and the kit takes the
// name itself and 127.0.0.1. Returns 0, or -1 when the socket layer cannot
// start or the host name cannot be had; then report_start_failure has named
// the reason, and the caller is to run the normal shutdown (the closing
// steps below are safe to call) and exit non-zero.
// With a status source, /metrics and /status.json answer from its snapshots
// (with_ledger false: the 24-hour view may be left out), and these two and
// /status.htm answer only clients in the StatusAllowFrom that station.live()
// holds at the request (others get 403). The kit's error lines are counted,
// and its scheduled events (connection time-outs) fall due, on
// station.clock(); CGI programs start through station.spawner(). The station
// must outlive the server.
using WebStatusSource = std::function<HealthSnapshot(bool with_ledger)>;
int web_setup(const Station& station, WebStatusSource status = {});

// The program instance, kept for the kit (it does nothing with it here).
void web_set_instance(void* instance);

// One pass of the event service: if no socket work is pending, wait at most
// 20 ms for activity (sleeps 20 ms when there is no socket); then process.
void web_event_pass();
// Runs at most one due scheduled event of the kit (connection time-outs).
void web_timer_service();
// For every CGI program that has ended: sends its answer, deletes its files.
void web_cgi_cleanup();
// The three steps above, in order.
void web_loop_pass();

// Closing steps, in this order. Each is safe to call when set-up failed or
// never ran, and more than once.
void web_close_server();   // closes connections and frees the handler table
void web_close_sockets();  // closes remaining sockets, network_release()
void web_pool_close();     // frees the pool

// The port the server listens on, or 0 when none of the ports could be opened.
int web_server_port();

}  // namespace norrel
