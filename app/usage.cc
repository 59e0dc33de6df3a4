#include "app/usage.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "platform/process.h"

namespace norrel {

void print_usage(std::FILE* out) {
  ServiceConfig c{};
  set_program_path(&c, executable_path().c_str());
  std::string where = c.config_path;
  char real[PATH_MAX];
  if (realpath(c.config_path, real) && where != real) where += std::string(" (") + real + ")";
  (void)std::fprintf(out,
                     "Usage: norreld [switch...]\n"
                     "The receiving station of a multicast file distribution service.\n"
                     "\n"
                     "Settings come from %s,\n"
                     "then from these switches (also written with \"/\", in any case):\n"
                     "  -nogui           no window: run headless\n"
                     "  -nowebs          web server off\n"
                     "  -websport N      web server on port N (or one of the next five)\n"
                     "  -mcreuseaddr     data-channel ports may be shared with other receivers\n"
                     "  -logdir DIR/     log directory, as typed (end it with \"/\")\n"
                     "  -tempdir DIR/    receptions in progress, as typed\n"
                     "  -fecdir DIR/     FEC matrix cache, as typed\n"
                     "  --help, -h       this text\n"
                     "  --version        the version\n"
                     "\n"
                     "SIGTERM and SIGINT end the station as Exit does; SIGHUP reads the\n"
                     "settings file again and applies what can change while running.\n"
                     "See norreld(8).\n",
                     where.c_str());
}

void print_version(std::FILE* out) { (void)std::fprintf(out, "norreld %s\n", NORREL_VERSION); }

}  // namespace norrel
