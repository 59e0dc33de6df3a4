// The sending engine of norrel-send: multicast sockets, a schedule of
// datagrams and a paced, batched send of that schedule.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "reception/wire.h"

namespace norrel::send {

struct SocketOptions {
  in_addr iface{};  // 0.0.0.0: the routing table's choice
  int ttl = 1;
  bool loop = true;
};

// A UDP socket that sends to group:port (host order) via options.iface,
// set up by net. Returns -1 and prints the reason when it cannot be set up,
// or when the destination is not a multicast group.
int open_multicast_socket(uint32_t group_host, uint16_t port, const SocketOptions& options,
                          sockaddr_in* destination, Net& net = system_net());

// A read-only view of a file, mapped whole.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool open(const std::string& path);
  ~MappedFile();
};

// One transmission of a pass: a file under an id with its header bytes.
struct Stream {
  const MappedFile* file = nullptr;
  uint32_t id = 0;
  uint32_t packet_size = 1400;
  std::vector<uint8_t> header;  // the whole header packet
  std::vector<bool> drop;       // per packet number: not sent
  uint32_t packets() const {
    return packet_size ? uint32_t((file->size + packet_size - 1) / packet_size) : 0;
  }
};

// One datagram of the schedule: a header packet or data packet `number`.
struct Item {
  uint32_t stream;
  uint32_t number;  // kHeaderItem for the header packet
};
inline constexpr uint32_t kHeaderItem = 0xFFFFFFFFu;

struct Pacing {
  double datagrams_per_second = 0;  // 0: as fast as the socket takes them
  double bits_per_second = 0;       // of UDP payload; used when datagrams_per_second is 0
  unsigned threads = 1;             // sockets, each sending every threads-th datagram
  unsigned batch = 0;               // datagrams per sendmmsg; 0: chosen by the rate
  bool gso = true;                  // UDP segmentation offload where the kernel has it
};

struct SendStats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

// Sends items (in order, each at its slot of the global schedule) from
// `threads` sockets made by open_multicast_socket. False on a send error.
bool send_schedule(const std::vector<Stream>& streams, const std::vector<Item>& items,
                   uint32_t group_host, uint16_t port, const SocketOptions& socket_options,
                   const Pacing& pacing, SendStats* stats);

// Parses "3,7,10-20,100-" (open end: to the last packet) into marks over
// count packets. False on a malformed list.
bool parse_drop_list(const std::string& text, uint32_t count, std::vector<bool>* marks);
// Marks about percent % of count packets, reproducibly for seed.
void mark_random_drops(double percent, uint64_t seed, uint32_t count, std::vector<bool>* marks);

// "00:0c:29:aa:bb:cc" (or with '-'): the last four bytes as a big-endian
// number, the receiver's identity.
bool uid_from_mac(const std::string& text, uint32_t* uid);

}  // namespace norrel::send
