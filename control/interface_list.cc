#include "control/interface_list.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/service.h"
#include "core/text.h"
#include "reception/rx_block.h"

namespace norrel {

// ---- combo list -------------------------------------------------------------

namespace {
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }
}  // namespace

bool combo_text_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

size_t combo_insert_position(const std::vector<std::string>& sorted, std::string_view text) {
  auto it = std::upper_bound(
      sorted.begin(), sorted.end(), text,
      [](std::string_view t, const std::string& e) { return combo_text_less(t, e); });
  return static_cast<size_t>(it - sorted.begin());
}

int combo_find_prefix(const std::vector<std::string>& entries, std::string_view prefix) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), e.begin(),
                   [](char x, char y) { return lower(x) == lower(y); }))
      return static_cast<int>(i);
  }
  return -1;
}

void SortedComboList::clear() {
  entries_.clear();
  selected_ = -1;
}

int SortedComboList::add(std::string_view text) {
  size_t pos = combo_insert_position(entries_, text);
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), std::string(text));
  if (selected_ >= static_cast<int>(pos)) ++selected_;
  return static_cast<int>(pos);
}

int SortedComboList::select_prefix(std::string_view prefix) {
  selected_ = combo_find_prefix(entries_, prefix);
  return selected_;
}

// ---- the agent ----------------------------------------------------------------

namespace {

// A broken agent must not make us allocate without bound.
constexpr uint32_t kMaxInterfaces = 4096;

bool in_column(const VarBind& vb, const uint32_t (&col)[kColumnOidLength]) {
  return vb.name.count > kColumnOidLength &&
         oid_ncompare(vb.name, col, kColumnOidLength, kColumnOidLength) == 0;
}

bool is_bytes(const MibValue& v) {
  return v.type == MibType::kOctets || v.type == MibType::kIpAddress || v.type == MibType::kOpaque;
}

void copy_addr(const VarBind& vb, uint8_t out[4]) {
  if (is_bytes(vb.value) && vb.value.bytes.data && vb.value.bytes.length >= 4)
    std::memcpy(out, vb.value.bytes.data, 4);
}

}  // namespace

void mib_agent_open(MibAgent* agent, const MibExtensionLoader& load) {
  agent->library = load ? load() : nullptr;
  agent->net_start_result = network_start();
}

bool mib_agent_init(MibAgent* agent, uint32_t uptime_ms) {
  if (!agent->library || agent->net_start_result != 0) return false;
  agent->inited = agent->library->init(uptime_ms);
  return agent->inited;
}

void mib_agent_close(MibAgent* agent) {
  agent->rows.clear();
  agent->addr_if_index.clear();
  agent->if_index.clear();
  agent->if_number = 0;
  if (agent->net_start_result == 0) network_release();
  agent->net_start_result = -1;
  agent->library.reset();
  agent->inited = false;
}

bool phys_address_usable(const uint8_t* phys, uint8_t length, bool keep_dest, bool keep_no_phys) {
  if (length == 0) return keep_no_phys;
  uint8_t b[6] = {};
  std::memcpy(b, phys, std::min<size_t>(length, sizeof b));
  if (std::memcmp(b, "DEST", 4) == 0) return keep_dest;
  return std::any_of(b, b + 6, [](uint8_t x) { return x != 0; });
}

uint32_t mib_walk_interfaces(MibAgent* agent) {
  agent->rows.clear();
  agent->addr_if_index.clear();
  agent->if_index.clear();
  agent->if_number = 0;
  MibExtension* lib = agent->library.get();
  if (!lib) return 0;

  int status = 0, index = 0;
  VarBind number{};
  if (oid_copy(&number.name, kOidIfNumber, 8) != 0) return 0;
  bool ok = lib->query(kSnmpGetNext, &number, 1, &status, &index);
  int64_t n = ok && number.value.type == MibType::kInteger ? number.value.integer : 0;
  varbind_free(&number);
  if (n <= 0) return 0;
  agent->if_number = static_cast<uint32_t>(std::min<int64_t>(n, kMaxInterfaces));

  enum { kType, kPhys, kAddr, kMask, kDescr, kAddrIfIndex, kIfIndex, kBindings };
  const uint32_t* columns[kBindings] = {kOidIfType,         kOidIfPhysAddress, kOidIpAdEntAddr,
                                        kOidIpAdEntNetMask, kOidIfDescr,       kOidIpAdEntIfIndex,
                                        kOidIfIndex};
  VarBind list[kBindings] = {};
  bool built = true;
  for (int i = 0; i < kBindings; ++i)
    built = built && oid_copy(&list[i].name, columns[i], kColumnOidLength) == 0;

  uint32_t usable = 0;
  for (uint32_t k = 0; built && k < agent->if_number; ++k) {
    if (!lib->query(kSnmpGetNext, list, kBindings, &status, &index)) break;
    if (!in_column(list[kType], kOidIfType) || !in_column(list[kPhys], kOidIfPhysAddress)) break;

    InterfaceEntry row;
    const MibValue& phys = list[kPhys].value;
    if (is_bytes(phys) && phys.bytes.data) {
      // The entry holds 14 bytes; a longer address is cut, and its length
      // with it, so nobody reads past the entry.
      size_t len = std::min<size_t>(phys.bytes.length & 0xFFu, kPhysAddressSize);
      row.phys_length = static_cast<uint8_t>(len);
      std::memcpy(row.phys, phys.bytes.data, std::min<size_t>(len, phys.bytes.length));
    }
    if (phys_address_usable(row.phys, row.phys_length, agent->keep_dest, agent->keep_no_phys))
      ++usable;

    row.type = static_cast<uint32_t>(list[kType].value.integer);
    if (in_column(list[kAddr], kOidIpAdEntAddr)) copy_addr(list[kAddr], row.addr);
    if (in_column(list[kMask], kOidIpAdEntNetMask)) copy_addr(list[kMask], row.mask);
    const MibValue& descr = list[kDescr].value;
    if (in_column(list[kDescr], kOidIfDescr) && is_bytes(descr) && descr.bytes.data) {
      copy_text(row.description, kDescriptionSize,
                std::string_view(
                    reinterpret_cast<const char*>(descr.bytes.data),
                    strnlen(reinterpret_cast<const char*>(descr.bytes.data), descr.bytes.length)));
    }
    agent->rows.push_back(row);
    agent->if_index.push_back(static_cast<uint32_t>(list[kIfIndex].value.integer));
    agent->addr_if_index.push_back(in_column(list[kAddrIfIndex], kOidIpAdEntIfIndex)
                                       ? int64_t(uint32_t(list[kAddrIfIndex].value.integer))
                                       : int64_t(-1));
  }
  for (VarBind& vb : list) varbind_free(&vb);
  return usable;
}

std::vector<InterfaceEntry> mib_join_addresses(const MibAgent& agent, uint32_t usable) {
  std::vector<InterfaceEntry> out;
  for (size_t k = 0; k < agent.rows.size() && out.size() < usable; ++k) {
    if (agent.addr_if_index[k] < 0) continue;
    auto j = std::find(agent.if_index.begin(), agent.if_index.end(),
                       static_cast<uint32_t>(agent.addr_if_index[k]));
    if (j == agent.if_index.end()) continue;
    const InterfaceEntry& iface = agent.rows[static_cast<size_t>(j - agent.if_index.begin())];
    InterfaceEntry e = iface;
    std::memcpy(e.addr, agent.rows[k].addr, 4);
    std::memcpy(e.mask, agent.rows[k].mask, 4);
    if (phys_address_usable(e.phys, e.phys_length, agent.keep_dest, agent.keep_no_phys))
      out.push_back(e);
  }
  return out;
}

// ---- the list -------------------------------------------------------------------

void interface_list_reset() {
  // Every fill builds and discards its own list, so nothing is left over.
}

void interface_list_fill(const MibSource& source, ComboList& list, const char* listen_ip,
                         uint8_t* phys_area) {
  MibAgent agent;
  mib_agent_open(&agent, source.load);
  std::vector<InterfaceEntry> entries;
  if (mib_agent_init(&agent, static_cast<uint32_t>(source.clock.monotonic_ms()))) {
    uint32_t usable = mib_walk_interfaces(&agent);
    if (usable > 0) entries = mib_join_addresses(agent, usable);
  }
  mib_agent_close(&agent);
  if (entries.empty()) return;

  list.clear();
  // Every entry's address text and physical address, also those not shown.
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const InterfaceEntry& e : entries) {
    char text[20];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
    texts.emplace_back(text);
    if (e.addr[0] | e.addr[1] | e.addr[2] | e.addr[3]) {
      list.add(text);
      std::memcpy(phys_area, e.phys, kPhysAddressSize);
    }
  }
  if (listen_ip) {
    list.select_prefix(listen_ip);
    for (size_t i = 0; i < entries.size(); ++i)
      if (texts[i] == listen_ip) std::memcpy(phys_area, entries[i].phys, kPhysAddressSize);
  }
}

int interface_list_selected(const ComboList& list, std::string* text) {
  text->clear();
  int index = list.selected();
  if (index < 0 || index >= list.size()) return -1;
  *text = list.text(index);
  return index;
}

int interface_list_selected(const ComboList& list, char* text, size_t area) {
  std::string s;
  int index = interface_list_selected(list, &s);
  copy_text(text, area, s);
  return index;
}

// ---- identity ----------------------------------------------------------------------

std::string interface_mac_text(const uint8_t* mac) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x : %02x : %02x : %02x : %02x : %02x", mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
  return text;
}

uint32_t interface_receiver_uid(const uint8_t* mac) {
  return uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | uint32_t(mac[5]);
}

}  // namespace norrel
