// norrel-fec: writes FEC files and repairs received files by hand.
//
//   norrel-fec encode DATA FEC --psz P -k K -n N [--name NAME]
//   norrel-fec repair DATA DATA.SEQ FEC FEC.SEQ [--psz P] [--fecdir DIR] [--size S]
//
// The repair's log lines go to standard error in the log's line format; no log
// file is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/log.h"
#include "fec/fec_encoder.h"
#include "fec/fecdec.h"

namespace {

constexpr char kUsage[] =
    "usage: norrel-fec encode DATA FEC --psz P -k K -n N [--name NAME]\n"
    "       norrel-fec repair DATA DATA.SEQ FEC FEC.SEQ [--psz P] [--fecdir DIR] [--size S]\n"
    "\n"
    "encode  writes the FEC file of DATA: a header area, then the n-k parity\n"
    "        packets of every block of k packets of P bytes (P even).\n"
    "        --name sets the file name carried in the header (default: DATA's name).\n"
    "repair  completes DATA in place from FEC, using the two .SEQ files of the\n"
    "        packets that arrived. --psz is the data channel's packet size (0 or\n"
    "        absent: found from the .SEQ lines), --fecdir the matrix cache\n"
    "        directory (default ./), --size the announced file size (default: the\n"
    "        size on disk). Prints the outcome; exits 0 when the file is complete,\n"
    "        1 when it is not, 2 on a usage error.\n";

bool parse_u32(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int usage_error(const char* what) {
  std::fprintf(stderr, "norrel-fec: %s\n%s", what, kUsage);
  return 2;
}

int run_encode(int argc, char** argv) {
  const char* files[2] = {nullptr, nullptr};
  int nfiles = 0;
  uint32_t psz = 0, k = 0, n = 0;
  bool have_psz = false, have_k = false, have_n = false;
  norrel::FecEncodeOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--psz") {
      if (!parse_u32(value, &psz)) return usage_error("bad --psz");
      have_psz = true;
      ++i;
    } else if (a == "-k") {
      if (!parse_u32(value, &k)) return usage_error("bad -k");
      have_k = true;
      ++i;
    } else if (a == "-n") {
      if (!parse_u32(value, &n)) return usage_error("bad -n");
      have_n = true;
      ++i;
    } else if (a == "--name") {
      if (!value) return usage_error("bad --name");
      options.name = value;
      ++i;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option");
    } else if (nfiles < 2) {
      files[nfiles++] = argv[i];
    } else {
      return usage_error("too many arguments");
    }
  }
  if (nfiles != 2 || !have_psz || !have_k || !have_n)
    return usage_error("encode needs DATA FEC --psz P -k K -n N");
  if (norrel::fec_encode_file(files[0], files[1], psz, k, n, options) != 0) return 1;
  std::printf("%s: FEC file written (Psz %u, k %u, n %u)\n", files[1], psz, k, n);
  return 0;
}

int run_repair(int argc, char** argv) {
  const char* files[4] = {};
  int nfiles = 0;
  uint32_t psz = 0, size = 0;
  const char* fecdir = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--psz") {
      if (!parse_u32(value, &psz)) return usage_error("bad --psz");
      ++i;
    } else if (a == "--size") {
      if (!parse_u32(value, &size)) return usage_error("bad --size");
      ++i;
    } else if (a == "--fecdir") {
      if (!value) return usage_error("bad --fecdir");
      fecdir = value;
      ++i;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option");
    } else if (nfiles < 4) {
      files[nfiles++] = argv[i];
    } else {
      return usage_error("too many arguments");
    }
  }
  if (nfiles != 4) return usage_error("repair needs DATA DATA.SEQ FEC FEC.SEQ");
  // The cache directory is a prefix: it needs its separator.
  std::string dir = fecdir ? fecdir : "./";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // As the receiver does before a repair; a failure shows as the cache's open line.
  if (fecdir) mkdir(dir.c_str(), 0755);
  int complete = norrel::fecdec(files[0], files[1], files[2], files[3], psz, dir.c_str(), size);
  std::printf("%s: %s\n", files[0], complete ? "complete" : "not complete");
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command");
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Lines go to standard error only: a directory that cannot hold files keeps
  // the log from creating one.
  norrel::log_to_stderr("norrel-fec");
  int rc;
  if (cmd == "encode")
    rc = run_encode(argc, argv);
  else if (cmd == "repair")
    rc = run_repair(argc, argv);
  else
    rc = usage_error("unknown command");
  return rc;
}
