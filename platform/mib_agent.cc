#include "platform/mib_agent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

namespace norrel {

int oid_copy(Oid* dst, const uint32_t* ids, uint32_t count) {
  dst->ids = nullptr;
  dst->count = 0;
  if (count == 0) return 0;
  auto* room = static_cast<uint32_t*>(std::calloc(count, sizeof(uint32_t)));
  if (!room) return -1;
  std::memcpy(room, ids, count * sizeof(uint32_t));
  dst->ids = room;
  dst->count = count;
  return 0;
}

int oid_copy(Oid* dst, const Oid& src) { return oid_copy(dst, src.ids, src.count); }

void oid_free(Oid* oid) {
  std::free(oid->ids);
  oid->ids = nullptr;
  oid->count = 0;
}

int oid_ncompare(const Oid& a, const uint32_t* ids, uint32_t count, uint32_t n) {
  n = std::min({n, a.count, count});
  for (uint32_t i = 0; i < n; ++i) {
    if (a.ids[i] != ids[i]) {
      // The difference of two sub-identifiers, clamped into an int's range.
      int64_t d = int64_t(a.ids[i]) - int64_t(ids[i]);
      return d < 0 ? (d < INT32_MIN ? INT32_MIN : int(d)) : (d > INT32_MAX ? INT32_MAX : int(d));
    }
  }
  return 0;
}

int oid_ncompare(const Oid& a, const Oid& b, uint32_t n) {
  return oid_ncompare(a, b.ids, b.count, n);
}

void varbind_free(VarBind* vb) {
  oid_free(&vb->name);
  MibValue& v = vb->value;
  switch (v.type) {
    case MibType::kOctets:
    case MibType::kSequence:
    case MibType::kIpAddress:
    case MibType::kOpaque:
      if (v.bytes.dynamic) std::free(v.bytes.data);
      break;
    case MibType::kOid:
      oid_free(&v.oid);
      break;
    default:
      break;
  }
  v = MibValue{};
}

namespace {

using OidVec = std::vector<uint32_t>;

// Lexicographic order of object identifiers; a proper prefix comes first.
bool oid_less(const uint32_t* a, uint32_t na, const OidVec& b) {
  return std::lexicographical_compare(a, a + na, b.begin(), b.end());
}

OidVec column(const uint32_t (&col)[kColumnOidLength]) {
  return OidVec(col, col + kColumnOidLength);
}

// The first name after every object of the view (ipRouteTable).
const OidVec kEndOfView = {1, 3, 6, 1, 2, 1, 4, 21};

bool set_bytes(MibValue* v, MibType type, const uint8_t* p, size_t n) {
  v->type = type;
  v->bytes.length = static_cast<uint32_t>(n);
  v->bytes.dynamic = true;
  v->bytes.data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!v->bytes.data) {
    *v = MibValue{};
    return false;
  }
  if (n) std::memcpy(v->bytes.data, p, n);
  return true;
}

}  // namespace

TableMibExtension::TableMibExtension(MibTables tables) : tables_(std::move(tables)) {
  std::stable_sort(
      tables_.interfaces.begin(), tables_.interfaces.end(),
      [](const MibInterfaceRow& a, const MibInterfaceRow& b) { return a.index < b.index; });
  std::stable_sort(tables_.addresses.begin(), tables_.addresses.end(),
                   [](const MibAddressRow& a, const MibAddressRow& b) {
                     return std::memcmp(a.addr, b.addr, 4) < 0;
                   });
}

bool TableMibExtension::init(uint32_t) { return true; }

bool TableMibExtension::query(uint8_t request, VarBind* list, size_t count, int* error_status,
                              int* error_index) {
  *error_status = kSnmpNoError;
  *error_index = 0;
  if (request != kSnmpGetNext) {
    *error_status = kSnmpGenErr;
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    VarBind& vb = list[i];
    // Walk the view in MIB order; the first instance after the name wins.
    // Tables are small (a handful of rows), so a scan is plenty.
    OidVec next;
    MibValue value;
    bool found = false;
    auto consider = [&](OidVec name, auto make) {
      if (found || !oid_less(vb.name.ids, vb.name.count, name)) return true;
      found = true;
      next = std::move(name);
      return make(&value);
    };
    bool ok = true;
    {
      OidVec n(std::begin(kOidIfNumber), std::end(kOidIfNumber));
      n.push_back(0);
      uint32_t number = static_cast<uint32_t>(tables_.interfaces.size());
      ok = consider(n, [&](MibValue* v) {
        v->type = MibType::kInteger;
        v->integer = number;
        return true;
      });
    }
    const uint32_t if_cols[] = {1, 2, 3, 6};
    for (uint32_t c : if_cols) {
      for (const MibInterfaceRow& r : tables_.interfaces) {
        if (found || !ok) break;
        OidVec n = column(kOidIfIndex);
        n[kColumnOidLength - 1] = c;
        n.push_back(r.index);
        ok = consider(n, [&](MibValue* v) {
          switch (c) {
            case 1:
              v->type = MibType::kInteger;
              v->integer = r.index;
              return true;
            case 3:
              v->type = MibType::kInteger;
              v->integer = r.type;
              return true;
            case 2:
              return set_bytes(v, MibType::kOctets,
                               reinterpret_cast<const uint8_t*>(r.descr.data()), r.descr.size());
            default:
              return set_bytes(v, MibType::kOctets, r.phys.data(), r.phys.size());
          }
        });
      }
    }
    const uint32_t ip_cols[] = {1, 2, 3};
    for (uint32_t c : ip_cols) {
      for (const MibAddressRow& r : tables_.addresses) {
        if (found || !ok) break;
        OidVec n = column(kOidIpAdEntAddr);
        n[kColumnOidLength - 1] = c;
        n.insert(n.end(), r.addr, r.addr + 4);
        ok = consider(n, [&](MibValue* v) {
          switch (c) {
            case 1:
              return set_bytes(v, MibType::kIpAddress, r.addr, 4);
            case 2:
              v->type = MibType::kInteger;
              v->integer = r.if_index;
              return true;
            default:
              return set_bytes(v, MibType::kIpAddress, r.mask, 4);
          }
        });
      }
    }
    if (ok && !found) {
      next = kEndOfView;
      value.type = MibType::kEndOfMibView;
    }
    Oid name;
    if (!ok || oid_copy(&name, next.data(), static_cast<uint32_t>(next.size())) != 0) {
      VarBind tmp{Oid{}, value};
      varbind_free(&tmp);
      *error_status = kSnmpGenErr;
      *error_index = static_cast<int>(i + 1);
      return false;
    }
    varbind_free(&vb);
    vb.name = name;
    vb.value = value;
  }
  return true;
}

namespace {

uint32_t if_type_of(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
      return 6;  // ethernetCsmacd
    case ARPHRD_LOOPBACK:
      return 24;  // softwareLoopback
    case ARPHRD_PPP:
      return 23;  // ppp
    case ARPHRD_IEEE80211:
      return 71;  // ieee80211
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
      return 131;  // tunnel
    default:
      return 1;  // other
  }
}

// An address label such as "eth0:1" belongs to interface "eth0".
std::string interface_of_label(const char* label) {
  std::string s(label ? label : "");
  size_t colon = s.find(':');
  if (colon != std::string::npos) s.resize(colon);
  return s;
}

}  // namespace

bool mib_tables_from_system(MibTables* out) {
  *out = MibTables{};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::map<uint32_t, MibInterfaceRow> by_index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    MibInterfaceRow row;
    row.index = static_cast<uint32_t>(ll->sll_ifindex);
    row.type = if_type_of(ll->sll_hatype);
    // MIB-II gives a loopback interface no physical address.
    if (ll->sll_hatype != ARPHRD_LOOPBACK) {
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      row.phys.assign(ll->sll_addr, ll->sll_addr + n);
    }
    row.descr = a->ifa_name ? a->ifa_name : "";
    by_index[row.index] = std::move(row);
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    std::string name = interface_of_label(a->ifa_name);
    uint32_t index = ::if_nametoindex(name.c_str());
    MibAddressRow row;
    std::memcpy(row.addr, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
      std::memcpy(row.mask, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    row.if_index = index;
    out->addresses.push_back(row);
    if (index != 0 && !by_index.count(index)) {
      MibInterfaceRow r;  // no link-layer entry: an interface without address
      r.index = index;
      r.descr = name;
      by_index[index] = std::move(r);
    }
  }
  ::freeifaddrs(list);
  for (auto& [index, row] : by_index) out->interfaces.push_back(std::move(row));
  return true;
}

std::unique_ptr<MibExtension> mib_extension_load() {
  MibTables tables;
  if (!mib_tables_from_system(&tables)) return nullptr;
  return std::make_unique<TableMibExtension>(std::move(tables));
}

}  // namespace norrel
