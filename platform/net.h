// Multicast UDP sockets, the one place where they are set up: the receivers
// of the data channels, the control channel and the reference sender.
//
// On Linux a socket that wants a group's datagrams is bound to the group
// address (a socket bound to a unicast address gets none), takes only the
// groups it joined (IP_MULTICAST_ALL 0), joins on the interface itself (by
// index: a second address or an alias names its interface as well as the
// first, and no multicast route is needed), and
// learns each datagram's arrival interface (IP_PKTINFO) so that, when the
// listen address is not 0.0.0.0, datagrams from other interfaces can be
// dropped. The steps are separate because the control channel writes its
// settings between them.
//
// Addresses are IPv4 in network byte order, ports in host order.
// Failure: each step returns a Status naming the call and its errno; a step
// that fails leaves the descriptor open (the caller closes it).
// Thread contract: implementations are safe from any thread; one descriptor
// is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/status.h"

namespace norrel {

class Net {
 public:
  virtual ~Net() = default;

  // A UDP socket, close-on-exec.
  virtual Status open_udp(int* fd) = 0;
  virtual void close(int fd) = 0;
  // SO_REUSEADDR to value; the result is not looked at (the callers never report it).
  virtual void set_reuse(int fd, int value) = 0;
  // SO_RCVBUFFORCE (which needs CAP_NET_ADMIN), else SO_RCVBUF capped by
  // net.core.rmem_max. Returns what the kernel reports (SO_RCVBUF), which is
  // twice what it granted.
  virtual int set_receive_buffer(int fd, int want) = 0;
  // IP_MULTICAST_ALL 0 and IP_PKTINFO, then bind to group:port. *pktinfo
  // tells whether arrival interfaces are reported; with pktinfo null they are
  // not asked for (a socket that takes every interface need not pay for them).
  virtual Status bind_group(int fd, uint32_t group, uint16_t port, bool* pktinfo) = 0;
  // Joins group on the interface with index ifindex (IP_ADD_MEMBERSHIP with
  // ip_mreqn); 0 leaves the interface to the routing table (ListenIP
  // 0.0.0.0), which fails with ENODEV where no route leads to the group.
  virtual Status join_group(int fd, uint32_t group, unsigned ifindex) = 0;
  virtual void leave_group(int fd, uint32_t group, unsigned ifindex) = 0;
  // Source-specific membership (MCAST_JOIN_SOURCE_GROUP, IGMPv3): only
  // source's datagrams to group reach the socket; the kernel drops the others.
  // interface_index names the interface (0: the kernel picks it by route).
  virtual Status join_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) = 0;
  virtual void leave_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) = 0;
  // UDP_GRO: the kernel may hand over trains of datagrams as one message.
  virtual Status enable_gro(int fd) = 0;
  // SO_RXQ_OVFL: each message carries the count of datagrams the kernel
  // dropped on this socket so far.
  virtual Status enable_drop_counter(int fd) = 0;
  // Index of the interface that holds addr, or 0 when none does (an
  // "eth0:1" alias counts as eth0).
  virtual unsigned interface_index_of(uint32_t addr) = 0;

  // A sending socket: buffer, multicast TTL and loop, and, for an interface
  // address other than 0.0.0.0, IP_MULTICAST_IF and a bind to it (the source
  // address is what receivers trust).
  virtual Status open_sender(uint32_t interface_addr, int ttl, bool loop, int send_buffer,
                             int* fd) = 0;
};

// The system's sockets; never destroyed.
Net& system_net();

}  // namespace norrel
