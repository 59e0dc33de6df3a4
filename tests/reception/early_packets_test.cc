// The hold for data packets that come before their header: what it gives
// back, in which order, and that its memory stays fixed whatever comes.
#include "reception/early_packets.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reception/wire.h"

namespace norrel {
namespace {

struct Held {
  uint32_t id, number, offset;
  std::string payload;
};

ChannelPacket packet(const Held& h) {
  ChannelPacket p;
  p.type = kPacketData;
  p.id = h.id;
  p.number = h.number;
  p.offset = h.offset;
  p.length = uint32_t(h.payload.size());
  p.payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.payload.data()),
                                       h.payload.size());
  return p;
}

std::vector<Held> held_of(const EarlyPackets& e, uint32_t id) {
  std::vector<Held> out;
  e.each(id, [&](const ChannelPacket& p) {
    out.push_back({p.id, p.number, p.offset,
                   std::string(reinterpret_cast<const char*>(p.payload.data()), p.payload.size())});
    return true;
  });
  return out;
}

TEST(EarlyPackets, GivesBackEachIdsPacketsInArrivalOrder) {
  EarlyPackets e;
  EXPECT_EQ(e.memory(), 0u);  // nothing taken before the first packet
  uint32_t given_up = 0;
  const Held a0{7, 0, 0, "first"}, b0{8, 0, 0, "other"}, a2{7, 2, 10, ""}, a1{7, 1, 5, "third"};
  for (const Held& h : {a0, b0, a2, a1}) ASSERT_TRUE(e.hold(packet(h), 100, &given_up));
  EXPECT_EQ(given_up, 0u);
  EXPECT_EQ(e.size(), 4u);
  EXPECT_TRUE(e.holds(7));
  EXPECT_FALSE(e.holds(9));

  std::vector<Held> got = held_of(e, 7);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, "first");
  EXPECT_EQ(got[1].number, 2u);
  EXPECT_EQ(got[1].offset, 10u);
  EXPECT_EQ(got[1].payload, "");  // an empty payload is held like any other
  EXPECT_EQ(got[2].payload, "third");

  EXPECT_EQ(e.forget(7), 3u);
  EXPECT_FALSE(e.holds(7));
  EXPECT_EQ(e.size(), 1u);
  EXPECT_EQ(held_of(e, 8)[0].payload, "other");
  EXPECT_EQ(e.forget(7), 0u);
}

TEST(EarlyPackets, EachStopsWhenAskedTo) {
  EarlyPackets e;
  uint32_t given_up = 0;
  for (uint32_t n = 0; n < 5; ++n) e.hold(packet({3, n, n, "x"}), 0, &given_up);
  int seen = 0;
  e.each(3, [&](const ChannelPacket&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(EarlyPackets, PacketsAreHeldForTheHoldTimeOnly) {
  EarlyPackets e;
  uint32_t given_up = 0;
  e.hold(packet({1, 0, 0, "old"}), 10, &given_up);
  e.hold(packet({2, 0, 0, "new"}), 11, &given_up);
  EXPECT_EQ(e.expire(10 + EarlyPackets::kHoldSeconds), 0u);
  EXPECT_EQ(e.expire(11 + EarlyPackets::kHoldSeconds), 1u);
  EXPECT_FALSE(e.holds(1));
  EXPECT_TRUE(e.holds(2));
  EXPECT_EQ(e.expire(100), 1u);
  EXPECT_EQ(e.size(), 0u);
}

// Whatever comes, the hold keeps at most its bounds, gives up the oldest
// first, never hands back bytes that were not held, and never takes more
// memory than at its first packet.
TEST(EarlyPackets, BoundsHoldUnderAnyMixOfSizes) {
  struct Case {
    const char* what;
    size_t min_size, max_size;
    size_t most_held;  // what the bounds allow at most
  } cases[] = {
      {"ordinary packets: the count binds", 1400, 1400, EarlyPackets::kMaxPackets},
      {"largest packets: the bytes bind", kMaxPayload, kMaxPayload,
       EarlyPackets::kMaxBytes / kMaxPayload},
      {"any size", 0, kMaxPayload, EarlyPackets::kMaxPackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EarlyPackets e;
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> size(c.min_size, c.max_size);
    std::map<uint32_t, std::string> sent;  // by id: one packet per id
    uint32_t next = 0, oldest_kept = 0, given_up_total = 0;
    size_t memory = 0;
    for (int i = 0; i < 6000; ++i) {
      const uint32_t id = next++;
      std::string payload(size(rng), char('a' + id % 26));
      if (!payload.empty()) payload[0] = char(id);
      sent[id] = payload;
      uint32_t given_up = 0;
      ASSERT_TRUE(e.hold(packet({id, 0, 0, payload}), 0, &given_up));
      given_up_total += given_up;
      if (i == 0) memory = e.memory();
      ASSERT_EQ(e.memory(), memory);
      ASSERT_LE(e.size(), c.most_held);
      // The oldest are given up first: what is held is the newest run of ids.
      oldest_kept += given_up;
      ASSERT_EQ(e.size(), next - oldest_kept);
      // A new packet lands next to the oldest when the ring is full.
      ASSERT_EQ(held_of(e, oldest_kept).at(0).payload, sent[oldest_kept]) << oldest_kept;
      if (i % 997 == 0) {
        size_t bytes = 0;
        for (uint32_t k = oldest_kept; k < next; ++k) {
          std::vector<Held> got = held_of(e, k);
          ASSERT_EQ(got.size(), 1u) << k;
          ASSERT_EQ(got[0].payload, sent[k]) << k;
          bytes += got[0].payload.size();
        }
        ASSERT_LE(bytes, EarlyPackets::kMaxBytes);
        ASSERT_FALSE(e.holds(oldest_kept - 1));
      }
    }
    EXPECT_EQ(given_up_total, next - e.size());
    // Taking one id out of the middle keeps the others intact.
    const uint32_t middle = oldest_kept + uint32_t(e.size() / 2);
    EXPECT_EQ(e.forget(middle), 1u);
    for (int i = 0; i < 50; ++i) {
      const uint32_t id = next++;
      sent[id] = std::string(size(rng), 'z');
      uint32_t given_up = 0;
      ASSERT_TRUE(e.hold(packet({id, 0, 0, sent[id]}), 0, &given_up));
    }
    size_t found = 0;
    for (uint32_t k = 0; k < next; ++k) {
      std::vector<Held> got = held_of(e, k);
      if (got.empty()) continue;
      ASSERT_NE(k, middle);
      ASSERT_EQ(got[0].payload, sent[k]) << k;
      ++found;
    }
    EXPECT_EQ(found, e.size());
  }
}

}  // namespace
}  // namespace norrel
