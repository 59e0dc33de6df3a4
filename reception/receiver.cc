#include "reception/receiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/trust.h"
#include "reception/block.h"
#include "reception/file_names.h"

namespace norrel {

Receiver::Receiver() : table_(new RxBlock[kBlockTableSize]) {}

Receiver::~Receiver() {
  keep_open_records("receiver ended");
  delete[] table_;
}

size_t Receiver::in_use() const {
  size_t n = 0;
  for (int i = 0; i < kBlockTableSize; ++i) n += table_[i].in_use == 1;
  return n;
}

void Receiver::handle_datagram(const uint8_t* data, size_t size, uint32_t sender_addr_net) {
  ChannelPacket pkt;
  if (parse_channel_packet(std::span<const uint8_t>(data, size), &pkt)) {
    if (pkt.type == kPacketData) {
      RxBlock* b = find_block(table_, pkt.id);
      // Only bytes inside the announced file are taken; anything else would
      // grow the file past fsize or count bytes that were never written.
      if (b && b->started == 1 && pkt.offset < 0x80000000u &&
          uint64_t(pkt.offset) + pkt.length <= b->fsize) {
        b->datagram = data;
        b->payload = data + kPacketHeaderSize;
        b->packet_number = pkt.number;
        b->packet_offset = pkt.offset;
        b->packet_length = pkt.length;
        if (block_write_packet(b) == 1) {
          if (b->in_use == 1) b->last_packet_time = reception_monotonic_now();
        } else {
          log_write(kLogErr, "file %s: write failed %m, pass discarded (block_write_packet)",
                    base_name(b->temp_path).c_str());
          block_release(b);
        }
      }
    } else if (pkt.type == kPacketHeader) {
      if (!find_block(table_, pkt.id)) {
        RxBlock* b = create_block(data, pkt.header, table_, sender_addr_net);
        if (b) {
          if (start_block(b) == 1)
            b->last_packet_time = reception_monotonic_now();
          else
            block_release(b);
        }
      }
    }
  }
  sweep(false);
}

void Receiver::sweep(bool force) {
  int64_t now = reception_monotonic_now();
  for (int i = 0; i < kBlockTableSize; ++i) {
    RxBlock* b = &table_[i];
    if (b->in_use != 1) continue;
    if (force || now - b->last_packet_time > int64_t(g_config.MCLeaveTimeout)) block_clear_file(b);
  }
}

void Receiver::keep_open_records(const char* reason) {
  for (int i = 0; i < kBlockTableSize; ++i) {
    RxBlock* b = &table_[i];
    if (b->in_use != 1) continue;
    if (b->started == 1 && b->temp_file >= 0) {
      fdatasync(b->temp_file);
      close(b->temp_file);
    }
    if (b->seq_file) fclose(b->seq_file);
    b->temp_file = -1;
    b->seq_file = nullptr;
    b->started = 0;
    log_write(kLogInfo, "file %s kept for a later pass (%s): %s%s, %u of %u KB (receiver_thread)",
              base_name(b->temp_path).c_str(), reason, b->fdir, b->fname,
              b->bytes_received / 1024, b->fsize / 1024);
    block_release(b);  // files closed: only frees the slot and the claim
  }
}

namespace {

constexpr int kBatch = 16;

struct ReceiveArea {
  uint8_t data[kBatch][kReceiveBufferSize];
  sockaddr_in from[kBatch];
  alignas(cmsghdr) uint8_t control[kBatch][64];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
};

int interface_index_of(in_addr_t addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr) {
      index = int(if_nametoindex(i->ifa_name));
      break;
    }
  }
  freeifaddrs(list);
  return index;
}

int arrival_interface(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      return reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
  return -1;
}

}  // namespace

void receiver_thread(std::stop_token stop, ControlMessage start, uint32_t sender_addr_net) {
  const uint32_t group_host = start.group;
  const uint16_t port = static_cast<uint16_t>(start.port & 0xFFFF);
  std::unique_ptr<Receiver> rx(new (std::nothrow) Receiver);
  std::unique_ptr<ReceiveArea> area(new (std::nothrow) ReceiveArea);
  if (!rx || !area) return;
  memset(area.get(), 0, sizeof(ReceiveArea));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int reuse = g_config.SetMCReuse;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  int want = g_config.RcvBufSize > 0 ? g_config.RcvBufSize : 128000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int granted = 0;
  socklen_t glen = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen);

  std::string listen = listen_ip();
  in_addr iface{};
  if (inet_pton(AF_INET, listen.c_str(), &iface) != 1) iface.s_addr = htonl(INADDR_ANY);
  char group_text[INET_ADDRSTRLEN] = {};
  in_addr group{htonl(group_host)};
  inet_ntop(AF_INET, &group, group_text, sizeof group_text);

  // Linux delivers group datagrams only to sockets bound to the group (or to
  // the wildcard); the interface is chosen by the join and checked per packet.
  int all = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
  int want_index = 0;
  if (iface.s_addr != htonl(INADDR_ANY)) {
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    want_index = interface_index_of(iface.s_addr);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr = group;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    if (err == EADDRINUSE)
      log_write(kLogDebug, "bind: address already in use (request handled by another thread)");
    else
      log_write(kLogDebug, "bind: errno=%i", err);
    close(fd);
    return;
  }
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface = iface;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    close(fd);
    return;
  }
  log_write(kLogDebug, "receiver %s:%u on %s for %s: SO_RCVBUF %d bytes granted (receiver_thread)",
            group_text, unsigned(port), listen.c_str(), ipv4_text(sender_addr_net).c_str(), granted);

  ReceiveArea& a = *area;
  for (int i = 0; i < kBatch; ++i) {
    a.iov[i] = {a.data[i], kReceiveBufferSize};
    msghdr& m = a.msgs[i].msg_hdr;
    m.msg_name = &a.from[i];
    m.msg_iov = &a.iov[i];
    m.msg_iovlen = 1;
  }

  using Clock = std::chrono::steady_clock;
  const char* kept_reason = nullptr;
  Clock::time_point wait_start = Clock::now();
  for (;;) {
    if (stop.stop_requested()) {
      kept_reason = "stop";
      break;
    }
    auto limit = std::chrono::seconds(g_config.MCLeaveTimeout);
    auto waited = Clock::now() - wait_start;
    if (waited >= limit) {
      rx->sweep(true);  // the channel fell silent
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited).count();
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(left < 200 ? left + 1 : 200));
    if (r < 0) {
      if (errno == EINTR) continue;
      kept_reason = "wait failed";
      break;
    }
    if (r == 0) continue;
    for (int i = 0; i < kBatch; ++i) {
      a.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      a.msgs[i].msg_hdr.msg_control = want_index ? a.control[i] : nullptr;
      a.msgs[i].msg_hdr.msg_controllen = want_index ? sizeof a.control[i] : 0;
      a.msgs[i].msg_hdr.msg_flags = 0;
    }
    int got = recvmmsg(fd, a.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      kept_reason = "receive failed";
      break;
    }
    wait_start = Clock::now();
    for (int i = 0; i < got; ++i) {
      const msghdr& m = a.msgs[i].msg_hdr;
      // Oversized datagrams are cut by the kernel: never take a cut one.
      bool take = !(m.msg_flags & MSG_TRUNC);
      if (take && want_index && arrival_interface(m) != want_index) take = false;
      if (take)
        rx->handle_datagram(a.data[i], a.msgs[i].msg_len, a.from[i].sin_addr.s_addr);
      else
        rx->sweep(false);
    }
  }
  if (kept_reason) rx->keep_open_records(kept_reason);
  setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
  rx.reset();
  area.reset();
  close(fd);
}

}  // namespace norrel
