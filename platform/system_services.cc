// The POSIX implementations of Clock, Files and Spawner.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/spawner.h"
#include "platform/status.h"

extern char** environ;

namespace norrel {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ns() override { return since_epoch<std::chrono::nanoseconds, Steady>(); }
  int64_t monotonic_ms() override { return since_epoch<std::chrono::milliseconds, Steady>(); }
  int64_t monotonic_seconds() override { return since_epoch<std::chrono::seconds, Steady>(); }
  int64_t wall_ms() override { return since_epoch<std::chrono::milliseconds, Wall>(); }
  time_t wall_seconds() override { return time(nullptr); }

 private:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  template <class Unit, class Source>
  static int64_t since_epoch() {
    return std::chrono::duration_cast<Unit>(Source::now().time_since_epoch()).count();
  }
};

class SystemFiles final : public Files {
 public:
  bool free_space(const std::string& dir, FreeSpace* out) override {
    struct statvfs v {};
    if (statvfs(dir.empty() ? "." : dir.c_str(), &v) != 0) return false;
    out->bytes = uint64_t(v.f_bavail) * v.f_frsize;
    out->inodes = v.f_favail;
    out->inodes_total = v.f_files;
    return true;
  }
};

// Attributes every child gets: default dispositions for the signals we
// handle or block, and an empty mask.
struct ChildAttributes {
  posix_spawnattr_t attr;
  explicit ChildAttributes(bool own_group) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~ChildAttributes() { posix_spawnattr_destroy(&attr); }
};

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class SystemSpawner final : public Spawner {
 public:
  int run_shell(const std::string& line) override {
    std::vector<std::string> argv = {"/bin/sh", "-c", line};
    std::vector<char*> args = pointers(argv);
    ChildAttributes attrs(false);
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attrs.attr, args.data(), environ) != 0) return -1;
    return wait_status(pid);
  }

  Status start(const SpawnRequest& req, pid_t* pid) override {
    int null_fd = -1;
    if (req.stdin_fd < 0 || req.stdout_fd < 0 || req.stderr_fd < 0) {
      null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return Status::Error("open /dev/null", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, req.stdin_fd >= 0 ? req.stdin_fd : null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, req.stdout_fd >= 0 ? req.stdout_fd : null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, req.stderr_fd >= 0 ? req.stderr_fd : null_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours leaks in
    if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, req.dir.c_str());
    ChildAttributes attrs(req.own_group);
    std::vector<std::string> argv = req.argv, env = req.env;
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    int rc = posix_spawn(pid, req.path.c_str(), &actions, &attrs.attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (null_fd >= 0) ::close(null_fd);
    return rc == 0 ? Status::Ok() : Status::Error("posix_spawn", rc);
  }

  bool running(pid_t pid) override {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }

  void end(pid_t pid) override {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }

  bool start_detached(const std::vector<std::string>& argv) override {
    if (argv.empty()) return false;
    // The shell starts the program in the background and ends at once, so the
    // program is adopted by init and nobody has to reap it.
    std::string line = "exec >/dev/null 2>&1 </dev/null;";
    for (const std::string& a : argv) line += " " + shell_quote(a);
    line += " &";
    return run_shell(line) == 0;
  }
};

}  // namespace

Clock& system_clock() {
  static auto* c = new SystemClock;
  return *c;
}
Files& system_files() {
  static auto* f = new SystemFiles;
  return *f;
}
Spawner& system_spawner() {
  static auto* s = new SystemSpawner;
  return *s;
}

}  // namespace norrel
