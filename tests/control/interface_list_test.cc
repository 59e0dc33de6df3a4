#include "control/interface_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_mib_agent.h"
#include "platform/fake/fake_services.h"
#include "reception/rx_block.h"

namespace norrel {
namespace {

using Mac = std::vector<uint8_t>;

const Mac kVmware = {0x00, 0x0c, 0x29, 0xaa, 0xbb, 0xcc};
const Mac kMacA = {0x02, 0, 0, 0, 0, 0xa1};
const Mac kMacB = {0x02, 0, 0, 0, 0, 0xb2};
const Mac kMacC = {0x02, 0, 0, 0, 0, 0xc3};
const Mac kDest = {'D', 'E', 'S', 'T', 0, 1};
const Mac kZero = {0, 0, 0, 0, 0, 0};
const Mac kKept = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};  // buffer before the fill

MibTables loopback_plus(std::vector<std::pair<MibAddressRow, Mac>> adapters) {
  MibTables t;
  t.interfaces.push_back(fake_interface(1, 24, {}, "lo"));
  t.addresses.push_back(fake_address(127, 0, 0, 1, 1, 8));
  uint32_t index = 2;
  for (auto& [addr, mac] : adapters) {
    t.interfaces.push_back(fake_interface(index, 6, mac, "eth" + std::to_string(index)));
    addr.if_index = index++;
    t.addresses.push_back(addr);
  }
  return t;
}

struct FillCase {
  const char* name;
  MibTables tables;
  FakeMibOptions options;
  const char* listen;
  std::vector<std::string> entries;  // combo box after the fill, in order
  std::string selected;              // "" = none
  Mac buffer;                        // first six bytes after the fill
};

std::vector<FillCase> fill_cases() {
  std::vector<FillCase> c;
  c.push_back({"LoopbackAndOneEthernet",
               loopback_plus({{fake_address(192, 168, 1, 5, 0), kVmware}}),
               {},
               "192.168.1.5",
               {"192.168.1.5"},
               "192.168.1.5",
               kVmware});
  c.push_back({"NoMatchTakesLastListed",
               loopback_plus({{fake_address(10, 0, 0, 2, 0), kMacA},
                              {fake_address(192, 168, 7, 1, 0), kMacB}}),
               {},
               "172.16.0.1",
               {"10.0.0.2", "192.168.7.1"},
               "",
               kMacB});
  c.push_back({"PrefixSelectsButMacIsLastListed",
               loopback_plus({{fake_address(10, 0, 0, 12, 0), kMacA},
                              {fake_address(192, 168, 7, 1, 0), kMacB}}),
               {},
               "10.0.0.1",
               {"10.0.0.12", "192.168.7.1"},
               "10.0.0.12",
               kMacB});
  c.push_back(
      {"ZeroAddressHiddenButMatchedExactly",
       loopback_plus({{fake_address(0, 0, 0, 0, 0), kMacA}, {fake_address(10, 1, 1, 1, 0), kMacB}}),
       {},
       "0.0.0.0",
       {"10.1.1.1"},
       "",
       kMacA});
  c.push_back({"DestListedZeroMacAndNoMacNot",
               loopback_plus({{fake_address(10, 0, 0, 1, 0), kDest},
                              {fake_address(10, 0, 0, 2, 0), kZero},
                              {fake_address(10, 0, 0, 3, 0), {}}}),
               {},
               "10.0.0.1",
               {"10.0.0.1"},
               "10.0.0.1",
               kDest});
  c.push_back({"TwoAdaptersInTextOrder",
               loopback_plus({{fake_address(192, 168, 1, 2, 0), kMacA},
                              {fake_address(192, 168, 1, 10, 0), kMacB}}),
               {},
               "10.9.9.9",
               {"192.168.1.10", "192.168.1.2"},
               "",
               kMacB});
  c.push_back({"PrefixOfSeveralComponents",
               loopback_plus({{fake_address(192, 168, 1, 2, 0), kMacA}}),
               {},
               "192.168.1.",
               {"192.168.1.2"},
               "192.168.1.2",
               kMacA});
  // The walk ends with a failed query; what was read before is used.
  c.push_back({"QueryFailingMidWalkKeepsRowsRead",
               loopback_plus(
                   {{fake_address(10, 0, 0, 1, 0), kMacA}, {fake_address(10, 0, 0, 2, 0), kMacB}}),
               FakeMibOptions{false, false, 3},
               "10.0.0.1",
               {"10.0.0.1"},
               "10.0.0.1",
               kMacA});
  // Nothing usable, or no agent: list and buffer untouched.
  c.push_back({"AgentMissing",
               loopback_plus({{fake_address(10, 0, 0, 1, 0), kMacA}}),
               FakeMibOptions{true, false, -1},
               "10.0.0.1",
               {"kept"},
               "kept",
               kKept});
  c.push_back({"InitFails",
               loopback_plus({{fake_address(10, 0, 0, 1, 0), kMacA}}),
               FakeMibOptions{false, true, -1},
               "10.0.0.1",
               {"kept"},
               "kept",
               kKept});
  c.push_back({"IfNumberQueryFails",
               loopback_plus({{fake_address(10, 0, 0, 1, 0), kMacA}}),
               FakeMibOptions{false, false, 0},
               "10.0.0.1",
               {"kept"},
               "kept",
               kKept});
  c.push_back({"OnlyLoopback", loopback_plus({}), {}, "127.0.0.1", {"kept"}, "kept", kKept});
  return c;
}

TEST(InterfaceListTest, FillCases) {
  for (FillCase& c : fill_cases()) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MibSource agent{clock, fake_mib_loader(c.tables, c.options)};
    SortedComboList list;
    list.add("kept");
    list.select_prefix("kept");
    uint8_t buffer[kPhysAddressSize];
    std::memset(buffer, 0xee, sizeof buffer);

    interface_list_reset();
    interface_list_fill(agent, list, c.listen, buffer);

    EXPECT_EQ(list.entries(), c.entries);
    std::string text = "junk";
    int index = interface_list_selected(list, &text);
    EXPECT_EQ(text, c.selected);
    EXPECT_EQ(index < 0, c.selected.empty());
    EXPECT_EQ(Mac(buffer, buffer + 6), c.buffer);
  }
}

// The table of physical addresses grows with the list (no 8-entry limit),
// and an over-long physical address stays within its entry.
TEST(InterfaceListTest, TwelveAdaptersAndALongPhysicalAddress) {
  std::vector<std::pair<MibAddressRow, Mac>> adapters;
  for (uint8_t i = 1; i <= 12; ++i)
    adapters.push_back({fake_address(10, 0, 1, i, 0), {2, 0, 0, 0, 0, i}});
  MibTables t = loopback_plus(adapters);
  t.interfaces.push_back(fake_interface(40, 199, Mac(20, 0x5a), "ib0"));
  t.addresses.push_back(fake_address(10, 0, 2, 1, 40));
  FakeClock clock;
  MibSource agent{clock, fake_mib_loader(t)};
  SortedComboList list;
  uint8_t buffer[kPhysAddressSize] = {};

  interface_list_fill(agent, list, "10.0.1.11", buffer);
  EXPECT_EQ(list.size(), 13);
  EXPECT_EQ(Mac(buffer, buffer + 6), (Mac{2, 0, 0, 0, 0, 11}));

  interface_list_fill(agent, list, "10.0.2.1", buffer);
  EXPECT_EQ(Mac(buffer, buffer + kPhysAddressSize), Mac(kPhysAddressSize, 0x5a));
}

TEST(InterfaceListTest, UsabilityTest) {
  struct Case {
    Mac phys;
    bool keep_dest, keep_no_phys, usable;
  } cases[] = {
      {kVmware, true, false, true},
      {kZero, true, false, false},
      {{}, true, false, false},
      {{}, true, true, true},
      {kDest, true, false, true},
      {kDest, false, false, false},
      {{0, 0, 0, 0, 0, 0, 9}, true, false, false},  // only the first six bytes count
      {{0, 0, 0, 0, 0, 7}, true, false, true},
      {{'D', 'E', 'S'}, false, false, true},  // too short to say "DEST"
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        phys_address_usable(c.phys.data(), uint8_t(c.phys.size()), c.keep_dest, c.keep_no_phys),
        c.usable)
        << c.phys.size() << " " << c.keep_dest << c.keep_no_phys;
}

TEST(InterfaceListTest, AddressOfAnUnknownInterfaceIsSkipped) {
  MibTables t = loopback_plus({{fake_address(10, 0, 0, 1, 0), kMacA}});
  t.addresses.push_back(fake_address(10, 0, 0, 9, 77));         // no interface 77
  t.interfaces.push_back(fake_interface(3, 6, kMacB, "eth3"));  // so that both rows are read
  MibAgent a;
  mib_agent_open(&a, fake_mib_loader(t));
  ASSERT_TRUE(mib_agent_init(&a, 0));
  uint32_t usable = mib_walk_interfaces(&a);
  EXPECT_EQ(usable, 2u);
  std::vector<InterfaceEntry> entries = mib_join_addresses(a, usable);
  mib_agent_close(&a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].addr[3], 1);
  EXPECT_STREQ(entries[0].description, "eth2");
  EXPECT_EQ(entries[0].type, 6u);
}

TEST(InterfaceListTest, MacTextAndIdentity) {
  EXPECT_EQ(interface_mac_text(kVmware.data()), "00 : 0c : 29 : aa : bb : cc");
  EXPECT_EQ(interface_receiver_uid(kVmware.data()), 0x29AABBCCu);
  EXPECT_EQ(interface_receiver_uid(kVmware.data()), 699055052u);
}

TEST(ComboListTest, SortedCaseInsensitiveAndSelectionFollowsItsEntry) {
  SortedComboList list;
  list.add("beta");
  list.add("Alpha");
  EXPECT_EQ(list.select_prefix("BE"), 1);
  list.add("aardvark");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"aardvark", "Alpha", "beta"}));
  EXPECT_EQ(list.text(list.selected()), "beta");
  EXPECT_EQ(list.select_prefix("al"), 1);
  EXPECT_EQ(list.select_prefix("gamma"), -1);
  EXPECT_EQ(list.selected(), -1);
  char text[8] = "junk";
  EXPECT_EQ(interface_list_selected(list, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
}

// ---- the real agent, in a namespace of our own --------------------------------

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(InterfaceListNetnsTest, RealAgentListsTheVethAndItsIdentity) {
  const std::string ns = "norrel-ifl-" + std::to_string(getpid());
  if (sh("ip netns add " + ns) != 0)
    GTEST_SKIP() << "cannot create a network namespace (ip netns add)";
  struct Cleanup {
    std::string ns;
    ~Cleanup() { sh("ip netns del " + ns); }
  } cleanup{ns};
  const std::string in = "ip netns exec " + ns + " ";
  ASSERT_EQ(sh(in + "ip link set lo up"), 0);
  ASSERT_EQ(sh(in + "ip link add nv0 type veth peer name nv1"), 0);
  ASSERT_EQ(sh(in + "ip link set nv0 address 00:0c:29:aa:bb:cc"), 0);
  ASSERT_EQ(sh(in + "ip addr add 198.18.5.2/24 dev nv0"), 0);
  ASSERT_EQ(sh(in + "ip link set nv0 up"), 0);
  ASSERT_EQ(sh(in + "ip link set nv1 up"), 0);

  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
  close(target);

  SortedComboList list;
  uint8_t buffer[kPhysAddressSize] = {};
  interface_list_fill(MibSource{system_clock(), mib_extension_load}, list, "198.18.5.2", buffer);

  EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
  close(self);

  EXPECT_EQ(list.entries(), (std::vector<std::string>{"198.18.5.2"}));
  std::string text;
  EXPECT_EQ(interface_list_selected(list, &text), 0);
  EXPECT_EQ(text, "198.18.5.2");
  EXPECT_EQ(interface_mac_text(buffer), "00 : 0c : 29 : aa : bb : cc");
  EXPECT_EQ(interface_receiver_uid(buffer), 0x29AABBCCu);
}

}  // namespace
}  // namespace norrel
