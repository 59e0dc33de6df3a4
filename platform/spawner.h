// Child processes: shell lines (server commands, post-commands) and programs
// with their own standard handles, environment and directory (CGI). Every
// child starts with the default signal dispositions and an empty signal mask
// (the station blocks its exit signals for its watcher thread), and inherits
// no descriptor of ours but the ones it is given.
//
// Thread contract: implementations are safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/status.h"

namespace norrel {

struct SpawnRequest {
  std::string path;                                   // program to run (not searched)
  std::vector<std::string> argv;                      // argv[0] included
  std::vector<std::string> env;                       // exactly this environment
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
  std::string dir;                                    // working directory of the child; empty: ours
  bool own_group = false;  // a process group of its own (so a time-out ends all of it)
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Runs line through /bin/sh -c with our environment and waits for it.
  // Returns the exit status, 128+signal, or -1 when it could not be started.
  virtual int run_shell(const std::string& line) = 0;
  // Starts req without waiting; running() reaps *pid once it has ended.
  virtual Status start(const SpawnRequest& req, pid_t* pid) = 0;
  // For a child of start(): true while it runs; false once it has ended (it
  // is reaped then), or when pid is no child of ours.
  virtual bool running(pid_t pid) = 0;
  // Ends a child of start() at once (SIGKILL), with its process group when it
  // has one of its own; running() then reaps it.
  virtual void end(pid_t pid) = 0;
  // Starts argv[0], found through PATH, with our environment, and lets it go
  // (nobody reaps it). False when it could not be started.
  virtual bool start_detached(const std::vector<std::string>& argv) = 0;
};

// posix_spawn; never destroyed.
Spawner& system_spawner();

}  // namespace norrel
