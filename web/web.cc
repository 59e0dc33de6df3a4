#include "web/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/health_format.h"
#include "core/live_settings.h"
#include "core/log.h"
#include "core/service.h"
#include "core/station.h"
#include "core/trust.h"
#include "platform/process.h"
#include "platform/spawner.h"
#include "platform/status.h"
#include "web/hooks.h"
#include "web/kit/kit.h"
#include "web/kit/parse.h"

namespace norrel {
namespace {

constexpr int kPortRetries = 5;
// The longest wait on the sockets in one pass of the loop.
constexpr int kEventWaitMs = 20;

// Logged here directly (the error hook would log it a second time), and on
// standard error: the station does not start.
int setup_failed(const char* reason) {
  report_start_failure(std::string(reason) +
                       " (web_setup): set WebServerActivate=0 to run without the web server");
  kit_socket_close();
  return -1;
}

// Clients can make the kit fail as fast as they connect: in one minute at
// most kWebErrorLinesPerKind lines of one kind and kWebErrorLinesPerMinute in
// all reach the log (so one flood does not hide another failure), and the
// number left out is logged with the first error of a later minute.
constexpr size_t kKindsRemembered = 16;

// Texts of one kind differ in their numbers and addresses, which come later.
std::string kind_of(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && n < 24 && !isdigit(static_cast<unsigned char>(text[n]))) ++n;
  return std::string(text.substr(0, n));
}

// The texts may carry what a client sent: no control character reaches the log.
std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      (void)snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The newest passes of the 24-hour view that /status.json carries.
constexpr size_t kStatusLedgerEntries = 1000;

// StatusAllowFrom as in force for one request.
using AllowSource = std::function<std::shared_ptr<const TrustList>()>;

bool client_allowed(KitRequest* wp, const TrustList& allowed) {
  std::string_view addr = kit_remote_addr(wp);
  if (addr.starts_with("::ffff:")) addr.remove_prefix(7);
  in_addr a{};
  return inet_pton(AF_INET, std::string(addr).c_str(), &a) == 1 &&
         allowed.contains(ntohl(a.s_addr));
}

void forbid(KitRequest* wp) {
  kit_set_content_type(wp, "text/plain; charset=utf-8");
  kit_write(wp, "Forbidden: %s is not in StatusAllowFrom\n", kit_remote_addr(wp));
  kit_done(wp, 403);
}

// Whether path, under the web root, is the status page's file however it is
// spelt (//status.htm, /./status.htm, a link to it): the file handler would
// serve it.
bool names_status_page(const std::string& root, const char* path) {
  char page[PATH_MAX], asked[PATH_MAX];
  if (!realpath((root + "/status.htm").c_str(), page)) return false;
  if (!realpath((root + path).c_str(), asked)) return false;
  return std::strcmp(page, asked) == 0;
}

// /metrics and /status.json from a snapshot; /status.htm is left to the
// file handler once the client is allowed.
void add_status_routes(const std::string& root, WebStatusSource source,
                       const AllowSource& allowed) {
  auto shared = std::make_shared<WebStatusSource>(std::move(source));
  kit_url_handler_bind(
      "",
      [allowed, root](KitRequest* wp, const char* path, const char*) {
        if (client_allowed(wp, *allowed()) || !names_status_page(root, path)) return 0;
        forbid(wp);
        return 1;
      },
      kKitHandlerNormal);
  for (const char* route : {"/metrics", "/status.json", "/status.htm"}) {
    std::string exact = route;
    kit_url_handler_bind(
        route,
        [exact, allowed, shared](KitRequest* wp, const char* path, const char*) {
          if (exact != path) return 0;
          if (!client_allowed(wp, *allowed())) {
            forbid(wp);
            return 1;
          }
          if (exact == "/status.htm") return 0;
          std::string body;
          if (exact == "/metrics") {
            body = format_prometheus((*shared)(false));
            kit_set_content_type(wp, kPrometheusContentType);
          } else {
            body = format_status_json((*shared)(true), kStatusLedgerEntries);
            kit_set_content_type(wp, "application/json");
          }
          kit_write_block(wp, body.data(), body.size());
          kit_done(wp, 200);
          return 1;
        },
        kKitHandlerNormal);
  }
}

}  // namespace

void WebErrorSink::operator()(const char* text) {
  MutexLock hold(mu_);
  const int64_t now = clock_.monotonic_seconds();
  if (!started_ || now - window_ >= 60) {
    if (dropped_ > 0)
      log_write(kLogErr, "%ld more web server errors were not logged (webs)", dropped_);
    started_ = true;
    window_ = now;
    lines_ = 0;
    dropped_ = 0;
    kinds_.clear();
  }
  std::string kind = kind_of(text ? text : "");
  int* of_kind = nullptr;
  for (auto& k : kinds_)
    if (k.first == kind) of_kind = &k.second;
  if (!of_kind && kinds_.size() < kKindsRemembered) {
    kinds_.emplace_back(kind, 0);
    of_kind = &kinds_.back().second;
  }
  if (lines_ >= kWebErrorLinesPerMinute || (of_kind && *of_kind >= kWebErrorLinesPerKind)) {
    ++dropped_;
    return;
  }
  ++lines_;
  if (of_kind) ++*of_kind;
  log_write(kLogErr, "%s (webs)", escaped(text ? text : "").c_str());
}

void web_trace_sink(const char*) {}

int web_pool_open(int size, int flags) { return kit_pool_open(nullptr, size, flags); }

int web_setup(const Station& station, WebStatusSource status) {
  const ServiceConfig& settings = station.settings();
  const LiveSettings& live = station.live();
  auto errors = std::make_shared<WebErrorSink>(station.clock());
  kit_set_error_hook([errors](const char* text) { (*errors)(text); });
  kit_set_trace_hook(web_trace_sink);
  kit_set_clock(&station.clock());
  Spawner& spawner = station.spawner();
  kit_set_cgi_hooks(
      cgi_temp_name,
      [&spawner](char* path, char** argv, char** envp, const char* in, const char* out) {
        return cgi_launch(spawner, path, argv, envp, in, out);
      },
      [&spawner](KitCgiHandle h) { return cgi_check(spawner, h); },
      [&spawner](KitCgiHandle h) { cgi_stop(spawner, h); });
  if (kit_socket_open() != 0) return setup_failed("Can't open the socket layer");

  char host[64] = "";
  // A name that fills the whole area is taken as not available.
  if (gethostname(host, sizeof host) != 0 || strnlen(host, sizeof host) == sizeof host ||
      host[0] == '\0')
    return setup_failed("Can't get hostname");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  // The host's own name and address only make the kit's absolute links and
  // SERVER_ADDR; a name that does not resolve (a minimal root without
  // /etc/hosts) must not keep the station from starting.
  char dotted[INET_ADDRSTRLEN] = "127.0.0.1";
  std::string official = host;
  if (int err = getaddrinfo(host, nullptr, &hints, &answer); err != 0 || !answer) {
    log_write(kLogWarning,
              "host name %s does not resolve (%s): the web server names itself %s at %s "
              "(web_setup)",
              host, err != 0 ? gai_strerror(err) : "no address", host, dotted);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr, dotted,
              sizeof dotted);
    if (answer->ai_canonname) official = answer->ai_canonname;
    freeaddrinfo(answer);
  }

  // Any length of working directory gives the right root.
  std::string cwd = current_directory();
  if (cwd.empty()) cwd = ".";
  for (char& c : cwd)
    if (c == '\\') c = '/';
  mkdir("web", 0755);
  mkdir("web/cgi-bin", 0755);
  std::string root = cwd;
  if (root.back() != '/') root.push_back('/');
  root.append("web");
  kit_set_default_dir(root.c_str());
  kit_set_host_addr(dotted);
  kit_set_host_name(official.c_str());
  kit_set_default_page("index.htm");
  // StatusAllowFrom as in force: a reload changes who may read the status
  // routes and who keeps the share of the connections below.
  AllowSource allowed = [&live] {
    std::shared_ptr<const ReloadableSettings> now = live.get();
    return std::shared_ptr<const TrustList>(now, &now->status_allowed);
  };
  // The clients of StatusAllowFrom (the operator's scrapes) keep a share of
  // the connections that slow clients from any number of addresses cannot take
  // (none is kept where the list names nobody at start).
  if (!allowed()->empty())
    kit_set_reserved_clients([allowed](uint32_t addr) { return allowed()->contains(addr); });
  kit_open_server(settings.WebServerPort, kPortRetries);  // failure: run without a server

  kit_url_handler_register("", nullptr, 0, kit_security_handler, kKitHandlerFirst);
  kit_url_handler_register("/goform", nullptr, 0, kit_form_handler, kKitHandlerNormal);
  kit_url_handler_register("/cgi-bin", nullptr, 0, kit_cgi_handler, kKitHandlerNormal);
  kit_url_handler_register("", nullptr, 0, kit_default_handler, kKitHandlerLast);
  kit_asp_define("aspTest", asp_test);
  kit_form_define("formTest", form_test);
  kit_url_handler_register("/", nullptr, 0, web_home_page_handler, kKitHandlerNormal);
  if (status) {
    add_status_routes(root, std::move(status), allowed);
  }
  return 0;
}

void web_set_instance(void* instance) { kit_set_instance(instance); }

void web_event_pass() {
  if (kit_socket_ready() || kit_socket_select(kEventWaitMs)) kit_socket_process();
}
void web_timer_service() { kit_sched_process(); }
void web_cgi_cleanup() { kit_cgi_cleanup(); }
void web_loop_pass() {
  web_event_pass();
  web_timer_service();
  web_cgi_cleanup();
}

void web_close_server() {
  kit_close_server();
  kit_set_clock(nullptr);  // the station may go before the kit's next set-up
}
void web_close_sockets() { kit_socket_close(); }
void web_pool_close() { kit_pool_close(); }
int web_server_port() { return kit_server_port(); }

// --- handlers and sample extensions ---

int web_home_page_handler(KitRequest* wp, const char*, const char*, int, const char* url,
                          const char*, const char*) {
  if (url == nullptr || *url == '\0' || strcmp(url, "/") == 0) {
    kit_redirect(wp, "index.htm");
    return 1;
  }
  return 0;
}

int asp_test(KitAsp*, KitRequest* wp, int argc, char** argv) {
  char* name = nullptr;
  char* address = nullptr;
  if (kit_asp_parse_args(argc, argv, "%s %s", &name, &address) < 2) {
    kit_error(wp, 400, "Insufficient args\n");
    return -1;
  }
  return kit_write(wp, "Name: %s, Address %s", name, address);
}

void form_test(KitRequest* wp, const char*, const char*) {
  std::string name = kit_html_escape(kit_get_var(wp, "name", kFormTestDefaultName));
  std::string address = kit_html_escape(kit_get_var(wp, "address", kFormTestDefaultAddress));
  kit_header(wp);
  kit_write(wp, "<body><h2>Name: %s, Address: %s</h2>\n", name.c_str(), address.c_str());
  kit_footer(wp);
  kit_done(wp, 200);
}

// --- CGI hooks ---

char* cgi_temp_name() {
  const char* tmp = getenv("TMP");
  std::string dir = tmp && *tmp ? std::string(tmp) : system_temp_dir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string name = dir + "cgiXXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  close(fd);
  char* copy = kit_strdup(name.c_str());
  if (!copy) unlink(name.c_str());
  return copy;
}

std::vector<std::string> cgi_environment_block(char** envp) {
  std::vector<std::string> block;
  for (size_t i = 0; envp && envp[i]; ++i) {
    const char* eq = strchr(envp[i], '=');
    if (eq && eq != envp[i]) block.emplace_back(envp[i]);
  }
  return block;
}

KitCgiHandle cgi_launch(Spawner& spawner, char* path, char** argv, char** envp,
                        const char* stdin_file, const char* stdout_file) {
  if (!path || !*path || !stdin_file || !stdout_file) return -1;
  SpawnRequest req;
  req.path = path;
  for (size_t i = 0; argv && argv[i] && *argv[i]; ++i) req.argv.emplace_back(argv[i]);
  if (req.argv.empty()) req.argv.emplace_back(path);
  req.env = cgi_environment_block(envp);

  int in = open(stdin_file, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  int out = open(stdout_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || lseek(out, 0, SEEK_END) < 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return -1;
  }
  req.stdin_fd = in;
  req.stdout_fd = req.stderr_fd = out;
  // Only the child changes directory; receiver threads share ours.
  req.dir = path;
  size_t slash = req.dir.rfind('/');
  if (slash == std::string::npos)
    req.dir = ".";
  else
    req.dir.resize(slash == 0 ? 1 : slash);
  req.own_group = true;  // so a time-out ends all of it
  pid_t pid = -1;
  Status started = spawner.start(req, &pid);
  close(in);
  close(out);
  return started.ok() ? static_cast<KitCgiHandle>(pid) : -1;
}

int cgi_check(Spawner& spawner, KitCgiHandle handle) {
  if (handle <= 0) return 0;
  return spawner.running(static_cast<pid_t>(handle)) ? 1 : 0;
}

void cgi_stop(Spawner& spawner, KitCgiHandle handle) {
  if (handle <= 0) return;
  spawner.end(static_cast<pid_t>(handle));
}

}  // namespace norrel
