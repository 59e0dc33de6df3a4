// Kit state shared by its .cc files. Not part of the kit's surface.
#pragma once

#include <microhttpd.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "web/kit/kit.h"
#include "web/kit/parse.h"

namespace norrel {

struct KitConn;

struct KitRequest {
  MHD_Connection* con = nullptr;
  KitConn* conn = nullptr;
  std::string target;    // as received
  std::string raw_path;  // target up to '?'
  std::string query;     // after '?', undecoded
  std::string path;      // decoded, checked
  std::string method;
  std::string version;
  std::string remote_addr;
  std::string body;
  bool body_too_large = false;
  bool started = false;
  bool vars_parsed = false;
  KitVars vars;

  // The answer.
  bool finished = false;
  bool queued = false;
  int status = 200;
  std::string content_type = "text/html";
  KitVars headers;
  std::string out;
  int file_fd = -1;  // a static file; handed to the response
  uint64_t file_size = 0;

  // CGI in progress.
  bool cgi_pending = false;
  bool cgi_timed_out = false;
};

struct KitConn {
  MHD_Connection* con = nullptr;
  int fd = -1;
  std::string addr;      // the client's address, for log lines
  int timer = 0;         // whole request (kit timeout)
  int header_timer = 0;  // request line and headers
  // One of the clients that the reserved connections are kept for.
  bool reserved = false;
  bool sending = false;
  KitRequest* req = nullptr;
};

struct KitHandler {
  std::string prefix;
  std::string dir;
  int arg;
  KitUrlHandler fn;  // or, when null:
  KitBoundHandler bound;
  int placement;
  int order;  // registration order, for ties
};

struct KitCgi {
  KitRequest* req;
  KitCgiHandle handle;
  char* in_file;   // from kit_alloc
  char* out_file;  // from kit_alloc
  bool too_large;  // output passed the cap: ended, answered with an error
};

struct KitState {
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::string default_dir;
  std::string host_addr;
  std::string host_name;
  std::string default_page = "index.htm";
  std::string bind_addr;
  int timeout_ms = kKitDefaultTimeoutMs;
  int header_timeout_ms = kKitDefaultHeaderTimeoutMs;
  int max_connections = kKitMaxConnections;
  int max_per_address = kKitMaxConnectionsPerAddress;
  std::function<bool(uint32_t)> reserved_client;  // kit_set_reserved_clients
  int reserved_connections = 0;
  int others_open = 0;  // connections of clients that are not reserved_client
  void* instance = nullptr;
  bool socket_open = false;

  std::vector<KitHandler> handlers;  // kept in offering order
  int handler_order = 0;
  std::vector<std::pair<std::string, KitAspFunction>> asp_functions;
  std::vector<std::pair<std::string, KitFormProc>> forms;
  std::vector<KitCgi> cgis;
  std::unordered_set<KitRequest*> requests;

  KitTextHook error_hook;
  KitTextHook trace_hook;
  KitCgiTempNameHook cgi_temp_name;
  KitCgiLaunchHook cgi_launch;
  KitCgiCheckHook cgi_check;
  KitCgiStopHook cgi_stop;

  // Set while ports are tried: a taken port is not an error until all are.
  bool opening = false;
  int epoll_fd = -1;  // the engine's, waited on by the loop
  // The engine has work that no descriptor will report: a connection was
  // resumed, or one was closed (a listening socket taken out of the epoll set
  // at a limit goes back in only when the engine runs).
  bool run_again = false;
};

KitState& kit();

void kit_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs the script engine over a page file already opened.
void kit_asp_run(KitRequest* wp, const std::string& file);
// Ends a pending CGI program of a request that goes away; deletes its files.
void kit_cgi_abandon(KitRequest* wp);
// Ends every pending CGI program and answers its request with 503.
void kit_cgi_stop_all();
// Reason phrase of a status code.
const char* kit_status_text(int code);

}  // namespace norrel
