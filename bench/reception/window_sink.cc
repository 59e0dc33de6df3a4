// The store-only receive loop of bench/receive/direct_sink.c built on the
// station's own classes: MappedWindow and WindowFiller keep the file ready
// ahead of the writes, plan_direct_slots and DirectBatch put each payload
// where its packet is expected, and strays are stored by memcpy into the
// window or by pwrite. What the receiver will do, without its bookkeeping.
//   window_sink GROUP PORT IFACE_ADDR MODE RCVBUF IDLE_MS OUT FSIZE PACKET [AHEAD_MB]
// MODE is ignored (the run script passes one). Prints "ready", then
// "datagrams bytes seconds granted setup_cpu_s fixups" once the group has been
// silent for IDLE_MS after the first datagram; setup_cpu_s is the filler
// thread's CPU time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/mapped_window.h"
#include "reception/direct_batch.h"
#include "reception/wire.h"

namespace {

using norrel::ChannelPacket;
using norrel::DirectBatch;
using norrel::DirectSlot;
using norrel::Landing;
using norrel::MappedWindow;
using norrel::WindowFiller;

constexpr size_t kBatch = 64;
constexpr size_t kBuffer = 20480;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr,
                 "usage: window_sink GROUP PORT IFACE_ADDR MODE RCVBUF IDLE_MS OUT FSIZE PACKET "
                 "[AHEAD_MB]\n");
    return 2;
  }
  const int rcvbuf = std::atoi(argv[5]), idle = std::atoi(argv[6]);
  const auto fsize = uint32_t(std::strtoul(argv[8], nullptr, 10));
  const auto psize = uint32_t(std::strtoul(argv[9], nullptr, 10));
  MappedWindow::Options o;
  if (argc > 10) o.ahead = uint64_t(std::atoi(argv[10])) << 20;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int granted = 0;
  socklen_t gl = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &gl);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  ip_mreq m{};
  inet_pton(AF_INET, argv[1], &m.imr_multiaddr);
  inet_pton(AF_INET, argv[3], &m.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    std::perror("join");
    return 1;
  }

  const int out = open(argv[7], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    std::perror(argv[7]);
    return 1;
  }
  WindowFiller filler;
  double filler_cpu = 0;
  std::jthread filler_thread([&](const std::stop_token& stop) {
    filler.run(stop);
    filler_cpu = thread_cpu_s();
  });
  std::shared_ptr<MappedWindow> w;
  if (norrel::Status s = MappedWindow::open(out, fsize, o, &filler, &w); !s.ok()) {
    std::fprintf(stderr, "window: %s\n", s.text().c_str());
    return 1;
  }
  filler.add(w);
  std::vector<uint8_t> counted(fsize / psize + 1);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint8_t> buffers(kBatch * kBuffer);
  mmsghdr msgs[kBatch] = {};
  DirectSlot slots[kBatch];
  DirectBatch batch;
  unsigned long long count = 0, bytes = 0, fixups = 0;
  double first = 0, last = 0;
  uint32_t next = 0;
  uint32_t id = 0;  // the transmission's, from its first data packet (no header is sent)
  bool have_id = false;
  auto store = [&](const uint8_t* d, size_t len) {
    ChannelPacket p;
    if (!norrel::parse_channel_packet(std::span<const uint8_t>(d, len), &p) ||
        p.type != norrel::kPacketData || uint64_t(p.offset) + p.length > fsize)
      return;
    if (counted[p.offset / psize]) return;
    if (uint8_t* at = w->writable(p.offset, p.length))
      std::memcpy(at, p.payload.data(), p.length);
    else if (pwrite(out, p.payload.data(), p.length, off_t(p.offset)) != ssize_t(p.length))
      std::perror("pwrite");
    counted[p.offset / psize] = 1;
  };
  pollfd pf{fd, POLLIN, 0};
  for (;;) {
    if (poll(&pf, 1, count ? idle : 120000) <= 0) break;
    for (;;) {
      const size_t planned = have_id ? norrel::plan_direct_slots(
                                           *w, id, psize, fsize, next, kBatch,
                                           [&](uint32_t k) { return counted[k] != 0; }, slots)
                                     : 0;
      batch.prepare(msgs, buffers.data(), kBuffer, kBuffer, slots, planned, kBatch);
      const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      fixups += batch.settle(msgs, size_t(n));
      for (int i = 0; i < n; ++i) {
        bytes += msgs[i].msg_len;
        if (batch.landing(size_t(i)) == Landing::kInPlace) {
          const ChannelPacket p = batch.in_place(size_t(i));
          counted[p.offset / psize] = 1;
          next = p.offset + p.length;
        } else {
          const uint8_t* d = buffers.data() + size_t(i) * kBuffer;
          store(d, msgs[i].msg_len);
          ChannelPacket p;
          if (norrel::parse_channel_packet(std::span<const uint8_t>(d, msgs[i].msg_len), &p) &&
              p.type == norrel::kPacketData) {
            next = p.offset + p.length;
            id = p.id;
            have_id = true;
          }
        }
      }
      count += unsigned(n);
      w->advance(next);
    }
    last = now_s();
    if (first == 0) first = last;
  }
  filler.remove(w.get());
  (void)w->close(fsize);
  filler_thread.request_stop();
  filler_thread.join();
  close(out);
  std::printf("%llu %llu %.6f %d %.4f %llu\n", count, bytes, last - first, granted, filler_cpu,
              fixups);
  return 0;
}
