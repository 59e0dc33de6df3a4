// The kit's request operations and its own handlers: security, forms, CGI,
// and the default handler with the script engine.
#include <fcntl.h>
#include <limits.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/kit/internal.h"
#include "web/kit/kit.h"
#include "web/kit/parse.h"

namespace norrel {

struct KitAsp {
  KitRequest* wp;
};

namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Resolved path, or empty when it does not exist.
std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

bool inside(const std::string& resolved, const std::string& root) {
  if (root.empty() || resolved.empty()) return false;
  if (root == "/") return true;
  return resolved == root ||
         (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
          resolved[root.size()] == '/');
}

// Reads at most `limit` bytes; false when the file is larger or unreadable.
bool read_file(const std::string& path, size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

void parse_vars(KitRequest* wp) {
  if (wp->vars_parsed) return;
  wp->vars_parsed = true;
  kit_parse_vars(wp->query, &wp->vars);
  const char* type = kit_get_header(wp, "Content-Type");
  if (wp->method == "POST" && type && starts_with_ci(type, "application/x-www-form-urlencoded"))
    kit_parse_vars(wp->body, &wp->vars);
}

}  // namespace

// --- request operations ---

const char* kit_get_var(KitRequest* wp, const char* name, const char* def) {
  if (!wp || !name) return def;
  parse_vars(wp);
  for (const auto& v : wp->vars)
    if (v.first == name) return v.second.c_str();
  return def;
}

const char* kit_get_header(KitRequest* wp, const char* name) {
  if (!wp || !wp->con || !name) return nullptr;
  return MHD_lookup_connection_value(wp->con, MHD_HEADER_KIND, name);
}

const char* kit_method(KitRequest* wp) { return wp ? wp->method.c_str() : ""; }
const char* kit_remote_addr(KitRequest* wp) { return wp ? wp->remote_addr.c_str() : ""; }
void kit_set_content_type(KitRequest* wp, const char* type) {
  if (wp && type) wp->content_type = type;
}

int kit_write_block(KitRequest* wp, const char* data, size_t len) {
  if (!wp || wp->finished) return -1;
  wp->out.append(data, len);
  return static_cast<int>(len);
}

int kit_write(KitRequest* wp, const char* format, ...) {
  if (!wp || wp->finished) return -1;
  va_list ap;
  va_start(ap, format);
  std::string text = kit_vformat(format, ap);
  va_end(ap);
  return kit_write_block(wp, text.data(), text.size());
}

void kit_header(KitRequest* wp) {
  if (!wp || wp->finished) return;
  wp->status = 200;
  wp->headers.emplace_back("Pragma", "no-cache");
  wp->headers.emplace_back("Cache-Control", "no-cache");
  wp->content_type = "text/html";
  kit_write(wp, "<html>\n");
}

void kit_footer(KitRequest* wp) { kit_write(wp, "</html>\n"); }

void kit_done(KitRequest* wp, int code) {
  if (!wp || wp->finished) return;
  wp->status = code;
  wp->finished = true;
}

void kit_error(KitRequest* wp, int code, const char* format, ...) {
  if (!wp || wp->finished) return;
  va_list ap;
  va_start(ap, format);
  std::string msg = kit_html_escape(kit_vformat(format, ap));
  va_end(ap);
  const char* reason = kit_status_text(code);
  wp->headers.clear();
  if (wp->file_fd >= 0) close(wp->file_fd), wp->file_fd = -1;
  wp->content_type = "text/html";
  wp->out = "<html><head><title>Document Error: " + std::string(reason) +
            "</title></head>\n<body><h2>Access Error: " + reason + "</h2>\n<p>" + msg +
            "</p></body></html>\n";
  wp->status = code;
  wp->finished = true;
}

void kit_redirect(KitRequest* wp, const char* url) {
  if (!wp || wp->finished) return;
  std::string target = url ? url : "";
  if (has_control(target)) return kit_error(wp, 500, "Bad redirect");
  if (target.find("://") == std::string::npos) {
    KitState& k = kit();
    const char* host_header = kit_get_header(wp, "Host");
    std::string host;
    if (host_header && kit_host_ok(host_header)) {
      host = host_header;
    } else {
      host = k.host_name.empty() ? k.host_addr : k.host_name;
      if (k.port != 80) host += ":" + std::to_string(k.port);
    }
    if (target.empty() || target[0] != '/') {
      size_t slash = wp->path.rfind('/');
      target = (slash == std::string::npos ? "/" : wp->path.substr(0, slash + 1)) + target;
    }
    target = "http://" + host + target;
  }
  std::string shown = kit_html_escape(target);
  wp->headers.emplace_back("Location", target);
  wp->content_type = "text/html";
  wp->out = "<html><head></head><body>\nThis document has moved to a new <a href=\"" + shown +
            "\">location</a>.\nPlease update your documents to reflect the new location.\n"
            "</body></html>\n";
  wp->status = 302;
  wp->finished = true;
}

int kit_asp_parse_args(int argc, char** argv, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int converted = 0, index = 0;
  for (const char* f = format; f && *f; ++f) {
    if (*f != '%') continue;
    ++f;
    if (*f == 's') {
      char** dst = va_arg(ap, char**);
      if (index >= argc || !argv[index]) break;
      *dst = argv[index++];
      ++converted;
    } else if (*f == 'd') {
      int* dst = va_arg(ap, int*);
      if (index >= argc || !argv[index]) break;
      *dst = atoi(argv[index++]);
      ++converted;
    } else {
      break;
    }
  }
  va_end(ap);
  return converted;
}

// --- handlers ---

int kit_security_handler(KitRequest*, const char*, const char*, int, const char*, const char*,
                         const char*) {
  return 0;  // this configuration has no access control
}

int kit_form_handler(KitRequest* wp, const char*, const char*, int, const char*, const char* path,
                     const char* query) {
  std::string_view p(path);
  constexpr std::string_view kPrefix = "/goform/";
  if (p.compare(0, kPrefix.size(), kPrefix) != 0 || p.size() == kPrefix.size()) {
    kit_error(wp, 404, "Missing form name");
    return 1;
  }
  std::string name(p.substr(kPrefix.size()));
  name = name.substr(0, name.find('/'));
  for (const auto& f : kit().forms) {
    if (f.first != name) continue;
    f.second(wp, name.c_str(), query);
    return 1;
  }
  kit_error(wp, 404, "Form %s is not defined", name.c_str());
  return 1;
}

int kit_default_handler(KitRequest* wp, const char*, const char*, int, const char*,
                        const char* path, const char*) {
  KitState& k = kit();
  std::string root = real_path(k.default_dir);
  std::string resolved = real_path(k.default_dir + path);
  if (root.empty() || resolved.empty()) {
    kit_error(wp, 404, "Cannot open URL %s", path);
    return 1;
  }
  // A symbolic link may lead anywhere; only what resolves below the root counts.
  if (!inside(resolved, root)) {
    kit_error(wp, 403, "Access denied");
    return 1;
  }
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) {
    kit_error(wp, 404, "Cannot open URL %s", path);
    return 1;
  }
  if (S_ISDIR(st.st_mode)) {
    std::string_view p(path);
    if (p.empty() || p.back() != '/') {
      std::string to = std::string(p) + "/";
      if (!wp->query.empty()) to += "?" + wp->query;
      kit_redirect(wp, to.c_str());
      return 1;
    }
    resolved = real_path(resolved + "/" + k.default_page);
    if (resolved.empty() || !inside(resolved, root) || stat(resolved.c_str(), &st) != 0) {
      kit_error(wp, 404, "Cannot open URL %s", path);
      return 1;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    kit_error(wp, 404, "Cannot open URL %s", path);
    return 1;
  }
  size_t dot = resolved.rfind('.');
  if (dot != std::string::npos && strcasecmp(resolved.c_str() + dot, ".asp") == 0) {
    kit_asp_run(wp, resolved);
    return 1;
  }
  int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    kit_error(wp, 404, "Cannot open URL %s", path);
    return 1;
  }
  wp->file_fd = fd;
  wp->file_size = static_cast<uint64_t>(st.st_size);
  wp->content_type = kit_mime_type(resolved);
  kit_done(wp, 200);
  return 1;
}

// --- script engine ---

void kit_asp_run(KitRequest* wp, const std::string& file) {
  KitState& k = kit();
  std::string page;
  if (!read_file(file, kKitMaxAspPage, &page)) return kit_error(wp, 500, "Cannot run page");
  wp->content_type = "text/html";
  wp->headers.emplace_back("Pragma", "no-cache");
  wp->headers.emplace_back("Cache-Control", "no-cache");
  KitAsp eid{wp};
  std::vector<KitAspCall> calls;
  bool closed = kit_asp_split(page, [&](bool script, std::string_view text) {
    if (!script) return kit_write_block(wp, text.data(), text.size()) >= 0;
    if (!kit_asp_parse_block(text, &calls)) {
      kit_error(wp, 500, "Script error");
      return false;
    }
    for (KitAspCall& call : calls) {
      if (call.name == "write") {
        for (const std::string& a : call.args) kit_write_block(wp, a.data(), a.size());
        continue;
      }
      KitAspFunction fn = nullptr;
      for (const auto& f : k.asp_functions)
        if (f.first == call.name) fn = f.second;
      if (!fn) {
        kit_error(wp, 500, "Undefined procedure %s", call.name.c_str());
        return false;
      }
      std::vector<char*> argv;
      for (std::string& a : call.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int rc = fn(&eid, wp, static_cast<int>(call.args.size()), argv.data());
      if (rc < 0 || wp->finished) return false;
    }
    return true;
  });
  if (!closed) kit_error(wp, 500, "Script error");
  kit_done(wp, 200);
}

// --- CGI ---

namespace {

void drop_files(KitCgi& g) {
  if (g.in_file) unlink(g.in_file), kit_free(g.in_file);
  if (g.out_file) unlink(g.out_file), kit_free(g.out_file);
  g.in_file = g.out_file = nullptr;
}

bool write_all(const char* name, const std::string& data) {
  int fd = open(name, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == data.size();
}

// Header value safe to pass on (no control characters); empty for none.
std::string env_value(const char* v) {
  std::string s = v ? v : "";
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

void answer_cgi(KitCgi& g) {
  KitRequest* wp = g.req;
  std::string out;
  if (wp->cgi_timed_out) {
    kit_error(wp, 504, "CGI program timed out");
    return;
  }
  if (g.too_large) {
    kit_error(wp, 500, "CGI output too large");
    return;
  }
  if (!read_file(g.out_file, kKitMaxCgiOutput, &out)) {
    kit_error(wp, 500, "CGI output unreadable or too large");
    return;
  }
  KitCgiReply reply;
  kit_parse_cgi_reply(out, &reply);
  if (reply.body_offset == 0) wp->content_type = "text/plain";
  for (const auto& h : reply.headers) {
    // The engine frames the answer itself.
    if (strcasecmp(h.first.c_str(), "Content-Length") == 0 ||
        strcasecmp(h.first.c_str(), "Connection") == 0 ||
        strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0 ||
        strcasecmp(h.first.c_str(), "Server") == 0)
      continue;
    wp->headers.push_back(h);
  }
  wp->out.assign(out, reply.body_offset, std::string::npos);
  kit_done(wp, reply.status);
}

}  // namespace

int kit_cgi_handler(KitRequest* wp, const char* prefix, const char*, int, const char*,
                    const char* path, const char* query) {
  KitState& k = kit();
  std::string_view rest(path);
  rest.remove_prefix(strlen(prefix));
  if (rest.size() < 2 || rest[0] != '/') {
    kit_error(wp, 404, "CGI process file does not exist");
    return 1;
  }
  rest.remove_prefix(1);
  size_t slash = rest.find('/');
  std::string program(rest.substr(0, slash));
  std::string path_info(slash == std::string_view::npos ? "" : rest.substr(slash));
  std::string cgi_root = real_path(k.default_dir + "/cgi-bin");
  std::string resolved = real_path(k.default_dir + "/cgi-bin/" + program);
  struct stat st;
  if (cgi_root.empty() || resolved.empty() || stat(resolved.c_str(), &st) != 0) {
    kit_error(wp, 404, "CGI process file does not exist");
    return 1;
  }
  if (!inside(resolved, cgi_root) || resolved == cgi_root) {
    kit_error(wp, 403, "Access denied");
    return 1;
  }
  if (!S_ISREG(st.st_mode) || access(resolved.c_str(), X_OK) != 0) {
    kit_error(wp, 403, "CGI process file is not executable");
    return 1;
  }
  if (!k.cgi_temp_name || !k.cgi_launch || !k.cgi_check) {
    kit_error(wp, 500, "failed to spawn CGI task");
    return 1;
  }
  KitCgi g{wp, -1, k.cgi_temp_name(), k.cgi_temp_name(), false};
  if (!g.in_file || !g.out_file || !write_all(g.in_file, wp->body)) {
    drop_files(g);
    kit_error(wp, 500, "failed to spawn CGI task");
    return 1;
  }
  auto header = [&](const char* name) { return env_value(kit_get_header(wp, name)); };
  std::vector<std::string> env = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_SOFTWARE=norrel-webkit/0.1",
      "SERVER_NAME=" + k.host_name,
      "SERVER_ADDR=" + k.host_addr,
      "SERVER_PORT=" + std::to_string(k.port),
      "SERVER_PROTOCOL=" + (wp->version.empty() ? std::string("HTTP/1.0") : wp->version),
      "REQUEST_METHOD=" + wp->method,
      "REQUEST_URI=" + env_value(wp->target.c_str()),
      "SCRIPT_NAME=/cgi-bin/" + program,
      "SCRIPT_FILENAME=" + resolved,
      "PATH_INFO=" + path_info,
      "PATH_TRANSLATED=" + (path_info.empty() ? std::string() : k.default_dir + path_info),
      "QUERY_STRING=" + env_value(query),
      "REMOTE_ADDR=" + wp->remote_addr,
      "CONTENT_TYPE=" + header("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(wp->body.size()),
      "DOCUMENT_ROOT=" + k.default_dir,
  };
  for (const char* h : {"Host", "User-Agent", "Accept", "Accept-Language", "Cookie", "Referer"}) {
    const char* v = kit_get_header(wp, h);
    if (!v) continue;
    std::string name = "HTTP_";
    for (const char* c = h; *c; ++c)
      name.push_back(*c == '-' ? '_' : static_cast<char>(toupper(*c)));
    env.push_back(name + "=" + env_value(v));
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_path = resolved;
  std::vector<char*> argv = {program_path.data(), nullptr};
  g.handle = k.cgi_launch(program_path.data(), argv.data(), envp.data(), g.in_file, g.out_file);
  if (g.handle == -1) {
    drop_files(g);
    kit_error(wp, 500, "failed to spawn CGI task");
    return 1;
  }
  wp->cgi_pending = true;
  k.cgis.push_back(g);
  return 1;
}

namespace {

// The output goes to a file that nothing reads until the program ends, so a
// program that writes without end would fill the disk first; its size is
// looked at on every pass instead (it can pass the cap by what the program
// writes within one pass).
void cap_output(KitCgi& g) {
  KitState& k = kit();
  struct stat st;
  if (g.too_large || stat(g.out_file, &st) != 0 ||
      static_cast<size_t>(st.st_size) <= kKitMaxCgiOutput)
    return;
  g.too_large = true;
  kit_error_out("CGI program %s ended: its output passed %zu bytes", g.req->path.c_str(),
                kKitMaxCgiOutput);
  if (k.cgi_stop) k.cgi_stop(g.handle);
}

}  // namespace

void kit_cgi_cleanup() {
  KitState& k = kit();
  for (size_t i = 0; i < k.cgis.size();) {
    KitCgi& g = k.cgis[i];
    if (k.cgi_check(g.handle) == 1) {
      cap_output(g);
      ++i;
      continue;
    }
    answer_cgi(g);
    drop_files(g);
    g.req->cgi_pending = false;
    MHD_resume_connection(g.req->con);
    k.run_again = true;
    k.cgis.erase(k.cgis.begin() + static_cast<long>(i));
  }
}

void kit_cgi_abandon(KitRequest* wp) {
  KitState& k = kit();
  for (size_t i = 0; i < k.cgis.size(); ++i) {
    if (k.cgis[i].req != wp) continue;
    KitCgi g = k.cgis[i];
    k.cgis.erase(k.cgis.begin() + static_cast<long>(i));
    if (k.cgi_stop) k.cgi_stop(g.handle);
    for (int tries = 0; tries < 100 && k.cgi_check(g.handle) == 1; ++tries) usleep(10000);
    drop_files(g);
    break;
  }
  wp->cgi_pending = false;
}

void kit_cgi_stop_all() {
  KitState& k = kit();
  while (!k.cgis.empty()) {
    KitCgi g = k.cgis.back();
    k.cgis.pop_back();
    if (k.cgi_stop) k.cgi_stop(g.handle);
    for (int tries = 0; tries < 100 && k.cgi_check(g.handle) == 1; ++tries) usleep(10000);
    drop_files(g);
    g.req->cgi_pending = false;
    kit_error(g.req, 503, "Server is shutting down");
    MHD_resume_connection(g.req->con);
  }
}

}  // namespace norrel
