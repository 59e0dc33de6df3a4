#include "core/station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/text.h"
#include "tests/support/station_fixture.h"

namespace norrel {
namespace {

// The dialog's thread changes the channel at Apply while receiver threads read
// it: a reader sees one whole value or the other, never a mix of two.
TEST(ChannelRecord, ReadersNeverSeeHalfAChange) {
  ChannelSettings first{};
  copy_text(first.ListenIP, "198.18.0.1");
  copy_text(first.ChannelIP, "239.0.4.17");
  copy_text(first.ChannelPort, "9000");
  ChannelRecord record(first);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2) {
        record.set_listen_ip("10.255.255.254");
        record.set_group("239.255.255.250", "65001");
      } else {
        record.set_listen_ip("198.18.0.1");
        record.set_group("239.0.4.17", "9000");
      }
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    std::string ip = record.listen_ip();
    mixed += ip != "198.18.0.1" && ip != "10.255.255.254";
    ChannelSettings c = record.get();
    std::string group = c.ChannelIP, port = c.ChannelPort;
    mixed += !(group == "239.0.4.17" && port == "9000") &&
             !(group == "239.255.255.250" && port == "65001");
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
  // The last change stands, and a change of the group leaves the listen address.
  EXPECT_EQ(record.listen_ip(), "10.255.255.254");
  record.set_group("239.0.4.17", "9000");
  EXPECT_EQ(record.listen_ip(), "10.255.255.254");
}

// Tests and start-up build the settings in a value that goes away; the
// station must hold its own copy.
TEST(Station, KeepsItsOwnCopyOfTheSettings) {
  testing::TestStation ts;
  copy_text(ts.settings.HomeDir, "/srv/home/");
  copy_text(ts.settings.TrustedSenders, "198.18.0.0/15");
  copy_text(ts.settings.channel.ListenIP, "198.18.0.2");
  Station& st = ts.station();
  std::memset(&ts.settings, 0xAB, sizeof ts.settings);
  EXPECT_STREQ(st.settings().HomeDir, "/srv/home/");
  EXPECT_EQ(st.channel().listen_ip(), "198.18.0.2");
  EXPECT_TRUE(st.trusts(0x010013C6));  // 198.19.0.1, network order
}

}  // namespace
}  // namespace norrel
