// The in-process MIB-II agent that the interface list walks: it answers
// get-next over the eight objects of the interface list (ifNumber; ifIndex,
// ifDescr, ifType, ifPhysAddress; ipAdEntAddr, ipAdEntIfIndex,
// ipAdEntNetMask), like an SNMP extension agent loaded into the process. No
// SNMP packet goes over the network.
//
// Memory: object identifiers and byte-string values live in malloc'ed
// storage. The caller allocates the names it hands in (oid_copy); the agent
// frees a name it replaces and allocates the new one; the caller frees what
// it gets back with varbind_free.
//
// Thread contract: an agent is used by one thread at a time (the dialog's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norrel {

struct Oid {
  uint32_t* ids = nullptr;  // malloc'ed; nullptr when count is 0
  uint32_t count = 0;
};

// ASN.1/SMI tags of the values an agent returns.
enum class MibType : uint8_t {
  kNull = 0x05,
  kInteger = 0x02,
  kOctets = 0x04,
  kOid = 0x06,
  kSequence = 0x30,
  kIpAddress = 0x40,
  kCounter = 0x41,
  kGauge = 0x42,
  kTimeTicks = 0x43,
  kOpaque = 0x44,
  kEndOfMibView = 0x82,  // get-next ran past the last object of the view
};

struct MibBytes {
  uint8_t* data = nullptr;  // malloc'ed when dynamic
  uint32_t length = 0;
  bool dynamic = false;
};

struct MibValue {
  MibType type = MibType::kNull;
  int64_t integer = 0;  // kInteger, kCounter, kGauge, kTimeTicks
  MibBytes bytes;       // kOctets, kIpAddress, kOpaque, kSequence
  Oid oid;              // kOid
};

struct VarBind {
  Oid name;
  MibValue value;
};

// Object identifiers of the interface list, as sub-identifier lists.
inline constexpr uint32_t kOidIfNumber[] = {1, 3, 6, 1, 2, 1, 2, 1};
inline constexpr uint32_t kOidIfIndex[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1};
inline constexpr uint32_t kOidIfDescr[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
inline constexpr uint32_t kOidIfType[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 3};
inline constexpr uint32_t kOidIfPhysAddress[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 6};
inline constexpr uint32_t kOidIpAdEntAddr[] = {1, 3, 6, 1, 2, 1, 4, 20, 1, 1};
inline constexpr uint32_t kOidIpAdEntIfIndex[] = {1, 3, 6, 1, 2, 1, 4, 20, 1, 2};
inline constexpr uint32_t kOidIpAdEntNetMask[] = {1, 3, 6, 1, 2, 1, 4, 20, 1, 3};
inline constexpr uint32_t kColumnOidLength = 10;

// Allocates zero-filled room for src's sub-identifiers and copies them.
// 0 on success, -1 when the room cannot be allocated (dst is then empty).
int oid_copy(Oid* dst, const uint32_t* ids, uint32_t count);
int oid_copy(Oid* dst, const Oid& src);
// Frees the sub-identifiers; count becomes 0.
void oid_free(Oid* oid);
// Compares the first n sub-identifiers (n also limited by both lengths):
// 0 when all are equal, else the difference of the first unequal pair.
int oid_ncompare(const Oid& a, const Oid& b, uint32_t n);
int oid_ncompare(const Oid& a, const uint32_t* ids, uint32_t count, uint32_t n);
// Frees the name and any value storage, and marks the value null.
void varbind_free(VarBind* vb);

inline constexpr uint8_t kSnmpGetNext = 0xA1;
inline constexpr int kSnmpNoError = 0, kSnmpNoSuchName = 2, kSnmpGenErr = 5;

// What an agent reports, one row per interface and per IPv4 address.
struct MibInterfaceRow {
  uint32_t index = 0;         // ifIndex
  uint32_t type = 1;          // ifType (1 other, 6 ethernetCsmacd, 24 softwareLoopback)
  std::vector<uint8_t> phys;  // ifPhysAddress (may be empty)
  std::string descr;          // ifDescr
};
struct MibAddressRow {
  uint8_t addr[4] = {};   // ipAdEntAddr, first byte most significant
  uint8_t mask[4] = {};   // ipAdEntNetMask
  uint32_t if_index = 0;  // ipAdEntIfIndex
};
struct MibTables {
  std::vector<MibInterfaceRow> interfaces;
  std::vector<MibAddressRow> addresses;
};

// An extension agent: the two entry points of the loaded agent.
class MibExtension {
 public:
  virtual ~MibExtension() = default;
  // SnmpExtensionInit: true on success.
  virtual bool init(uint32_t uptime_ms) = 0;
  // SnmpExtensionQuery: for each binding, replaces the name by the next
  // object of the view and sets its value. A binding past the last object
  // gets a name outside every column and the value kEndOfMibView. False
  // (with *error_status, *error_index) when the request cannot be answered.
  virtual bool query(uint8_t request, VarBind* list, size_t count, int* error_status,
                     int* error_index) = 0;
};

// Serves get-next over a fixed snapshot of tables (interfaces in index order,
// addresses in address order, as MIB-II orders them).
class TableMibExtension : public MibExtension {
 public:
  explicit TableMibExtension(MibTables tables);
  bool init(uint32_t uptime_ms) override;
  bool query(uint8_t request, VarBind* list, size_t count, int* error_status,
             int* error_index) override;
  const MibTables& tables() const { return tables_; }

 private:
  MibTables tables_;
};

// The host's tables from getifaddrs(): AF_PACKET gives index, hardware type
// (mapped to ifType) and MAC, AF_INET gives address and mask, the name gives
// ifDescr. Loopback reports no physical address. False when getifaddrs fails.
bool mib_tables_from_system(MibTables* out);

// Stands in for loading the agent library: a fresh agent, or nullptr when it
// cannot be loaded (the agent is "missing"). mib_extension_load is the
// host's own, over its tables.
using MibExtensionLoader = std::function<std::unique_ptr<MibExtension>()>;
std::unique_ptr<MibExtension> mib_extension_load();

}  // namespace norrel
