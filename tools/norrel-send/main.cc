// norrel-send: a reference sender for both channels, for operators, tests and
// benchmarks. It sends only to multicast groups.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "fec/fec_encoder.h"
#include "reception/wire.h"
#include "tools/norrel-send/sender.h"

namespace norrel::send {
namespace {

const char kUsage[] =
    "usage: norrel-send COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  start    send a transmission start (control type 2) for --group/--port\n"
    "  command  send a command (control type 3): norrel-send command [options] CMD [ARGS...]\n"
    "  info     send online information (control type 4): norrel-send info [options] TEXT\n"
    "  file     send files on a data channel: norrel-send file [options] FILE...\n"
    "\n"
    "Addressing (all commands):\n"
    "  --control GROUP:PORT   control channel (default 239.0.4.17:9000)\n"
    "  --group GROUP          data channel group (start, file)\n"
    "  --port PORT            data channel port (start, file)\n"
    "  --uid N                receiver identity (default 0xFFFFFFFF: all receivers)\n"
    "  --mac MAC              identity from a MAC text, e.g. 00:0c:29:aa:bb:cc (last four bytes)\n"
    "  --iface ADDR           send from the interface with this address (IP_MULTICAST_IF)\n"
    "  --ttl N                multicast time-to-live (default 1)\n"
    "  --no-loop              do not loop datagrams back to this host\n"
    "  --repeat N             control messages: send N times (default 1)\n"
    "  --interval-ms MS       control messages: pause between repeats (default 100)\n"
    "\n"
    "File transmission (file):\n"
    "  --announce             first send a transmission start for the data channel\n"
    "                         (again before every later pass)\n"
    "  --announce-wait-ms MS  then wait before sending (default 500)\n"
    "  --id N                 transmission id of the first file (default 2; then id+2, ...)\n"
    "  --save-mode M          save_mode, -128..127 (default 1)\n"
    "  --rcv-flags F          rcv_flags of the first pass (default 0)\n"
    "  --segment N            segment number: 16 bits for save_mode <= 2, 8 bits above\n"
    "  --segment-high N       segment_high, 0..255\n"
    "  --week N|now           week number for save_mode > 2 (default 0: no clock check);\n"
    "                         now = whole weeks since 1 Jan 2003 local time, low 8 bits\n"
    "  --fdir DIR             destination directory (default empty)\n"
    "  --fname NAME           file name (default: the file's base name; one file only)\n"
    "  --postcmd CMD          post-command (the header then has 420 bytes)\n"
    "  --packet-size N        payload bytes per data packet (default 1400, at most 16480)\n"
    "  --announce-packet-size N  packet_size field of the header (default: --packet-size)\n"
    "  --fsize N              announce this size instead of the file's\n"
    "  --fec K:N              also send an FEC file (n-k parity packets per k) under id+1\n"
    "  --fec-suffix SFX       four characters appended to fname for the FEC file (default .fec)\n"
    "  --order ORDER          data-fec (default), fec-data, interleave, data-only, fec-only\n"
    "  --together             send all files at once: all headers, then their packets in turn\n"
    "  --passes N             carousel: send everything N times (default 1)\n"
    "  --pass-flags F         rcv_flags of passes 2.. (default: rcv_flags | 2)\n"
    "  --pass-gap-ms MS       pause between passes (default 0)\n"
    "  --drop LIST            data packets not sent, e.g. 0,5,10-20,100- (first pass only)\n"
    "  --drop-pct P           drop about P% of the data packets (first pass only)\n"
    "  --fec-drop LIST        FEC packets not sent (first pass only)\n"
    "  --fec-drop-pct P       drop about P% of the FEC packets (first pass only)\n"
    "  --seed S               seed of the percentage drops (default 1)\n"
    "  --drop-every-pass      apply the drops to every pass\n"
    "  --later-drop LIST      data packets not sent in passes 2.. (e.g. to send only the gaps)\n"
    "  --header-repeat N      send each header packet N times (default 1)\n"
    "  --header-every N       resend the header before every N-th data packet\n"
    "  --no-header            send no header packets\n"
    "  --rate-mbit X          pace to X Mbit/s of UDP payload\n"
    "  --rate-pps N           pace to N datagrams/s (default 20000 unless --rate-mbit)\n"
    "  --unpaced              send as fast as the sockets take it\n"
    "  --threads N            sockets/threads sharing the schedule (default 1); more than\n"
    "                         one reorders packets slightly, and data packets may come\n"
    "                         before their header\n"
    "  --batch N              datagrams per sendmmsg (default: by rate, at most 64)\n"
    "  --no-gso               one datagram per send (no UDP segmentation offload)\n"
    "  --quiet                no summary on standard error\n"
    "  --help                 this text\n";

struct Options {
  std::string command;
  uint32_t control_group = 0xEF000411;  // 239.0.4.17
  uint16_t control_port = 9000;
  uint32_t group = 0;
  bool have_group = false;
  long port = -1;
  uint32_t uid = kUidAll;
  SocketOptions sock;
  int repeat = 1;
  int interval_ms = 100;
  bool announce = false;
  int announce_wait_ms = 500;
  uint32_t id = 2;
  int save_mode = 1;
  int rcv_flags = 0;
  long segment = 0;
  int segment_high = 0;
  int week = 0;
  std::string fdir, fname, postcmd;
  bool have_fname = false;
  uint32_t packet_size = 1400;
  long announce_packet_size = -1;
  long long fsize = -1;
  uint32_t fec_k = 0, fec_n = 0;
  std::string fec_suffix = ".fec";
  std::string order = "data-fec";
  bool together = false;
  int passes = 1;
  int pass_flags = -1;
  int pass_gap_ms = 0;
  std::string drop, fec_drop;
  double drop_pct = 0, fec_drop_pct = 0;
  uint64_t seed = 1;
  bool drop_every_pass = false;
  std::string later_drop;
  int header_repeat = 1;
  uint32_t header_every = 0;
  bool no_header = false;
  Pacing pacing;
  bool unpaced = false;
  bool quiet = false;
  std::vector<std::string> args;
};

[[noreturn]] void fail(const char* fmt, const char* what) {
  std::fprintf(stderr, "norrel-send: ");
  std::fprintf(stderr, fmt, what);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

long long number(const char* text, long long lo, long long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  if (errno || end == text || *end != '\0' || v < lo || v > hi) fail("bad value for %s", what);
  return v;
}

uint32_t address(const char* text, const char* what) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) fail("bad address for %s", what);
  return ntohl(a.s_addr);
}

enum {
  kOptControl = 1000,
  kOptGroup,
  kOptPort,
  kOptUid,
  kOptMac,
  kOptIface,
  kOptTtl,
  kOptNoLoop,
  kOptRepeat,
  kOptInterval,
  kOptAnnounce,
  kOptAnnounceWait,
  kOptId,
  kOptSaveMode,
  kOptRcvFlags,
  kOptSegment,
  kOptSegmentHigh,
  kOptWeek,
  kOptFdir,
  kOptFname,
  kOptPostcmd,
  kOptPacketSize,
  kOptAnnouncePacketSize,
  kOptFsize,
  kOptFec,
  kOptFecSuffix,
  kOptOrder,
  kOptTogether,
  kOptPasses,
  kOptPassFlags,
  kOptPassGap,
  kOptDrop,
  kOptDropPct,
  kOptFecDrop,
  kOptFecDropPct,
  kOptSeed,
  kOptDropEveryPass,
  kOptLaterDrop,
  kOptHeaderRepeat,
  kOptHeaderEvery,
  kOptNoHeader,
  kOptRateMbit,
  kOptRatePps,
  kOptUnpaced,
  kOptThreads,
  kOptBatch,
  kOptNoGso,
  kOptQuiet,
  kOptHelp
};

Options parse(int argc, char** argv) {
  static const option kLong[] = {{"control", 1, nullptr, kOptControl},
                                 {"group", 1, nullptr, kOptGroup},
                                 {"port", 1, nullptr, kOptPort},
                                 {"uid", 1, nullptr, kOptUid},
                                 {"mac", 1, nullptr, kOptMac},
                                 {"iface", 1, nullptr, kOptIface},
                                 {"ttl", 1, nullptr, kOptTtl},
                                 {"no-loop", 0, nullptr, kOptNoLoop},
                                 {"repeat", 1, nullptr, kOptRepeat},
                                 {"interval-ms", 1, nullptr, kOptInterval},
                                 {"announce", 0, nullptr, kOptAnnounce},
                                 {"announce-wait-ms", 1, nullptr, kOptAnnounceWait},
                                 {"id", 1, nullptr, kOptId},
                                 {"save-mode", 1, nullptr, kOptSaveMode},
                                 {"rcv-flags", 1, nullptr, kOptRcvFlags},
                                 {"segment", 1, nullptr, kOptSegment},
                                 {"segment-high", 1, nullptr, kOptSegmentHigh},
                                 {"week", 1, nullptr, kOptWeek},
                                 {"fdir", 1, nullptr, kOptFdir},
                                 {"fname", 1, nullptr, kOptFname},
                                 {"postcmd", 1, nullptr, kOptPostcmd},
                                 {"packet-size", 1, nullptr, kOptPacketSize},
                                 {"announce-packet-size", 1, nullptr, kOptAnnouncePacketSize},
                                 {"fsize", 1, nullptr, kOptFsize},
                                 {"fec", 1, nullptr, kOptFec},
                                 {"fec-suffix", 1, nullptr, kOptFecSuffix},
                                 {"order", 1, nullptr, kOptOrder},
                                 {"together", 0, nullptr, kOptTogether},
                                 {"passes", 1, nullptr, kOptPasses},
                                 {"pass-flags", 1, nullptr, kOptPassFlags},
                                 {"pass-gap-ms", 1, nullptr, kOptPassGap},
                                 {"drop", 1, nullptr, kOptDrop},
                                 {"drop-pct", 1, nullptr, kOptDropPct},
                                 {"fec-drop", 1, nullptr, kOptFecDrop},
                                 {"fec-drop-pct", 1, nullptr, kOptFecDropPct},
                                 {"seed", 1, nullptr, kOptSeed},
                                 {"drop-every-pass", 0, nullptr, kOptDropEveryPass},
                                 {"later-drop", 1, nullptr, kOptLaterDrop},
                                 {"header-repeat", 1, nullptr, kOptHeaderRepeat},
                                 {"header-every", 1, nullptr, kOptHeaderEvery},
                                 {"no-header", 0, nullptr, kOptNoHeader},
                                 {"rate-mbit", 1, nullptr, kOptRateMbit},
                                 {"rate-pps", 1, nullptr, kOptRatePps},
                                 {"unpaced", 0, nullptr, kOptUnpaced},
                                 {"threads", 1, nullptr, kOptThreads},
                                 {"batch", 1, nullptr, kOptBatch},
                                 {"no-gso", 0, nullptr, kOptNoGso},
                                 {"quiet", 0, nullptr, kOptQuiet},
                                 {"help", 0, nullptr, kOptHelp},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    std::exit(argc < 2 ? 2 : 0);
  }
  o.command = argv[1];
  if (o.command != "start" && o.command != "command" && o.command != "info" && o.command != "file")
    fail("unknown command %s (see --help)", o.command.c_str());
  optind = 2;
  int c;
  // "+": stop at the first operand, so that command arguments may start with '-'.
  while ((c = getopt_long(argc, argv, "+h", kLong, nullptr)) != -1) {
    const char* a = optarg;
    switch (c) {
      case kOptControl: {
        std::string s = a;
        size_t colon = s.rfind(':');
        if (colon == std::string::npos) fail("--control wants GROUP:PORT, not %s", a);
        o.control_group = address(s.substr(0, colon).c_str(), "--control");
        o.control_port = uint16_t(number(s.c_str() + colon + 1, 1, 65535, "--control"));
        break;
      }
      case kOptGroup:
        o.group = address(a, "--group");
        o.have_group = true;
        break;
      case kOptPort:
        o.port = long(number(a, 1, 65535, "--port"));
        break;
      case kOptUid:
        o.uid = uint32_t(number(a, 0, 0xFFFFFFFFLL, "--uid"));
        break;
      case kOptMac:
        if (!uid_from_mac(a, &o.uid)) fail("bad MAC %s", a);
        break;
      case kOptIface:
        o.sock.iface.s_addr = htonl(address(a, "--iface"));
        break;
      case kOptTtl:
        o.sock.ttl = int(number(a, 0, 255, "--ttl"));
        break;
      case kOptNoLoop:
        o.sock.loop = false;
        break;
      case kOptRepeat:
        o.repeat = int(number(a, 1, 1000000, "--repeat"));
        break;
      case kOptInterval:
        o.interval_ms = int(number(a, 0, 3600000, "--interval-ms"));
        break;
      case kOptAnnounce:
        o.announce = true;
        break;
      case kOptAnnounceWait:
        o.announce_wait_ms = int(number(a, 0, 3600000, "--announce-wait-ms"));
        break;
      case kOptId:
        o.id = uint32_t(number(a, 0, 0xFFFFFFFFLL, "--id"));
        break;
      case kOptSaveMode:
        o.save_mode = int(number(a, -128, 127, "--save-mode"));
        break;
      case kOptRcvFlags:
        o.rcv_flags = int(number(a, 0, 255, "--rcv-flags"));
        break;
      case kOptSegment:
        o.segment = long(number(a, -32768, 65535, "--segment"));
        break;
      case kOptSegmentHigh:
        o.segment_high = int(number(a, 0, 255, "--segment-high"));
        break;
      case kOptWeek:
        if (!std::strcmp(a, "now"))
          // NOLINTNEXTLINE(bugprone-signed-char-misuse): the week is signed on the wire
          o.week = server_week_number(time(nullptr));
        else
          o.week = int(number(a, -128, 255, "--week"));
        break;
      case kOptFdir:
        o.fdir = a;
        break;
      case kOptFname:
        o.fname = a;
        o.have_fname = true;
        break;
      case kOptPostcmd:
        o.postcmd = a;
        break;
      case kOptPacketSize:
        o.packet_size = uint32_t(number(a, 1, kMaxPayload, "--packet-size"));
        break;
      case kOptAnnouncePacketSize:
        o.announce_packet_size = long(number(a, 0, 0xFFFFFFFFLL, "--announce-packet-size"));
        break;
      case kOptFsize:
        o.fsize = number(a, 0, 0xFFFFFFFFLL, "--fsize");
        break;
      case kOptFec: {
        unsigned k = 0, n = 0;
        char extra;
        if (std::sscanf(a, "%u:%u%c", &k, &n, &extra) != 2 || k == 0 || n <= k || n > 65536)
          fail("--fec wants K:N with 0 < K < N <= 65536, not %s", a);
        o.fec_k = k;
        o.fec_n = n;
        break;
      }
      case kOptFecSuffix:
        if (std::strlen(a) != kFecNameSuffixLength)
          fail("--fec-suffix must have four characters: %s", a);
        o.fec_suffix = a;
        break;
      case kOptOrder:
        o.order = a;
        break;
      case kOptTogether:
        o.together = true;
        break;
      case kOptPasses:
        o.passes = int(number(a, 1, 1000, "--passes"));
        break;
      case kOptPassFlags:
        o.pass_flags = int(number(a, 0, 255, "--pass-flags"));
        break;
      case kOptPassGap:
        o.pass_gap_ms = int(number(a, 0, 3600000, "--pass-gap-ms"));
        break;
      case kOptDrop:
        o.drop = a;
        break;
      case kOptDropPct:
        o.drop_pct = std::atof(a);
        break;
      case kOptFecDrop:
        o.fec_drop = a;
        break;
      case kOptFecDropPct:
        o.fec_drop_pct = std::atof(a);
        break;
      case kOptSeed:
        o.seed = uint64_t(number(a, 0, 0x7FFFFFFFFFFFFFFFLL, "--seed"));
        break;
      case kOptDropEveryPass:
        o.drop_every_pass = true;
        break;
      case kOptLaterDrop:
        o.later_drop = a;
        break;
      case kOptHeaderRepeat:
        o.header_repeat = int(number(a, 1, 1000, "--header-repeat"));
        break;
      case kOptHeaderEvery:
        o.header_every = uint32_t(number(a, 1, 0xFFFFFFFFLL, "--header-every"));
        break;
      case kOptNoHeader:
        o.no_header = true;
        break;
      case kOptRateMbit:
        o.pacing.bits_per_second = std::atof(a) * 1e6;
        break;
      case kOptRatePps:
        o.pacing.datagrams_per_second = std::atof(a);
        break;
      case kOptUnpaced:
        o.unpaced = true;
        break;
      case kOptThreads:
        o.pacing.threads = unsigned(number(a, 1, 64, "--threads"));
        break;
      case kOptBatch:
        o.pacing.batch = unsigned(number(a, 1, 64, "--batch"));
        break;
      case kOptNoGso:
        o.pacing.gso = false;
        break;
      case kOptQuiet:
        o.quiet = true;
        break;
      case kOptHelp:
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:
        std::exit(2);
    }
  }
  for (int i = optind; i < argc; ++i) o.args.push_back(argv[i]);
  if (o.unpaced) {
    o.pacing.datagrams_per_second = 0;
    o.pacing.bits_per_second = 0;
  } else if (o.pacing.datagrams_per_second <= 0 && o.pacing.bits_per_second <= 0) {
    o.pacing.datagrams_per_second = 20000;
  }
  return o;
}

bool send_control(const Options& o, const uint8_t* msg, size_t size) {
  sockaddr_in to;
  int fd = open_multicast_socket(o.control_group, o.control_port, o.sock, &to);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < o.repeat && ok; ++i) {
    if (i > 0 && o.interval_ms > 0) usleep(useconds_t(o.interval_ms) * 1000);
    if (sendto(fd, msg, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(size)) {
      std::fprintf(stderr, "norrel-send: sendto: %s\n", std::strerror(errno));
      ok = false;
    }
  }
  close(fd);
  return ok;
}

bool send_start(const Options& o) {
  if (!o.have_group || o.port < 0) fail("%s needs --group and --port", o.command.c_str());
  if (!IN_MULTICAST(o.group)) {
    in_addr a{htonl(o.group)};
    fail("%s is not a multicast group; refusing to announce it", inet_ntoa(a));
  }
  uint8_t msg[kControlMessageMax];
  size_t n = write_transmission_start(msg, o.uid, o.group, uint32_t(o.port));
  return send_control(o, msg, n);
}

std::string base_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The FEC file is written beside the system's temporary files and removed at exit.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

int send_files(Options& o) {
  if (!o.have_group || o.port < 0) fail("%s needs --group and --port", "file");
  if (o.args.empty()) fail("%s: no file given", "file");
  if (o.have_fname && o.args.size() > 1) fail("%s: --fname takes one file only", "file");
  bool fec = o.fec_k > 0;
  if (fec && (o.id & 1)) fail("%s: with --fec the id must be even", "file");
  if (o.order != "data-fec" && o.order != "fec-data" && o.order != "interleave" &&
      o.order != "data-only" && o.order != "fec-only")
    fail("unknown --order %s", o.order.c_str());
  if (save_mode_checks_clock(int8_t(o.save_mode)) && (o.segment < 0 || o.segment > 255))
    fail("%s: above save_mode 2 the segment number has 8 bits (0..255)", "file");
  bool send_data = o.order != "fec-only";
  bool send_fec = fec && o.order != "data-only";

  size_t nfiles = o.args.size();
  std::vector<std::unique_ptr<MappedFile>> maps;
  std::vector<std::unique_ptr<TempFile>> temps;
  // Per file: its data stream, and its FEC stream when there is one.
  struct FilePlan {
    int data = -1, fec = -1;
  };
  std::vector<FilePlan> plans(nfiles);
  std::vector<Stream> streams;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";

  for (size_t f = 0; f < nfiles; ++f) {
    auto m = std::make_unique<MappedFile>();
    if (!m->open(o.args[f])) return 1;
    HeaderPacket h;
    h.id = o.id + uint32_t(2 * f);
    h.fsize = o.fsize >= 0 ? uint32_t(o.fsize) : uint32_t(m->size);
    h.save_mode = int8_t(o.save_mode);
    if (save_mode_checks_clock(h.save_mode)) {
      h.segment = uint8_t(o.segment);
      h.week = int8_t(o.week);
    } else {
      h.segment16 = uint16_t(o.segment);
    }
    h.segment_high = uint8_t(o.segment_high);
    h.rcv_flags = uint8_t(o.rcv_flags);
    h.packet_size = o.announce_packet_size >= 0 ? uint32_t(o.announce_packet_size) : o.packet_size;
    std::string fname = o.have_fname ? o.fname : base_name_of(o.args[f]);
    h.fdir = o.fdir;
    h.fname = fname;
    h.postcmd = o.postcmd;
    Stream s;
    s.file = m.get();
    s.id = h.id;
    s.packet_size = o.packet_size;
    s.header.resize(kHeaderPacketSizeWithPostcmd);
    s.header.resize(write_header_packet(s.header, h));
    maps.push_back(std::move(m));

    Stream fs;
    if (fec) {
      auto t = std::make_unique<TempFile>();
      std::string templ = dir + "/norrel-send-XXXXXX";
      std::vector<char> buf(templ.begin(), templ.end());
      buf.push_back('\0');
      int fd = mkstemp(buf.data());
      if (fd < 0) fail("cannot create a temporary FEC file in %s", dir.c_str());
      close(fd);
      t->path = buf.data();
      FecEncodeOptions eo;
      eo.name = fname.c_str();
      if (fec_encode_file(o.args[f].c_str(), t->path.c_str(), o.packet_size, o.fec_k, o.fec_n,
                          eo) != 0)
        fail("FEC encoding of %s failed", o.args[f].c_str());
      auto fm = std::make_unique<MappedFile>();
      if (!fm->open(t->path)) return 1;
      HeaderPacket fh = h;
      std::string fec_name = fname + o.fec_suffix;
      fh.id = h.id + 1;
      fh.fsize = uint32_t(fm->size);
      fh.fname = fec_name;
      fs.file = fm.get();
      fs.id = fh.id;
      fs.packet_size = o.packet_size;
      fs.header.resize(kHeaderPacketSizeWithPostcmd);
      fs.header.resize(write_header_packet(fs.header, fh));
      maps.push_back(std::move(fm));
      temps.push_back(std::move(t));
    }
    if (send_data) {
      plans[f].data = int(streams.size());
      streams.push_back(std::move(s));
    }
    if (send_fec) {
      plans[f].fec = int(streams.size());
      streams.push_back(std::move(fs));
    }
  }

  if (o.announce) {
    if (!send_start(o)) return 1;
    if (o.announce_wait_ms > 0) usleep(useconds_t(o.announce_wait_ms) * 1000);
  }

  int pass_flags = o.pass_flags >= 0 ? o.pass_flags : (o.rcv_flags | kRcvFlagContinue);
  SendStats total{};
  uint64_t dropped = 0;
  for (int pass = 0; pass < o.passes; ++pass) {
    if (pass > 0) {
      for (Stream& s : streams) s.header[kHdrRcvFlags] = uint8_t(pass_flags);
      if (o.pass_gap_ms > 0) usleep(useconds_t(o.pass_gap_ms) * 1000);
      // The receiver leaves a silent channel; a later pass needs a new start.
      if (o.announce) {
        if (!send_start(o)) return 1;
        if (o.announce_wait_ms > 0) usleep(useconds_t(o.announce_wait_ms) * 1000);
      }
    }
    bool with_drops = pass == 0 || o.drop_every_pass;
    for (size_t f = 0; f < nfiles; ++f) {
      for (int which = 0; which < 2; ++which) {
        int si = which == 0 ? plans[f].data : plans[f].fec;
        if (si < 0) continue;
        Stream& s = streams[size_t(si)];
        const std::string& list = which == 0 ? o.drop : o.fec_drop;
        double pct = which == 0 ? o.drop_pct : o.fec_drop_pct;
        s.drop.assign(s.packets(), false);
        if (!with_drops) {
          if (which == 0 && !parse_drop_list(o.later_drop, s.packets(), &s.drop))
            fail("bad drop list %s", o.later_drop.c_str());
          continue;
        }
        if (!parse_drop_list(list, s.packets(), &s.drop)) fail("bad drop list %s", list.c_str());
        if (pct > 0) mark_random_drops(pct, o.seed + f * 2 + uint64_t(which), s.packets(), &s.drop);
      }
    }

    // The schedule of this pass.
    std::vector<Item> items;
    auto headers = [&](uint32_t si) {
      if (o.no_header) return;
      for (int r = 0; r < o.header_repeat; ++r) items.push_back({si, kHeaderItem});
    };
    auto packet = [&](uint32_t si, uint32_t number) {
      const Stream& s = streams[si];
      if (o.header_every && number > 0 && number % o.header_every == 0 && !o.no_header)
        items.push_back({si, kHeaderItem});
      if (s.drop[number]) {
        ++dropped;
        return;
      }
      items.push_back({si, number});
    };
    // Merges the packets of several streams so that each keeps an even share.
    auto merged = [&](const std::vector<uint32_t>& sids) {
      std::vector<uint32_t> next(sids.size(), 0);
      uint64_t total_packets = 0;
      for (uint32_t si : sids) total_packets += streams[si].packets();
      for (uint64_t sent = 0; sent < total_packets; ++sent) {
        // Pick the stream furthest behind its share.
        size_t best = sids.size();
        double best_progress = 2.0;
        for (size_t i = 0; i < sids.size(); ++i) {
          uint32_t count = streams[sids[i]].packets();
          if (next[i] >= count) continue;
          double progress = double(next[i]) / double(count);
          if (progress < best_progress) {
            best_progress = progress;
            best = i;
          }
        }
        packet(sids[best], next[best]++);
      }
    };
    auto file_streams = [&](size_t f) {
      std::vector<uint32_t> v;
      bool fec_first = o.order == "fec-data";
      int first = fec_first ? plans[f].fec : plans[f].data;
      int second = fec_first ? plans[f].data : plans[f].fec;
      if (first >= 0) v.push_back(uint32_t(first));
      if (second >= 0) v.push_back(uint32_t(second));
      return v;
    };
    if (o.together) {
      std::vector<uint32_t> all;
      for (size_t f = 0; f < nfiles; ++f)
        for (uint32_t si : file_streams(f)) {
          headers(si);
          all.push_back(si);
        }
      merged(all);
    } else {
      for (size_t f = 0; f < nfiles; ++f) {
        std::vector<uint32_t> v = file_streams(f);
        if (o.order == "interleave") {
          for (uint32_t si : v) headers(si);
          merged(v);
        } else {
          for (uint32_t si : v) {
            headers(si);
            for (uint32_t i = 0; i < streams[si].packets(); ++i) packet(si, i);
          }
        }
      }
    }
    SendStats st;
    if (!send_schedule(streams, items, o.group, uint16_t(o.port), o.sock, o.pacing, &st)) return 1;
    total.datagrams += st.datagrams;
    total.bytes += st.bytes;
    total.seconds += st.seconds;
  }
  if (!o.quiet) {
    double secs = total.seconds > 0 ? total.seconds : 1e-9;
    std::fprintf(stderr,
                 "norrel-send: %llu datagrams, %llu bytes in %.3f s (%.0f datagrams/s, %.1f "
                 "Mbit/s), %llu dropped on purpose\n",
                 static_cast<unsigned long long>(total.datagrams),
                 static_cast<unsigned long long>(total.bytes), total.seconds,
                 double(total.datagrams) / secs, double(total.bytes) * 8 / secs / 1e6,
                 static_cast<unsigned long long>(dropped));
  }
  return 0;
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  // The FEC encoder logs through the system's log; a sender keeps no log
  // files, so its lines go to standard error.
  log_to_stderr("norrel-send");
  uint8_t msg[kControlMessageMax];
  if (o.command == "start") return send_start(o) ? 0 : 1;
  if (o.command == "command") {
    if (o.args.empty()) fail("%s: no command given", "command");
    std::string arguments;
    for (size_t i = 1; i < o.args.size(); ++i) {
      if (i > 1) arguments += ' ';
      arguments += o.args[i];
    }
    size_t n = write_command_message(msg, o.uid, o.args[0], arguments);
    return send_control(o, msg, n) ? 0 : 1;
  }
  if (o.command == "info") {
    std::string text;
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (i) text += ' ';
      text += o.args[i];
    }
    size_t n = write_online_info(msg, o.uid, text);
    return send_control(o, msg, n) ? 0 : 1;
  }
  return send_files(o);
}

}  // namespace
}  // namespace norrel::send

int main(int argc, char** argv) { return norrel::send::run(argc, argv); }
