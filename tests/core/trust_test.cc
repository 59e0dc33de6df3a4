#include "core/trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

TEST(TrustTest, BadEntriesAreReported) {
  std::vector<std::string> bad;
  TrustList l = TrustList::Parse("1.2.3.4, x.y, 1.2.3.4/40,,", &bad);
  EXPECT_FALSE(l.empty());
  EXPECT_EQ(bad, (std::vector<std::string>{"x.y", "1.2.3.4/40"}));
  EXPECT_EQ(ipv4_text(net("198.18.3.4")), "198.18.3.4");
}

}  // namespace
}  // namespace norrel
