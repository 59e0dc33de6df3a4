#include "tools/norrel-send/sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/status.h"
#include "reception/wire.h"

namespace norrel::send {
namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps most of the way, then spins: the kernel's wake-up is too coarse
// for batches a few microseconds apart.
void wait_until(int64_t target) {
  int64_t left = target - now_ns();
  if (left > 300000) {
    int64_t wake = target - 150000;
    timespec ts{time_t(wake / 1000000000), long(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (now_ns() < target) {
  }
}

constexpr unsigned kMaxBatch = 64;

struct Lane {
  int fd = -1;
  sockaddr_in to{};
  uint64_t datagrams = 0, bytes = 0;
  bool failed = false;
  bool gso = true;
};

// UDP segmentation offload: a run of equal datagrams goes down the stack as
// one buffer and is cut into datagrams below it, which saves most of the
// per-datagram cost while keeping one socket (and so the order).
constexpr size_t kGsoMaxBytes = 65000;
constexpr unsigned kGsoMaxSegments = 64;

struct GsoControl {
  alignas(cmsghdr) uint8_t buf[CMSG_SPACE(sizeof(uint16_t))];
};

// Sends out[0..count) in order; false on a hard error. EIO/EINVAL on a
// segmented message turns segmentation off for the lane (the caller resends).
enum class SendResult { kOk, kFailed, kNoGso };
SendResult send_all(Lane* lane, mmsghdr* out, unsigned count) {
  unsigned done = 0;
  while (done < count) {
    int r = sendmmsg(lane->fd, out + done, count - done, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        std::this_thread::yield();
        continue;
      }
      if (lane->gso &&
          (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) &&
          done == 0) {
        lane->gso = false;
        return SendResult::kNoGso;
      }
      std::fprintf(stderr, "norrel-send: sendmmsg: %s\n", std::strerror(errno));
      return SendResult::kFailed;
    }
    done += unsigned(r);
  }
  return SendResult::kOk;
}

size_t item_size(const Stream& s, const Item& it) {
  if (it.number == kHeaderItem) return s.header.size();
  size_t off = size_t(it.number) * s.packet_size;
  return kPacketHeaderSize + std::min<size_t>(s.packet_size, s.file->size - off);
}

void run_lane(Lane* lane, unsigned index, unsigned lanes, const std::vector<Stream>& streams,
              const std::vector<Item>& items, int64_t start, double interval_ns, unsigned batch) {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch][2];
  uint8_t heads[kMaxBatch][kPacketHeaderSize];
  size_t sizes[kMaxBatch];
  mmsghdr out[kMaxBatch];
  GsoControl control[kMaxBatch];
  size_t g = index;
  while (g < items.size()) {
    if (interval_ns > 0) wait_until(start + int64_t(double(g) * interval_ns));
    unsigned n = 0;
    size_t first = g;
    bool data[kMaxBatch];
    for (; n < batch && g < items.size(); ++n, g += lanes) {
      const Item& it = items[g];
      const Stream& s = streams[it.stream];
      msghdr& h = msgs[n].msg_hdr;
      h = msghdr{};
      h.msg_name = &lane->to;
      h.msg_namelen = sizeof lane->to;
      h.msg_iov = iov[n];
      data[n] = it.number != kHeaderItem;
      if (it.number == kHeaderItem) {
        iov[n][0] = {const_cast<uint8_t*>(s.header.data()), s.header.size()};
        h.msg_iovlen = 1;
        sizes[n] = s.header.size();
      } else {
        size_t off = size_t(it.number) * s.packet_size;
        size_t len = std::min<size_t>(s.packet_size, s.file->size - off);
        write_data_packet_header(heads[n], s.id, it.number, uint32_t(off), uint32_t(len));
        iov[n][0] = {heads[n], kPacketHeaderSize};
        iov[n][1] = {const_cast<uint8_t*>(s.file->data + off), len};
        h.msg_iovlen = len ? 2 : 1;
        sizes[n] = kPacketHeaderSize + len;
        data[n] = len > 0;
      }
    }
    SendResult result = SendResult::kNoGso;
    if (lane->gso) {
      // Runs of data packets of one size (the last may be shorter) become
      // one segmented message each; the iovec pairs of a run are adjacent.
      unsigned m = 0;
      for (unsigned i = 0; i < n;) {
        unsigned j = i + 1;
        if (data[i]) {
          size_t total = sizes[i];
          while (j < n && data[j] && sizes[j] <= sizes[i] && j - i < kGsoMaxSegments &&
                 total + sizes[j] <= kGsoMaxBytes) {
            total += sizes[j];
            ++j;
            if (sizes[j - 1] < sizes[i]) break;  // a shorter one ends the run
          }
        }
        out[m] = msgs[i];
        if (j - i > 1) {
          msghdr& h = out[m].msg_hdr;
          h.msg_iovlen = 2 * (j - i);
          h.msg_control = control[m].buf;
          h.msg_controllen = sizeof control[m].buf;
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t seg = uint16_t(sizes[i]);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        ++m;
        i = j;
      }
      result = send_all(lane, out, m);
    }
    if (result == SendResult::kNoGso) result = send_all(lane, msgs, n);
    if (result == SendResult::kFailed) {
      lane->failed = true;
      return;
    }
    for (size_t k = first, c = 0; c < n; ++c, k += lanes) {
      lane->datagrams++;
      lane->bytes += item_size(streams[items[k].stream], items[k]);
    }
  }
}

}  // namespace

int open_multicast_socket(uint32_t group_host, uint16_t port, const SocketOptions& o,
                          sockaddr_in* to, Net& net) {
  if (!IN_MULTICAST(group_host)) {
    in_addr a{htonl(group_host)};
    std::fprintf(stderr, "norrel-send: %s is not a multicast group; refusing to send\n",
                 inet_ntoa(a));
    return -1;
  }
  int fd = -1;
  if (Status s = net.open_sender(o.iface.s_addr, o.ttl, o.loop, 4 << 20, &fd); !s.ok()) {
    const std::string step = s.step();
    const char* reason = std::strerror(s.error());
    if (step == "socket")
      std::fprintf(stderr, "norrel-send: socket: %s\n", reason);
    else if (step == "IP_MULTICAST_TTL" || step == "IP_MULTICAST_LOOP")
      std::fprintf(stderr, "norrel-send: multicast options: %s\n", reason);
    else if (step == "IP_MULTICAST_IF")
      std::fprintf(stderr, "norrel-send: IP_MULTICAST_IF %s: %s\n", inet_ntoa(o.iface), reason);
    else
      std::fprintf(stderr, "norrel-send: %s %s: %s\n", s.step(), inet_ntoa(o.iface), reason);
    net.close(fd);
    return -1;
  }
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(port);
  to->sin_addr.s_addr = htonl(group_host);
  return fd;
}

bool MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "norrel-send: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "norrel-send: %s: not a regular file\n", path.c_str());
    ::close(fd);
    return false;
  }
  if (uint64_t(st.st_size) > kMaxPacketOffset) {
    std::fprintf(stderr, "norrel-send: %s: larger than 2^31-1 bytes\n", path.c_str());
    ::close(fd);
    return false;
  }
  size = size_t(st.st_size);
  if (size > 0) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "norrel-send: mmap %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      return false;
    }
    data = static_cast<const uint8_t*>(p);
  }
  ::close(fd);
  return true;
}

MappedFile::~MappedFile() {
  if (data) munmap(const_cast<uint8_t*>(data), size);
}

bool send_schedule(const std::vector<Stream>& streams, const std::vector<Item>& items,
                   uint32_t group_host, uint16_t port, const SocketOptions& socket_options,
                   const Pacing& pacing, SendStats* stats) {
  *stats = SendStats{};
  if (items.empty()) return true;
  unsigned lanes = std::clamp(pacing.threads, 1u, 64u);
  std::vector<Lane> lane(lanes);
  for (Lane& l : lane) {
    l.gso = pacing.gso;
    l.fd = open_multicast_socket(group_host, port, socket_options, &l.to);
    if (l.fd < 0) {
      for (Lane& c : lane)
        if (c.fd >= 0) close(c.fd);
      return false;
    }
  }
  double pps = pacing.datagrams_per_second;
  if (pps <= 0 && pacing.bits_per_second > 0) {
    uint64_t total = 0;
    for (const Item& it : items) total += item_size(streams[it.stream], it);
    double mean_bits = double(total) * 8.0 / double(items.size());
    pps = pacing.bits_per_second / mean_bits;
  }
  double interval_ns = pps > 0 ? 1e9 / pps : 0;
  // A batch spans at most about 100 us of the schedule per socket, so that
  // the receiver sees an even stream rather than bursts.
  unsigned batch = pacing.batch;
  if (batch == 0)
    batch =
        pps > 0 ? unsigned(std::clamp(pps / lanes * 100e-6, 1.0, double(kMaxBatch))) : kMaxBatch;
  batch = std::clamp(batch, 1u, kMaxBatch);

  int64_t start = now_ns() + 1000000;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < lanes; ++i)
    threads.emplace_back(run_lane, &lane[i], i, lanes, std::cref(streams), std::cref(items), start,
                         interval_ns, batch);
  run_lane(&lane[0], 0, lanes, streams, items, start, interval_ns, batch);
  for (std::thread& t : threads) t.join();
  stats->seconds = double(now_ns() - start) / 1e9;
  bool ok = true;
  for (Lane& l : lane) {
    stats->datagrams += l.datagrams;
    stats->bytes += l.bytes;
    ok = ok && !l.failed;
    close(l.fd);
  }
  return ok;
}

bool parse_drop_list(const std::string& text, uint32_t count, std::vector<bool>* marks) {
  marks->assign(count, false);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string part =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() : comma + 1;
    if (part.empty()) continue;
    char* end = nullptr;
    unsigned long a = std::strtoul(part.c_str(), &end, 10);
    if (end == part.c_str()) return false;
    unsigned long b = a;
    if (*end == '-') {
      const char* rest = end + 1;
      if (*rest == '\0') {
        b = count ? count - 1 : 0;
        end = const_cast<char*>(rest);
      } else {
        b = std::strtoul(rest, &end, 10);
        if (end == rest) return false;
      }
    }
    if (*end != '\0' || b < a) return false;
    for (unsigned long i = a; i <= b && i < count; ++i) (*marks)[i] = true;
  }
  return true;
}

void mark_random_drops(double percent, uint64_t seed, uint32_t count, std::vector<bool>* marks) {
  if (marks->size() < count) marks->resize(count, false);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  for (uint32_t i = 0; i < count; ++i)
    if (u(rng) < percent) (*marks)[i] = true;
}

bool uid_from_mac(const std::string& text, uint32_t* uid) {
  unsigned b[6];
  char s1, s2, s3, s4, s5;
  int used = 0;
  if (std::sscanf(text.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x%n", &b[0], &s1, &b[1], &s2, &b[2],
                  &s3, &b[3], &s4, &b[4], &s5, &b[5], &used) != 11 ||
      size_t(used) != text.size())
    return false;
  for (char c : {s1, s2, s3, s4, s5})
    if (c != ':' && c != '-') return false;
  *uid = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | uint32_t(b[5]);
  return true;
}

}  // namespace norrel::send
