// Facts about this machine's network interfaces.
//
// Thread contract: no state; any thread. Each call reads the system's
// interface table afresh (getifaddrs).
#pragma once

#include <cstdint>

namespace norrel {

// Index of the interface that holds the IPv4 address addr_net (network byte
// order), or 0 when no interface holds it (or the table cannot be read). An
// address on an alias ("eth0:1") belongs to its interface ("eth0").
unsigned interface_index_of(uint32_t addr_net);

}  // namespace norrel
