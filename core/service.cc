#include "core/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"

namespace norrel {

namespace {
// The starts of the network layer not yet released. Never destroyed: a
// worker may release after main() has returned.
struct NetworkUse {
  Mutex mu;
  int count GUARDED_BY(mu) = 0;
};
NetworkUse& network_use() {
  static auto* n = new NetworkUse;
  return *n;
}

// How long shutdown waits for workers before it closes files anyway.
constexpr std::chrono::milliseconds kWorkerStopBound{8000};

// Why dir (no trailing "/") is no folder of ours, or empty. private_only:
// nobody else may even look into it (mode 0700); otherwise nobody else may
// write into it.
std::string not_ours(const std::string& dir, bool private_only) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (private_only ? 077 : 022)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", unsigned(st.st_mode & 07777));
    return mode;
  }
  return {};
}

// The built-in TempDir: the reception's fixed names in the shared temporary
// directory could be planted by anyone, so a folder of our own is used.
// A folder of that name that is not ours alone is refused; the program's own
// tmp/ folder (what an empty TempDir names) takes its place, the same at
// every start, so that files kept for a later pass are found again and swept.
// Only where that is not ours either is the shared folder used. True when
// TempDir is private (mode 0700).
bool settle_private_temp_dir(ServiceConfig& c) {
  std::string want = c.TempDir;
  std::string dir = want.substr(0, want.size() - 1);
  mkdir(dir.c_str(), 0700);  // an existing one is judged below
  std::string why = not_ours(dir, true);
  if (why.empty()) return true;
  const std::string fallback = std::string(c.program_dir) + "tmp";
  std::string fallback_why = "no program folder";
  if (c.program_dir[0] != '\0') {
    mkdir(fallback.c_str(), 0700);
    fallback_why = not_ours(fallback, false);
    if (fallback_why.empty() && !temp_dir_leaves_room((fallback + "/").c_str()))
      fallback_why = "path too long";
  }
  if (fallback_why.empty()) {
    copy_text(c.TempDir, fallback + "/");
    log_write(kLogErr, "Temp directory %s refused (%s), using %s instead ", want.c_str(),
              why.c_str(), c.TempDir);
    return not_ours(fallback, true).empty();
  }
  copy_text(c.TempDir, system_temp_dir());
  log_write(kLogErr, "Temp directory %s refused (%s), %s/ not usable (%s), using %s ", want.c_str(),
            why.c_str(), fallback.c_str(), fallback_why.c_str(), c.TempDir);
  return false;
}
}  // namespace

ServiceConfig service_start(const char* argv0, const char* command_line) {
  return service_start_at(executable_path().c_str(), argv0, command_line);
}

ServiceConfig service_start_at(const char* exe_path, const char* argv0, const char* command_line) {
  std::string exe = exe_path ? exe_path : "";
  ServiceConfig c{};
  set_program_path(&c, exe.c_str());
  std::vector<ConfigNote> notes;
  read_config(&c, command_line, &notes);
  if (c.LogDir[0] != '\0') log_set_dir(c.LogDir);
  log_open("norreld", 1, 8);
  bool private_temp = c.temp_dir_builtin && settle_private_temp_dir(c);

  log_write(kLogDebug, "norreld started (%s) ", argv0 ? argv0 : "");
  std::string cwd = current_directory();
  if (cwd.size() > 255) cwd.resize(255);
  log_write(kLogDebug, "current directory is %s ", cwd.c_str());
  if (!exe.empty()) log_write(kLogDebug, "program name is %s ", exe.c_str());
  if (c.HomeDir[0]) log_write(kLogDebug, "home directory is %s ", c.HomeDir);
  if (c.RootDir[0]) log_write(kLogDebug, "Root directory is %s ", c.RootDir);
  if (c.TempDir[0]) log_write(kLogDebug, "Temp directory is %s ", c.TempDir);
  if (private_temp)
    log_write(kLogDebug, "Temp directory is private to uid %u (mode 0700) ",
              static_cast<unsigned>(geteuid()));
  if (c.FecDir[0]) log_write(kLogDebug, "Fec directory is %s ", c.FecDir);
  if (!web_mode_enabled(c))
    log_write(kLogDebug, "WebServer is switched off");
  else
    log_write(kLogDebug, "WebServer is switched on using port %d", c.WebServerPort);
  if (c.SetMCReuse != 1)
    log_write(kLogDebug, "SetMCReuse = %u ", static_cast<unsigned>(c.SetMCReuse));
  for (const ConfigNote& n : notes) log_write(n.priority, "%s", n.text.c_str());
  return c;
}

void report_start_failure(const std::string& text) {
  log_write(kLogErr, "%s", text.c_str());
  if (log_reaches_journal()) return;  // the journal has it already, once
  (void)std::fprintf(stderr, "norreld: %s\n", text.c_str());
  (void)std::fflush(stderr);
}

void service_stop() {
  // Workers first: nothing may use a file after the files are closed.
  size_t running = worker_count_all();
  if (!worker_stop_all(kWorkerStopBound))
    log_write(kLogErr, "%zu of %zu worker threads still running at shutdown (service_stop)",
              worker_count_all(), running);
  std::fflush(nullptr);
  network_release();
  log_write(kLogDebug, "norreld stopped ");
  log_close();
}

std::string join_command_line(int argc, char** argv) {
  std::string rest;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) rest += ' ';
    std::string_view a = argv[i];
    if (a.find(' ') != std::string_view::npos || a.empty())
      (rest += '"').append(a) += '"';
    else
      rest += a;
  }
  return rest;
}

int network_start() {
  NetworkUse& use = network_use();
  MutexLock lock(use.mu);
  ++use.count;
  // POSIX sockets need no library start; the count is kept so that the
  // release pairs with its starts as the callers expect.
  return 0;
}

void network_release() {
  NetworkUse& use = network_use();
  MutexLock lock(use.mu);
  if (--use.count <= 0) use.count = 0;
}

int network_use_count() {
  NetworkUse& use = network_use();
  MutexLock lock(use.mu);
  return use.count;
}

}  // namespace norrel
