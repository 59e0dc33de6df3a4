// Our embedded web server kit: an HTTP server with a URL handler table, forms
// under /goform, ".asp" script pages, CGI/1.1 under /cgi-bin and scheduled
// events, on libmicrohttpd in epoll mode with external polling: the loop waits
// on the engine's epoll descriptor, so descriptor numbers are not capped.
//
// Thread contract: single-threaded. Every kit function is called from the one
// thread that drives the loop (set-up may run on another thread before the
// loop starts, when the hand-over is ordered). Handlers, script functions,
// form procedures, scheduled events and hooks are called on that thread.
//
// Lifetime: texts handed to the kit are copied. KitRequest pointers are valid
// only during the handler call they are passed to.
//
// Results: the kit's doors keep the integers their callers know (a handler's
// 1 handled / 0 passed on, 0 or -1 of the set-up calls), each stated below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace norrel {

struct KitRequest;  // one HTTP request
struct KitAsp;      // the script engine's state while a page runs

// URL handler: returns 1 when it handled the request, 0 to pass it on.
// url: the request target as received (path and query, undecoded);
// path: the decoded path; query: the undecoded query (may be empty).
using KitUrlHandler = int (*)(KitRequest* wp, const char* prefix, const char* dir, int arg,
                              const char* url, const char* path, const char* query);
// Script function: argv holds argc argument texts. A negative result ends
// the page (after kit_error the error page is sent).
using KitAspFunction = int (*)(KitAsp* eid, KitRequest* wp, int argc, char** argv);
// Form procedure, reached as /goform/NAME. Should finish with kit_done.
using KitFormProc = void (*)(KitRequest* wp, const char* name, const char* query);
using KitEventFn = void (*)(void* data, int id);
// A URL handler that carries its own state; path and query as for KitUrlHandler.
using KitBoundHandler = std::function<int(KitRequest* wp, const char* path, const char* query)>;

// Handles for CGI programs; -1 means "could not be started".
using KitCgiHandle = int64_t;
// Hooks may carry state of their own (the station's clock, its spawner).
using KitTextHook = std::function<void(const char* text)>;
using KitCgiTempNameHook = std::function<char*()>;  // new name from kit_alloc; kit frees it
using KitCgiLaunchHook = std::function<KitCgiHandle(
    char* path, char** argv, char** envp, const char* stdin_file, const char* stdout_file)>;
using KitCgiCheckHook = std::function<int(KitCgiHandle handle)>;  // 1 running, 0 ended (released)
using KitCgiStopHook = std::function<void(KitCgiHandle handle)>;  // ends it (a time-out)

inline constexpr int kKitHandlerNormal = 0;
inline constexpr int kKitHandlerFirst = 1;
inline constexpr int kKitHandlerLast = 2;
inline constexpr int kKitPoolHeapFallback = 1;

// Bounds on what a client may send.
inline constexpr size_t kKitConnectionMemory = 32 * 1024;  // request line + headers
inline constexpr int kKitMaxConnections = 256;
inline constexpr int kKitMaxConnectionsPerAddress = 16;  // one client cannot take them all
inline constexpr size_t kKitMaxBodyBytes = 1024 * 1024;
// A CGI program whose output passes this is ended while it runs and its
// request answered 500.
inline constexpr size_t kKitMaxCgiOutput = 8 * 1024 * 1024;
inline constexpr size_t kKitMaxAspPage = 1024 * 1024;
inline constexpr int kKitDefaultTimeoutMs = 60000;
inline constexpr int kKitDefaultHeaderTimeoutMs = 10000;

// --- memory pool: small blocks from a fixed pool, optional heap fallback ---
// buffer nullptr: the kit allocates the pool itself. Returns 0, -1 when open.
int kit_pool_open(void* buffer, int size, int flags);
void kit_pool_close();
// nullptr when out of memory. Blocks outlive kit_pool_close only if they came
// from the heap; freeing a pool block after close is harmless.
void* kit_alloc(size_t size);
void kit_free(void* p);
char* kit_strdup(const char* s);
struct KitPoolStats {
  size_t pool_bytes;   // size of the pool
  size_t pool_blocks;  // blocks now handed out from the pool
  size_t heap_blocks;  // blocks now handed out from the heap
};
KitPoolStats kit_pool_stats();

// --- socket layer (counted start of the sockets library) ---
int kit_socket_open();    // 0 or -1
void kit_socket_close();  // closes remaining sockets; releases the library

// --- server configuration ---
void kit_set_default_dir(const char* dir);
const char* kit_default_dir();
void kit_set_host_addr(const char* addr);
void kit_set_host_name(const char* name);
const char* kit_host_name();
void kit_set_default_page(const char* page);
void kit_set_instance(void* instance);
// Address the server binds to; default all interfaces (nullptr or "").
void kit_set_bind_address(const char* ipv4);
// Time a connection may take to deliver a request, and the idle limit.
void kit_set_timeout(int ms);
// Time a connection may take to deliver the request line and headers, from
// its start or from the end of its previous request; a client that trickles
// them is closed (and the error hook told, once its request line had come).
// 0 or less restores the default.
void kit_set_header_timeout(int ms);
// Connections at once, in all and from one client address; taken by the next
// kit_open_server. A connection over either limit is closed at once (the
// engine reports it through the error hook). 0 or less restores a default.
void kit_set_connection_limits(int total, int per_address);
// Connections kept for the clients that is_reserved names (by IPv4 address,
// host byte order): an eighth of the total limit (trust_share), which the
// others never take, so that those clients are served however many others
// connect from however many addresses. A connection refused for it is told to
// the error hook. Taken by the next kit_open_server, dropped by
// kit_close_server; an empty function keeps none.
void kit_set_reserved_clients(std::function<bool(uint32_t addr_host_order)> is_reserved);

// Listens on the first free port of port ... port+retries. 0 or -1.
int kit_open_server(int port, int retries);
int kit_server_port();  // 0 when not listening
// Hands a connected stream socket to the open server, as if accepted (tests
// and the fuzz target). The kit owns fd afterwards. 0 or -1.
int kit_add_connection(int fd);
// Closes every connection, ends pending CGI programs, frees the tables.
void kit_close_server();

// Handler table. placement: kKitHandler{Normal,First,Last}. 0 or -1.
int kit_url_handler_register(const char* prefix, const char* dir, int arg, KitUrlHandler handler,
                             int placement);
// The same for a handler with state of its own.
int kit_url_handler_bind(const char* prefix, KitBoundHandler handler, int placement);
int kit_asp_define(const char* name, KitAspFunction fn);
int kit_form_define(const char* name, KitFormProc proc);

// Hooks. The text hooks start as discarding sinks; the CGI hooks as absent
// (CGI requests are then refused). The error hook gets every failure to
// listen, accept or serve: the engine's own messages, header time-outs and
// CGI programs ended over their output cap. It is called on the loop thread
// and may be called at the rate clients cause failures.
void kit_set_error_hook(KitTextHook hook);
// The kit's error output (through the error hook).
void kit_error_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kit_set_trace_hook(KitTextHook hook);
void kit_set_cgi_hooks(KitCgiTempNameHook temp_name, KitCgiLaunchHook launch, KitCgiCheckHook check,
                       KitCgiStopHook stop);

// --- the main loop ---
bool kit_socket_ready();                 // work already pending
bool kit_socket_select(int timeout_ms);  // waits on the engine's epoll
                                         // descriptor; true when activity was seen
void kit_socket_process();               // accepts, reads, handles and answers
void kit_sched_process();                // runs at most one due event
void kit_cgi_cleanup();  // answers ended CGI programs; ends those over the output cap

// --- scheduled events ---
// Due times count on clock's monotonic milliseconds (nullptr: system_clock()).
// Set it while no event is scheduled; the clock must outlive its use.
void kit_set_clock(Clock* clock);
int kit_sched(int delay_ms, KitEventFn fn, void* data);  // id > 0
void kit_unsched(int id);
size_t kit_sched_count();

// --- the kit's own handlers ---
int kit_security_handler(KitRequest* wp, const char* prefix, const char* dir, int arg,
                         const char* url, const char* path, const char* query);
int kit_form_handler(KitRequest* wp, const char* prefix, const char* dir, int arg, const char* url,
                     const char* path, const char* query);
int kit_cgi_handler(KitRequest* wp, const char* prefix, const char* dir, int arg, const char* url,
                    const char* path, const char* query);
int kit_default_handler(KitRequest* wp, const char* prefix, const char* dir, int arg,
                        const char* url, const char* path, const char* query);

// --- request operations for handlers ---
// A query or urlencoded POST variable (query first), or def.
const char* kit_get_var(KitRequest* wp, const char* name, const char* def);
const char* kit_get_header(KitRequest* wp, const char* name);  // nullptr when absent
const char* kit_method(KitRequest* wp);
// The client's address as text ("" when unknown).
const char* kit_remote_addr(KitRequest* wp);
// The Content-Type of the answer (default text/html).
void kit_set_content_type(KitRequest* wp, const char* type);
// Appends to the page. Returns the bytes written, -1 once the request is
// finished.
int kit_write(KitRequest* wp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kit_write_block(KitRequest* wp, const char* data, size_t len);
// Standard page header (status 200, server and no-cache headers, text/html,
// "<html>") and footer ("</html>").
void kit_header(KitRequest* wp);
void kit_footer(KitRequest* wp);
// Finishes the request with the page written so far.
void kit_done(KitRequest* wp, int code);
// Finishes the request with an error page carrying the (escaped) message.
void kit_error(KitRequest* wp, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Finishes with 302; a relative url is made absolute on this server.
void kit_redirect(KitRequest* wp, const char* url);

// Script argument parsing: "%s" takes char**, "%d" takes int*. Returns the
// number of arguments converted.
int kit_asp_parse_args(int argc, char** argv, const char* format, ...);

}  // namespace norrel
