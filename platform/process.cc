#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace norrel {

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string current_directory() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return {};
  return buf;
}

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string d = (t && t[0] == '/') ? t : "/tmp";
  if (d.back() != '/') d += '/';
  return d;
}

int run_shell_command(const std::string& line) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string copy = line;
  char* argv[] = {sh, dash_c, copy.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // The shell starts the program in the background and ends at once, so the
  // program is adopted by init and nobody has to reap it.
  std::string line = "exec >/dev/null 2>&1 </dev/null;";
  for (const std::string& a : argv) line += " " + shell_quote(a);
  line += " &";
  return run_shell_command(line) == 0;
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

}  // namespace norrel
