// The server: libmicrohttpd in epoll mode with external polling, driven by the
// loop operations below (the loop waits on the engine's epoll descriptor, so a
// process with thousands of descriptors open still serves); requests are
// collected here and offered to the handler table.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/service.h"
#include "core/trust.h"
#include "web/kit/internal.h"
#include "web/kit/kit.h"
#include "web/kit/parse.h"

namespace norrel {

KitState& kit() {
  static KitState* s = new KitState;
  return *s;
}

namespace {

constexpr char kServerName[] = "norrel-webkit/0.1";

// Engine messages about a client that went away mid-request or mid-answer
// (browsers do so all the time, and so does our own time-out): not failures
// of ours.
constexpr const char* kClientGone[] = {
    "Connection was closed by remote side",
    "Connection socket is closed when reading request",
    "Failed to send data in request",
    "socket is no longer available for sending",
};

// Once listening, the engine reports failures (accept, limits, broken
// requests) to the error hook.
void mhd_logger(void*, const char* format, va_list ap) {
  KitState& k = kit();
  std::string text = kit_vformat(format, ap);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  bool failure = !k.opening;
  for (const char* gone : kClientGone)
    if (text.find(gone) != std::string::npos) failure = false;
  const KitTextHook& hook = failure ? k.error_hook : k.trace_hook;
  if (hook) hook(text.c_str());
}

// IPv4 address of a client in host order; false for anything else.
bool client_ipv4(const sockaddr* addr, socklen_t len, uint32_t* out) {
  if (!addr || len < socklen_t(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return false;
  sockaddr_in in{};
  std::memcpy(&in, addr, sizeof in);
  *out = ntohl(in.sin_addr.s_addr);
  return true;
}

bool is_reserved_client(const sockaddr* addr, socklen_t len) {
  const KitState& k = kit();
  uint32_t a = 0;
  return k.reserved_client && client_ipv4(addr, len, &a) && k.reserved_client(a);
}

// Other clients may hold the connections that are not kept for the reserved
// ones; counted where the engine reports a connection started and closed.
MHD_Result accept_policy(void*, const sockaddr* addr, socklen_t len) {
  KitState& k = kit();
  if (k.reserved_connections <= 0 || is_reserved_client(addr, len)) return MHD_YES;
  if (k.others_open < k.max_connections - k.reserved_connections) return MHD_YES;
  char text[INET_ADDRSTRLEN] = "?";
  uint32_t a = 0;
  if (client_ipv4(addr, len, &a)) {
    in_addr in{htonl(a)};
    inet_ntop(AF_INET, &in, text, sizeof text);
  }
  kit_error_out("connection from %s refused: %d connections held, %d kept for reserved clients",
                text, k.others_open, k.reserved_connections);
  return MHD_NO;
}

std::string client_address(MHD_Connection* con) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET_ADDRSTRLEN] = "";
  if (info && info->client_addr && info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text,
              sizeof text);
  return text;
}

// --- connection time-outs ---

void arm_timer(KitConn* c);

void on_conn_timeout(void* data, int) {
  auto* c = static_cast<KitConn*>(data);
  KitState& k = kit();
  c->timer = 0;
  if (c->req && c->req->cgi_pending) {
    // The program is stuck: end it; the clean-up then answers 504.
    c->req->cgi_timed_out = true;
    for (const KitCgi& g : k.cgis)
      if (g.req == c->req && k.cgi_stop) k.cgi_stop(g.handle);
    return;
  }
  if (c->sending) {
    // Answer in flight: the engine's idle limit guards a reader that stalls.
    arm_timer(c);
    return;
  }
  kit_trace("connection timed out on socket %d", c->fd);
  // The engine sees end of file on its next pass and closes the connection.
  if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
}

void arm_timer(KitConn* c) {
  if (c->timer) kit_unsched(c->timer);
  c->timer = kit_sched(kit().timeout_ms, on_conn_timeout, c);
}

// The engine's own timeout only measures idleness, so a client that sends a
// header line every few seconds would hold its connection for the whole
// request time-out; the request line and headers get a shorter limit.
void on_header_timeout(void* data, int) {
  auto* c = static_cast<KitConn*>(data);
  c->header_timer = 0;
  if (c->req && c->req->started) return;  // headers are in after all
  // Without even a request line it is most likely an idle kept-alive or
  // speculative connection of a browser: no failure worth a log line.
  if (c->req)
    kit_error_out("no complete request headers from %s within %d ms; connection closed",
                  c->addr.empty() ? "?" : c->addr.c_str(), kit().header_timeout_ms);
  else
    kit_trace("no request from %s within %d ms; connection closed",
              c->addr.empty() ? "?" : c->addr.c_str(), kit().header_timeout_ms);
  if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
}

void arm_header_timer(KitConn* c) {
  if (c->header_timer) kit_unsched(c->header_timer);
  c->header_timer = 0;
  if (kit().header_timeout_ms < kit().timeout_ms)
    c->header_timer = kit_sched(kit().header_timeout_ms, on_header_timeout, c);
}

void disarm_header_timer(KitConn* c) {
  if (c->header_timer) kit_unsched(c->header_timer);
  c->header_timer = 0;
}

void notify_connection(void*, MHD_Connection* con, void** socket_context,
                       MHD_ConnectionNotificationCode toe) {
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new KitConn;
    c->con = con;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info ? info->connect_fd : -1;
    c->addr = client_address(con);
    const MHD_ConnectionInfo* peer =
        MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    c->reserved = peer && is_reserved_client(peer->client_addr, sizeof(sockaddr_in));
    if (!c->reserved) ++kit().others_open;
    arm_timer(c);
    arm_header_timer(c);
    *socket_context = c;
  } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* c = static_cast<KitConn*>(*socket_context);
    if (!c) return;
    if (c->timer) kit_unsched(c->timer);
    disarm_header_timer(c);
    if (c->req) c->req->conn = nullptr;
    if (!c->reserved) --kit().others_open;
    delete c;
    *socket_context = nullptr;
    kit().run_again = true;
  }
}

KitConn* conn_of(MHD_Connection* con) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<KitConn*>(info->socket_context) : nullptr;
}

void* uri_log(void*, const char* uri, MHD_Connection* con) {
  auto* r = new KitRequest;
  r->con = con;
  r->target = uri ? uri : "";
  size_t q = r->target.find('?');
  r->raw_path = r->target.substr(0, q);
  if (q != std::string::npos) r->query = r->target.substr(q + 1);
  r->conn = conn_of(con);
  if (r->conn) r->conn->req = r;
  r->remote_addr = r->conn ? r->conn->addr : client_address(con);
  kit().requests.insert(r);
  return r;
}

void request_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  auto* r = static_cast<KitRequest*>(*con_cls);
  if (!r) return;
  *con_cls = nullptr;
  KitState& k = kit();
  if (r->cgi_pending) kit_cgi_abandon(r);
  if (r->file_fd >= 0) close(r->file_fd);
  if (KitConn* c = r->conn) {
    c->req = nullptr;
    c->sending = false;
    arm_timer(c);  // the next request on this connection gets its own time
    arm_header_timer(c);
  }
  k.requests.erase(r);
  delete r;
}

MHD_Result queue_answer(KitRequest* r) {
  KitState& k = kit();
  MHD_Response* resp;
  if (r->file_fd >= 0) {
    resp = MHD_create_response_from_fd64(r->file_size, r->file_fd);
    if (resp) r->file_fd = -1;  // the response owns it now
  } else {
    resp = MHD_create_response_from_buffer(r->out.size(), r->out.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_SERVER, kServerName);
  bool typed = false;
  for (const auto& h : r->headers) {
    if (strcasecmp(h.first.c_str(), MHD_HTTP_HEADER_CONTENT_TYPE) == 0) typed = true;
    MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
  }
  if (!typed) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r->content_type.c_str());
  MHD_Result rc = MHD_queue_response(r->con, static_cast<unsigned>(r->status), resp);
  MHD_destroy_response(resp);
  r->queued = true;
  if (r->conn) {
    r->conn->sending = true;
    unsigned secs = static_cast<unsigned>((k.timeout_ms + 999) / 1000);
    MHD_set_connection_option(r->con, MHD_CONNECTION_OPTION_TIMEOUT, secs);
  }
  return rc;
}

bool prefix_matches(const std::string& prefix, const std::string& path) {
  return path.compare(0, prefix.size(), prefix) == 0;
}

void dispatch(KitRequest* r) {
  KitState& k = kit();
  if (r->body_too_large) return kit_error(r, 413, "Request body too large");
  if (r->method != "GET" && r->method != "HEAD" && r->method != "POST")
    return kit_error(r, 501, "Unsupported method");
  int code = kit_check_path(r->raw_path, &r->path);
  if (code) return kit_error(r, code, code == 403 ? "Access denied" : "Bad request");
  // Handlers may register others; walk a copy.
  std::vector<KitHandler> table = k.handlers;
  bool handled = false;
  for (const KitHandler& h : table) {
    if (!prefix_matches(h.prefix, r->path)) continue;
    int done = h.fn ? h.fn(r, h.prefix.c_str(), h.dir.c_str(), h.arg, r->target.c_str(),
                           r->path.c_str(), r->query.c_str())
                    : h.bound(r, r->path.c_str(), r->query.c_str());
    if (done == 1) {
      handled = true;
      break;
    }
  }
  if (!handled) return kit_error(r, 404, "Cannot open URL %s", r->path.c_str());
  if (!r->finished && !r->cgi_pending) kit_done(r, 200);
}

MHD_Result access_handler(void*, MHD_Connection* con, const char*, const char* method,
                          const char* version, const char* upload_data, size_t* upload_data_size,
                          void** con_cls) {
  auto* r = static_cast<KitRequest*>(*con_cls);
  if (!r) {  // the engine skipped the URI callback; never expected
    r = static_cast<KitRequest*>(uri_log(nullptr, "", con));
    *con_cls = r;
  }
  if (!r->started) {
    r->started = true;  // the engine calls here once the headers are complete
    if (r->conn) disarm_header_timer(r->conn);
    r->method = method ? method : "";
    r->version = version ? version : "";
    const char* len =
        MHD_lookup_connection_value(con, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (len && strtoull(len, nullptr, 10) > kKitMaxBodyBytes) {
      // Answer before the body is read; the engine then closes the connection.
      kit_error(r, 413, "Request body too large");
      return queue_answer(r);
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    if (!r->body_too_large && r->body.size() + *upload_data_size <= kKitMaxBodyBytes)
      r->body.append(upload_data, *upload_data_size);
    else
      r->body_too_large = true;
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (r->queued) return MHD_YES;
  if (r->finished) return queue_answer(r);  // resumed after CGI, or a late call
  if (r->cgi_pending) return MHD_YES;
  dispatch(r);
  if (r->cgi_pending) {
    MHD_suspend_connection(con);
    return MHD_YES;
  }
  return queue_answer(r);
}

}  // namespace

void kit_error_out(const char* format, ...) {
  KitState& k = kit();
  if (!k.error_hook) return;
  va_list ap;
  va_start(ap, format);
  std::string text = kit_vformat(format, ap);
  va_end(ap);
  k.error_hook(text.c_str());
}

void kit_trace(const char* format, ...) {
  KitState& k = kit();
  if (!k.trace_hook) return;
  va_list ap;
  va_start(ap, format);
  std::string text = kit_vformat(format, ap);
  va_end(ap);
  k.trace_hook(text.c_str());
}

const char* kit_status_text(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Site or Page Not Found";
    case 405:
      return "Access Denied";
    case 413:
      return "Request Too Large";
    case 500:
      return "Web Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Site Temporarily Unavailable. Try again.";
    case 504:
      return "Gateway Time-out";
    default:
      return "Error";
  }
}

// --- socket layer ---

int kit_socket_open() {
  KitState& k = kit();
  if (k.socket_open) return 0;
  if (network_start() != 0) return -1;
  k.socket_open = true;
  return 0;
}

void kit_socket_close() {
  KitState& k = kit();
  if (k.daemon) kit_close_server();
  if (!k.socket_open) return;
  k.socket_open = false;
  network_release();
}

// --- configuration ---

void kit_set_default_dir(const char* dir) { kit().default_dir = dir ? dir : ""; }
const char* kit_default_dir() { return kit().default_dir.c_str(); }
void kit_set_host_addr(const char* addr) {
  kit().host_addr = std::string(addr ? addr : "").substr(0, 64);
}
void kit_set_host_name(const char* name) {
  kit().host_name = std::string(name ? name : "").substr(0, 64);
}
const char* kit_host_name() { return kit().host_name.c_str(); }
void kit_set_default_page(const char* page) { kit().default_page = page ? page : ""; }
void kit_set_instance(void* instance) { kit().instance = instance; }
void kit_set_bind_address(const char* ipv4) { kit().bind_addr = ipv4 ? ipv4 : ""; }
void kit_set_timeout(int ms) { kit().timeout_ms = ms > 0 ? ms : kKitDefaultTimeoutMs; }
void kit_set_header_timeout(int ms) {
  kit().header_timeout_ms = ms > 0 ? ms : kKitDefaultHeaderTimeoutMs;
}
void kit_set_connection_limits(int total, int per_address) {
  kit().max_connections = total > 0 ? total : kKitMaxConnections;
  kit().max_per_address = per_address > 0 ? per_address : kKitMaxConnectionsPerAddress;
}
void kit_set_reserved_clients(std::function<bool(uint32_t)> is_reserved) {
  kit().reserved_client = std::move(is_reserved);
}
void kit_set_error_hook(KitTextHook hook) { kit().error_hook = std::move(hook); }
void kit_set_trace_hook(KitTextHook hook) { kit().trace_hook = std::move(hook); }
void kit_set_cgi_hooks(KitCgiTempNameHook temp_name, KitCgiLaunchHook launch, KitCgiCheckHook check,
                       KitCgiStopHook stop) {
  KitState& k = kit();
  k.cgi_temp_name = std::move(temp_name);
  k.cgi_launch = std::move(launch);
  k.cgi_check = std::move(check);
  k.cgi_stop = std::move(stop);
}

int kit_open_server(int port, int retries) {
  KitState& k = kit();
  if (k.daemon) return 0;
  if (retries < 0) retries = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!k.bind_addr.empty() && inet_pton(AF_INET, k.bind_addr.c_str(), &addr.sin_addr) != 1) {
    kit_error_out("Bad bind address %s", k.bind_addr.c_str());
    return -1;
  }
  unsigned idle_secs = static_cast<unsigned>((k.timeout_ms + 999) / 1000);
  k.reserved_connections =
      k.reserved_client
          ? static_cast<int>(trust_share(uint64_t(std::max(k.max_connections, 0)), true).reserve)
          : 0;
  for (int p = port; p <= port + retries && p >= 0 && p <= 65535; ++p) {
    addr.sin_port = htons(static_cast<uint16_t>(p));
    k.opening = true;
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, static_cast<uint16_t>(p),
        accept_policy, nullptr, access_handler, nullptr, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_URI_LOG_CALLBACK, uri_log, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
        notify_connection, nullptr, MHD_OPTION_EXTERNAL_LOGGER, mhd_logger, nullptr,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kKitConnectionMemory),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(k.max_connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(k.max_per_address),
        MHD_OPTION_CONNECTION_TIMEOUT, idle_secs, MHD_OPTION_END);
    k.opening = false;
    if (!d) continue;
    const MHD_DaemonInfo* ep = MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD);
    if (!ep || ep->epoll_fd < 0) {
      // Without its descriptor the loop could never wake for it.
      MHD_stop_daemon(d);
      kit_error_out("The HTTP engine gave no epoll descriptor");
      return -1;
    }
    k.daemon = d;
    k.epoll_fd = ep->epoll_fd;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    k.port = info ? info->port : p;
    kit_trace("webs: Listening for HTTP requests at port %d", k.port);
    return 0;
  }
  kit_error_out("Couldn't open a socket on ports %d - %d", port, port + retries);
  return -1;
}

int kit_server_port() { return kit().daemon ? kit().port : 0; }

int kit_add_connection(int fd) {
  KitState& k = kit();
  if (!k.daemon || fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_add_connection(k.daemon, fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
                 MHD_YES
             ? 0
             : -1;
}

void kit_close_server() {
  KitState& k = kit();
  if (k.daemon) {
    kit_cgi_stop_all();
    MHD_run(k.daemon);          // lets resumed connections leave the suspended list
    MHD_stop_daemon(k.daemon);  // closes connections; completion callbacks free requests
    k.daemon = nullptr;
  }
  k.port = 0;
  k.epoll_fd = -1;
  k.others_open = 0;
  k.reserved_client = nullptr;
  k.reserved_connections = 0;
  for (KitRequest* r : k.requests) delete r;  // requests the engine never completed
  k.requests.clear();
  k.handlers.clear();
  k.asp_functions.clear();
  k.forms.clear();
  k.run_again = false;
}

namespace {

int add_handler(KitHandler h) {
  KitState& k = kit();
  if ((!h.fn && !h.bound) || h.placement < kKitHandlerNormal || h.placement > kKitHandlerLast)
    return -1;
  h.order = k.handler_order++;
  k.handlers.push_back(std::move(h));
  // First ones, then normal ones by descending prefix bytes, then last ones.
  auto rank = [](int placement) {
    return placement == kKitHandlerFirst ? 0 : placement == kKitHandlerNormal ? 1 : 2;
  };
  std::stable_sort(k.handlers.begin(), k.handlers.end(),
                   [&](const KitHandler& a, const KitHandler& b) {
                     if (rank(a.placement) != rank(b.placement))
                       return rank(a.placement) < rank(b.placement);
                     if (a.placement == kKitHandlerNormal && a.prefix != b.prefix)
                       return a.prefix > b.prefix;
                     return a.order < b.order;
                   });
  return 0;
}

}  // namespace

int kit_url_handler_register(const char* prefix, const char* dir, int arg, KitUrlHandler handler,
                             int placement) {
  return add_handler(
      KitHandler{prefix ? prefix : "", dir ? dir : "", arg, handler, nullptr, placement, 0});
}

int kit_url_handler_bind(const char* prefix, KitBoundHandler handler, int placement) {
  return add_handler(
      KitHandler{prefix ? prefix : "", "", 0, nullptr, std::move(handler), placement, 0});
}

int kit_asp_define(const char* name, KitAspFunction fn) {
  if (!name || !*name || !fn) return -1;
  for (auto& f : kit().asp_functions)
    if (f.first == name) return f.second = fn, 0;
  kit().asp_functions.emplace_back(name, fn);
  return 0;
}

int kit_form_define(const char* name, KitFormProc proc) {
  if (!name || !*name || !proc) return -1;
  for (auto& f : kit().forms)
    if (f.first == name) return f.second = proc, 0;
  kit().forms.emplace_back(name, proc);
  return 0;
}

// --- the main loop ---

bool kit_socket_ready() {
  KitState& k = kit();
  if (!k.daemon) return false;
  if (k.run_again) return true;
  MHD_UNSIGNED_LONG_LONG t = 0;
  return MHD_get_timeout(k.daemon, &t) == MHD_YES && t == 0;
}

bool kit_socket_select(int timeout_ms) {
  KitState& k = kit();
  if (timeout_ms < 0) timeout_ms = 0;
  if (!k.daemon) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return false;
  }
  // The engine's time-outs must not wait for the next pass.
  MHD_UNSIGNED_LONG_LONG t = 0;
  if (MHD_get_timeout(k.daemon, &t) == MHD_YES && t < static_cast<unsigned>(timeout_ms))
    timeout_ms = static_cast<int>(t);
  // The epoll descriptor is readable while any of its sockets has events.
  pollfd p{k.epoll_fd, POLLIN, 0};
  int n = poll(&p, 1, timeout_ms);
  if (n < 0 && errno != EINTR) {
    char text[128];
    kit_error_out("Waiting for the HTTP engine failed: %s", strerror_r(errno, text, sizeof text));
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  }
  return n > 0;
}

void kit_socket_process() {
  KitState& k = kit();
  if (!k.daemon) return;
  k.run_again = false;
  // Epoll mode: the engine collects its own events without blocking.
  MHD_run(k.daemon);
}

}  // namespace norrel
