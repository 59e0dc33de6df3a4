// What a message's control data tells, and how the kernel's drop counts are
// told once each: older counts of one batch, counts that wrap, the ring's
// mark of a quiet socket.
#include "reception/channel_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "reception/receive_ring.h"

namespace norrel {
namespace {

// A msghdr whose control data holds the messages added, in order.
class Control {
 public:
  template <typename T>
  Control& add(int level, int type, T value) {
    const size_t at = buf_.size();
    buf_.resize(at + CMSG_SPACE(sizeof value));
    cmsghdr c{};
    c.cmsg_len = CMSG_LEN(sizeof value);
    c.cmsg_level = level;
    c.cmsg_type = type;
    memcpy(buf_.data() + at, &c, sizeof c);
    memcpy(buf_.data() + at + CMSG_LEN(0), &value, sizeof value);
    return *this;
  }
  const msghdr& msg() {
    m_.msg_control = buf_.empty() ? nullptr : buf_.data();
    m_.msg_controllen = buf_.size();
    return m_;
  }

 private:
  std::vector<uint8_t> buf_;  // new[] memory: aligned for cmsghdr
  msghdr m_{};
};

TEST(ReadControl, TellsInterfaceTrainAndDrops) {
  Control none;
  MessageControl c = read_control(none.msg());
  EXPECT_EQ(c.ifindex, -1);
  EXPECT_EQ(c.segment, 0u);
  EXPECT_FALSE(c.has_drops);

  in_pktinfo info{};
  info.ipi_ifindex = 7;
  Control all;
  all.add(IPPROTO_IP, IP_PKTINFO, info)
      .add(SOL_UDP, UDP_GRO, int{1420})
      .add(SOL_SOCKET, SO_RXQ_OVFL, uint32_t{42});
  c = read_control(all.msg());
  EXPECT_EQ(c.ifindex, 7);
  EXPECT_EQ(c.segment, 1420u);
  EXPECT_TRUE(c.has_drops);
  EXPECT_EQ(c.drops, 42u);

  // A segment size that is not positive is one datagram.
  Control bad;
  bad.add(SOL_UDP, UDP_GRO, int{-5});
  EXPECT_EQ(read_control(bad.msg()).segment, 0u);
}

TEST(DropCounter, TellsEachDropOnceAsTheCountGrows) {
  struct Step {
    std::optional<uint32_t> carried;  // none: the message carries no count
    uint32_t told;
  };
  // Messages of one batch may carry older counts; the count wraps at 2^32.
  const Step steps[] = {
      {std::nullopt, 0},
      {5, 5},
      {3, 0},
      {5, 0},
      {9, 4},
      {0x70000009, 0x70000000},
      {0xE0000009, 0x70000000},
      {0x19, 0x20000010},
  };
  DropCounter drops(-1);
  for (const Step& s : steps) {
    MessageControl c;
    c.has_drops = s.carried.has_value();
    c.drops = s.carried.value_or(0);
    EXPECT_EQ(drops.from_message(c), s.told) << "count " << c.drops;
  }
}

TEST(DropCounter, QuietCountComesFromTheRingsMarkOrTheSocket) {
  std::unique_ptr<ReceiveRing> ring = ReceiveRing::make(8, 2048);
  ASSERT_TRUE(ring);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  DropCounter drops(fd);
  // The drain marked the socket's count: the worker takes it once.
  ring->mark_drops(7);
  EXPECT_EQ(drops.when_quiet(false, *ring), 7u);
  EXPECT_EQ(drops.when_quiet(false, *ring), 0u);
  // A socket that dropped nothing tells nothing, inline or at the end.
  EXPECT_EQ(drops.when_quiet(true, *ring), 0u);
  EXPECT_EQ(drops.rest(), 0u);
  close(fd);
}

}  // namespace
}  // namespace norrel
