// Placeholder entry: start-up, wait for SIGINT/SIGTERM, shutdown.
#include <csignal>
#include <string>

#include "core/service.h"

int main(int argc, char** argv) {
  std::string rest = norrel::join_command_line(argc, argv);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  norrel::service_start(argv[0], rest.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  norrel::stop_requested.fetch_add(1);
  norrel::service_stop();
  return 0;
}
