#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace norrel {

unsigned interface_index_of(uint32_t addr_net) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* a = list; a && !index; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr != addr_net) continue;
    std::string name(a->ifa_name);
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    index = if_nametoindex(name.c_str());
  }
  freeifaddrs(list);
  return index;
}

}  // namespace norrel
