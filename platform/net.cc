#include "platform/net.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interfaces.h"

namespace norrel {
namespace {

ip_mreqn membership(uint32_t group, unsigned ifindex) {
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = group;
  req.imr_ifindex = static_cast<int>(ifindex);
  return req;
}

group_source_req source_membership(uint32_t group, uint32_t source, unsigned interface_index) {
  group_source_req req{};
  req.gsr_interface = interface_index;
  auto* g = reinterpret_cast<sockaddr_in*>(&req.gsr_group);
  g->sin_family = AF_INET;
  g->sin_addr.s_addr = group;
  auto* src = reinterpret_cast<sockaddr_in*>(&req.gsr_source);
  src->sin_family = AF_INET;
  src->sin_addr.s_addr = source;
  return req;
}

class PosixNet final : public Net {
 public:
  Status open_udp(int* fd) override {
    *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? Status::Error("socket", errno) : Status::Ok();
  }
  void close(int fd) override {
    if (fd >= 0) ::close(fd);
  }
  void set_reuse(int fd, int value) override {
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
  }
  int set_receive_buffer(int fd, int want) override {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int granted = 0;
    socklen_t len = sizeof granted;
    (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    return granted;
  }
  Status bind_group(int fd, uint32_t group, uint16_t port, bool* pktinfo) override {
    int zero = 0, one = 1;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    if (pktinfo) *pktinfo = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = group;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Status::Error("bind", errno);
    return Status::Ok();
  }
  Status join_group(int fd, uint32_t group, unsigned ifindex) override {
    const ip_mreqn req = membership(group, ifindex);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
      return Status::Error("IP_ADD_MEMBERSHIP", errno);
    return Status::Ok();
  }
  void leave_group(int fd, uint32_t group, unsigned ifindex) override {
    const ip_mreqn req = membership(group, ifindex);
    (void)setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);
  }
  Status join_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) override {
    const group_source_req req = source_membership(group, source, interface_index);
    if (setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req) != 0)
      return Status::Error("MCAST_JOIN_SOURCE_GROUP", errno);
    return Status::Ok();
  }
  void leave_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) override {
    const group_source_req req = source_membership(group, source, interface_index);
    (void)setsockopt(fd, IPPROTO_IP, MCAST_LEAVE_SOURCE_GROUP, &req, sizeof req);
  }
  Status enable_gro(int fd) override {
    int on = 1;
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0)
      return Status::Error("UDP_GRO", errno);
    return Status::Ok();
  }
  Status enable_drop_counter(int fd) override {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
      return Status::Error("SO_RXQ_OVFL", errno);
    return Status::Ok();
  }
  unsigned interface_index_of(uint32_t addr) override { return norrel::interface_index_of(addr); }

  Status open_sender(uint32_t interface_addr, int ttl, bool loop, int send_buffer,
                     int* fd) override {
    if (Status s = open_udp(fd); !s.ok()) return s;
    if (setsockopt(*fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0)
      (void)setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    unsigned char loop_byte = loop ? 1 : 0;
    if (setsockopt(*fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
      return Status::Error("IP_MULTICAST_TTL", errno);
    if (setsockopt(*fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop_byte, sizeof loop_byte) != 0)
      return Status::Error("IP_MULTICAST_LOOP", errno);
    if (interface_addr == htonl(INADDR_ANY)) return Status::Ok();
    in_addr iface{interface_addr};
    if (setsockopt(*fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
      return Status::Error("IP_MULTICAST_IF", errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = iface;
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Status::Error("bind", errno);
    return Status::Ok();
  }
};

}  // namespace

Net& system_net() {
  static auto* n = new PosixNet;
  return *n;
}

}  // namespace norrel
