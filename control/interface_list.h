// The list of network interfaces with their IPv4 addresses, read from the
// in-process MIB-II agent, and the receiver's identity derived from the MAC
// address of the interface it listens on.
//
// Thread contract: everything here runs on the dialog's thread. The identity
// it yields is kept by the Station (core/station.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/mib_agent.h"

namespace norrel {

// The combo box the list fills. The dialog's own model implements it.
class ComboList {
 public:
  virtual ~ComboList() = default;
  virtual void clear() = 0;
  // Inserts keeping the entries sorted as text; returns the new index.
  virtual int add(std::string_view text) = 0;
  // Selects the first entry from the top whose text begins with prefix,
  // ignoring case; no match leaves nothing selected. Index or -1.
  virtual int select_prefix(std::string_view prefix) = 0;
  virtual int selected() const = 0;
  // Text of entry index (0 <= index < size()).
  virtual std::string text(int index) const = 0;
  virtual int size() const = 0;
};

// A plain ComboList (tests, and fronts that keep no model of their own).
class SortedComboList : public ComboList {
 public:
  void clear() override;
  int add(std::string_view text) override;
  int select_prefix(std::string_view prefix) override;
  int selected() const override { return selected_; }
  std::string text(int index) const override { return entries_.at(static_cast<size_t>(index)); }
  int size() const override { return static_cast<int>(entries_.size()); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  int selected_ = -1;
};

// Entries are ordered case-insensitively; equal texts keep insertion order.
bool combo_text_less(std::string_view a, std::string_view b);
// The first index at or after which text would be inserted.
size_t combo_insert_position(const std::vector<std::string>& sorted, std::string_view text);
// First index whose text begins with prefix, ignoring ASCII case, or -1.
int combo_find_prefix(const std::vector<std::string>& entries, std::string_view prefix);

inline constexpr size_t kPhysAddressSize = 14;  // the MAC area, too
inline constexpr size_t kDescriptionSize = 64;

struct InterfaceEntry {
  uint32_t type = 0;
  uint8_t phys_length = 0;
  uint8_t phys[kPhysAddressSize] = {};
  uint8_t addr[4] = {};  // network order, first byte most significant
  uint8_t mask[4] = {};
  char description[kDescriptionSize] = {};
};

// The loaded agent for one fill, and the tables of one walk.
struct MibAgent {
  std::unique_ptr<MibExtension> library;  // nullptr: could not be loaded
  bool inited = false;
  int net_start_result = -1;           // network_start(); released at close
  uint32_t if_number = 0;              // N, as the agent reports it
  std::vector<InterfaceEntry> rows;    // raw rows read by the walk
  std::vector<int64_t> addr_if_index;  // per row; -1: the row has no address row
  std::vector<uint32_t> if_index;      // per row
  bool keep_dest = true;               // keep "DEST" physical addresses
  bool keep_no_phys = false;           // keep interfaces without physical address
};

// Where a fill reads the interfaces: a fresh agent from `load` each time
// (mib_extension_load for the host's own), told its uptime from `clock`.
struct MibSource {
  Clock& clock;
  MibExtensionLoader load;
};

// Loads the agent and starts the network layer.
void mib_agent_open(MibAgent* agent, const MibExtensionLoader& load);
// True when the agent can be walked; uptime_ms is what its init is told.
bool mib_agent_init(MibAgent* agent, uint32_t uptime_ms);
// Frees the tables, releases the network layer, unloads the agent.
void mib_agent_close(MibAgent* agent);

// The usability test of a physical address.
bool phys_address_usable(const uint8_t* phys, uint8_t length, bool keep_dest, bool keep_no_phys);
// First pass: reads the rows; returns the count of usable interface rows.
uint32_t mib_walk_interfaces(MibAgent* agent);
// Second pass: one entry per address row whose interface is usable, in the
// agent's address order, at most `usable` entries.
std::vector<InterfaceEntry> mib_join_addresses(const MibAgent& agent, uint32_t usable);

// Discards a list left from an earlier fill (safeguard; the fill keeps none).
void interface_list_reset();
// Refills the list with the usable interfaces' addresses, selects the entry
// of listen_ip (prefix, ignoring case) and writes the matching physical
// address (14 bytes) into phys_area. When the agent is missing or nothing is
// usable, neither the list nor phys_area is touched.
void interface_list_fill(const MibSource& source, ComboList& list, const char* listen_ip,
                         uint8_t* phys_area);
// Selected index with its text in *text, or -1 and an empty text.
int interface_list_selected(const ComboList& list, std::string* text);
// The same into a fixed area of `area` bytes (cut to fit, terminated).
int interface_list_selected(const ComboList& list, char* text, size_t area);

// "%02x : %02x : %02x : %02x : %02x : %02x" of the first six bytes.
std::string interface_mac_text(const uint8_t* mac);
// The last four bytes of the MAC address read as a big-endian number.
uint32_t interface_receiver_uid(const uint8_t* mac);

}  // namespace norrel
