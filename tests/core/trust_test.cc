#include "core/trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/station.h"
#include "core/text.h"
#include "tests/support/station_fixture.h"

namespace norrel {
namespace {

uint32_t net(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(TrustTest, AddressesAndBlocks) {
  struct {
    const char* setting;
    const char* sender;
    bool trusted;
  } cases[] = {
      {"", "198.18.0.1", false},
      {"198.18.0.1", "198.18.0.1", true},
      {"198.18.0.1", "198.18.0.2", false},
      {" 10.0.0.1 , 198.18.0.0/15", "198.19.255.255", true},
      {"198.18.0.0/15", "198.20.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"198.18.0.1/33, 198.18.0.300, junk", "198.18.0.1", false},
      {"198.18.0.5/32", "198.18.0.5", true},
  };
  for (const auto& c : cases) {
    // The station parses the setting once, as it is at start.
    testing::TestStation ts;
    copy_text(ts.settings.TrustedSenders, c.setting);
    EXPECT_EQ(ts.station().trusts(net(c.sender)), c.trusted) << c.setting << " / " << c.sender;
  }
}

// AcceptFrom: empty takes every sender; one that names senders takes only
// those, and nobody when none of its entries can be used.
TEST(TrustTest, AcceptFrom) {
  struct {
    const char* setting;
    const char* sender;
    bool accepted;
  } cases[] = {
      {"", "203.0.113.9", true},
      {" , ", "203.0.113.9", true},
      {"198.18.0.1", "198.18.0.1", true},
      {"198.18.0.1", "198.18.0.3", false},
      {"198.18.0.0/31", "198.18.0.1", true},
      {"198.18.0.1x", "198.18.0.1", false},
  };
  for (const auto& c : cases) {
    testing::TestStation ts;
    copy_text(ts.settings.AcceptFrom, c.setting);
    EXPECT_EQ(ts.station().accepts(net(c.sender)), c.accepted) << c.setting << " / " << c.sender;
  }
}

// What the parser makes of each entry: used (and which addresses it then
// holds) or reported. A leading zero is read as octal by inet_aton and by some
// firewalls, so it is refused rather than read one way or the other.
TEST(TrustTest, ParserTable) {
  struct {
    const char* text;
    std::vector<std::string> bad;
    const char* in = nullptr;   // an address the list holds
    const char* out = nullptr;  // one it does not
  } cases[] = {
      {"1.2.3.4, x.y, 1.2.3.4/40,,", {"x.y", "1.2.3.4/40"}, "1.2.3.4", "1.2.3.5"},
      {"127.0.0.1/99,foo", {"127.0.0.1/99", "foo"}, nullptr, "127.0.0.1"},
      {"198.18.9.1/x", {"198.18.9.1/x"}, nullptr, "198.18.9.1"},
      {"0127.0.0.1", {"0127.0.0.1"}, nullptr, "127.0.0.1"},
      {"10.01.0.1, 10.0.0.00", {"10.01.0.1", "10.0.0.00"}, nullptr, "10.1.0.1"},
      {"10.0.0.0/08", {"10.0.0.0/08"}, nullptr, "10.0.0.1"},
      {"0.0.0.0/0", {}, "203.0.113.9", nullptr},
      {"10.0.0.0/8, 10.0.0.0", {}, "10.255.0.1", "11.0.0.0"},
      {" \t198.18.0.1\t , 198.18.0.2 ", {}, "198.18.0.2", "198.18.0.3"},
      {"1.2.3.4/", {"1.2.3.4/"}, nullptr, "1.2.3.4"},
      {"1.2.3", {"1.2.3"}, nullptr, nullptr},
      {"1.2.3.4.5", {"1.2.3.4.5"}, nullptr, nullptr},
      {"256.1.1.1, 1.2.3.4 5", {"256.1.1.1", "1.2.3.4 5"}, nullptr, nullptr},
      {"-1.2.3.4, +1.2.3.4", {"-1.2.3.4", "+1.2.3.4"}, nullptr, nullptr},
      {"", {}, nullptr, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> bad;
    TrustList l = TrustList::Parse(c.text, &bad);
    EXPECT_EQ(bad, c.bad);
    if (c.in) {
      EXPECT_TRUE(l.contains(ntohl(net(c.in))));
    }
    if (c.out) {
      EXPECT_FALSE(l.contains(ntohl(net(c.out))));
    }
  }
  EXPECT_EQ(ipv4_text(net("198.18.3.4")), "198.18.3.4");
}

// The reserve of a bound, and what claims it admits: untrusted ones never
// reach into the reserve, trusted ones take any free part.
TEST(TrustTest, ShareTable) {
  struct {
    uint64_t bound;
    bool with_reserve;
    uint64_t reserve;
  } reserves[] = {{0, true, 0},    {1, true, 0},
                  {2, true, 1},    {8, true, 1},
                  {15, true, 1},   {16, true, 2},
                  {128, true, 16}, {256, true, 32},
                  {128, false, 0}, {1ull << 40, true, 1ull << 37}};
  for (const auto& r : reserves)
    EXPECT_EQ(trust_share(r.bound, r.with_reserve).reserve, r.reserve)
        << r.bound << " " << r.with_reserve;

  struct {
    uint64_t in_use, untrusted_in_use, want;
    bool trusted, admitted;
  } claims[] = {
      // bound 128, reserve 16: others hold at most 112
      {0, 0, 1, false, true},           {111, 111, 1, false, true},
      {112, 112, 1, false, false},  // the reserve is left, whatever the total
      {112, 112, 1, true, true},        {127, 112, 1, true, true},
      {128, 112, 1, true, false},  // all taken
      {120, 100, 1, false, true},  // trusted ones beyond the reserve take shared places
      {127, 100, 1, false, true},       {128, 100, 1, false, false},
      {0, 0, 113, false, false},  // one claim larger than the others' part
      {0, 0, 128, true, true},          {0, 0, 129, true, false},
      {UINT64_MAX, 0, 1, true, false},  // no wrap-around
      {0, 0, UINT64_MAX, false, false},
  };
  const TrustShare share = trust_share(128, true);
  for (const auto& c : claims)
    EXPECT_EQ(share.admits(c.in_use, c.untrusted_in_use, c.want, c.trusted), c.admitted)
        << c.in_use << " " << c.untrusted_in_use << " " << c.want << " " << c.trusted;
  // Where nobody is trusted, the others may take it all.
  EXPECT_TRUE(trust_share(128, false).admits(127, 127, 1, false));
}

}  // namespace
}  // namespace norrel
