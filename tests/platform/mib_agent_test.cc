#include "platform/mib_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/fake/fake_mib_agent.h"

namespace norrel {
namespace {

Oid make(std::vector<uint32_t> ids) {
  Oid o;
  EXPECT_EQ(oid_copy(&o, ids.data(), static_cast<uint32_t>(ids.size())), 0);
  return o;
}

TEST(MibOidTest, NCompareIsLimitedByNAndBothLengths) {
  struct Case {
    std::vector<uint32_t> a, b;
    uint32_t n;
    int sign;
  } cases[] = {
      {{1, 3, 6}, {1, 3, 6}, 3, 0},
      // the shorter length bounds the compare
      {{1, 3, 6, 9}, {1, 3, 6}, 10, 0},
      // n bounds it
      {{1, 3, 7}, {1, 3, 6}, 2, 0},
      {{1, 3, 7}, {1, 3, 6}, 3, 1},
      {{1, 2}, {1, 3, 6}, 3, -1},
      {{}, {1}, 5, 0},
  };
  for (const Case& c : cases) {
    Oid a = make(c.a), b = make(c.b);
    int r = oid_ncompare(a, b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.size() << " vs " << c.b.size() << " n=" << c.n;
    oid_free(&a);
    oid_free(&b);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.ids, nullptr);
  }
}

MibTables two_interfaces() {
  MibTables t;
  // Given out of order: the agent serves them in MIB order.
  t.interfaces.push_back(fake_interface(7, 6, {0, 0x0c, 0x29, 0xaa, 0xbb, 0xcc}, "eth0"));
  t.interfaces.push_back(fake_interface(1, 24, {}, "lo"));
  t.addresses.push_back(fake_address(192, 168, 1, 5, 7));
  t.addresses.push_back(fake_address(127, 0, 0, 1, 1, 8));
  return t;
}

// Walks the whole view with one binding, as a generic SNMP walker would.
TEST(MibAgentTest, GetNextWalksTheViewInMibOrderAndEndsOutsideIt) {
  TableMibExtension agent(two_interfaces());
  ASSERT_TRUE(agent.init(0));
  VarBind vb{};
  ASSERT_EQ(oid_copy(&vb.name, kOidIfNumber, 8), 0);
  std::vector<std::vector<uint32_t>> names;
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    int st = -1, ix = -1;
    ASSERT_TRUE(agent.query(kSnmpGetNext, &vb, 1, &st, &ix));
    EXPECT_EQ(st, kSnmpNoError);
    if (vb.value.type == MibType::kEndOfMibView) break;
    names.emplace_back(vb.name.ids, vb.name.ids + vb.name.count);
    if (vb.value.type == MibType::kInteger) ints.push_back(vb.value.integer);
    if (vb.value.type == MibType::kOctets || vb.value.type == MibType::kIpAddress)
      texts.emplace_back(reinterpret_cast<char*>(vb.value.bytes.data), vb.value.bytes.length);
  }
  EXPECT_EQ(vb.value.type, MibType::kEndOfMibView);
  EXPECT_NE(oid_ncompare(vb.name, kOidIpAdEntNetMask, kColumnOidLength, kColumnOidLength), 0);
  varbind_free(&vb);
  EXPECT_EQ(vb.name.ids, nullptr);

  // ifNumber.0, 4 columns x 2 interfaces, 3 columns x 2 addresses.
  ASSERT_EQ(names.size(), 1u + 8u + 6u);
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]) << i;
  EXPECT_EQ(names[0], (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 2, 1, 0}));
  EXPECT_EQ(names[1], (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1}));
  EXPECT_EQ(names[9], (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 127, 0, 0, 1}));
  // ifNumber, ifIndex x2, ifType x2, ipAdEntIfIndex x2.
  EXPECT_EQ(ints, (std::vector<int64_t>{2, 1, 7, 24, 6, 1, 7}));
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "lo");
  EXPECT_EQ(texts[1], "eth0");
  EXPECT_EQ(texts[2], "");  // loopback: no physical address
  EXPECT_EQ(texts[3], std::string("\x00\x0c\x29\xaa\xbb\xcc", 6));
  EXPECT_EQ(texts[4], std::string("\x7f\x00\x00\x01", 4));
}

TEST(MibAgentTest, OnlyGetNextIsAnsweredAndFakeFailuresFail) {
  TableMibExtension agent(two_interfaces());
  VarBind vb{};
  ASSERT_EQ(oid_copy(&vb.name, kOidIfNumber, 8), 0);
  int st = 0, ix = 0;
  EXPECT_FALSE(agent.query(0xA0, &vb, 1, &st, &ix));
  EXPECT_EQ(st, kSnmpGenErr);

  FakeMibExtension fake(two_interfaces(), FakeMibOptions{false, true, 1});
  EXPECT_FALSE(fake.init(0));
  EXPECT_TRUE(fake.query(kSnmpGetNext, &vb, 1, &st, &ix));
  EXPECT_FALSE(fake.query(kSnmpGetNext, &vb, 1, &st, &ix));
  varbind_free(&vb);
}

TEST(MibAgentTest, SystemTablesHaveAnInterfaceForEveryAddress) {
  MibTables t;
  ASSERT_TRUE(mib_tables_from_system(&t));
  ASSERT_FALSE(t.interfaces.empty());
  for (const MibAddressRow& a : t.addresses) {
    bool found = false;
    for (const MibInterfaceRow& i : t.interfaces) found = found || i.index == a.if_index;
    EXPECT_TRUE(found) << int(a.addr[0]) << "." << int(a.addr[3]);
  }
  for (const MibInterfaceRow& i : t.interfaces)
    if (i.type == 24) {
      EXPECT_TRUE(i.phys.empty()) << i.descr;
    }
}

TEST(MibAgentTest, FakeLoaderStandsInForTheSystemAgent) {
  EXPECT_EQ(fake_mib_loader(MibTables{}, FakeMibOptions{true, false, -1})(), nullptr);
  EXPECT_NE(fake_mib_loader(MibTables{})(), nullptr);
  EXPECT_NE(mib_extension_load(), nullptr);
}

}  // namespace
}  // namespace norrel
