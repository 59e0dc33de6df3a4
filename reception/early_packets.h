// Data packets that came before the header packet of their transmission,
// held for a moment per channel: with several sending sockets, or a link
// that reorders, a file's first packets often overtake its header.
//
// Bounds: kMaxPackets packets and kMaxBytes payload bytes per channel, the
// oldest given up first to make room, each held for kHoldSeconds (whole
// seconds of the reception clock: one to two seconds). The memory is taken
// at the first packet held and is then fixed, so a flood of unknown ids
// costs a channel kMaxBytes plus the packet table, never more.
//
// Thread contract: belongs to one Receiver (one receiver thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reception/wire.h"

namespace norrel {

class EarlyPackets {
 public:
  static constexpr size_t kMaxPackets = 512;
  static constexpr size_t kMaxBytes = size_t{1} << 20;
  static constexpr int64_t kHoldSeconds = 1;

  // Copies the data packet pkt in, held since now. Room is made by giving up
  // the oldest packets; *given_up counts them. False when the memory cannot
  // be had (the packet is not held).
  bool hold(const ChannelPacket& pkt, int64_t now, uint32_t* given_up);
  // True when a packet of id is held.
  bool holds(uint32_t id) const;
  // Calls fn(const ChannelPacket&) for each held packet of id, oldest first,
  // while fn returns true. The payloads stay valid until the next hold,
  // forget or expire.
  template <class Fn>
  void each(uint32_t id, Fn&& fn) const {
    for (size_t i = 0; i < count_; ++i) {
      const Entry& e = entries_[(first_ + i) % kMaxPackets];
      if (!e.live || e.id != id) continue;
      if (!fn(packet_of(e))) return;
    }
  }
  // Gives up every packet of id; returns how many there were.
  uint32_t forget(uint32_t id);
  // Gives up the packets held longer than kHoldSeconds; returns how many.
  uint32_t expire(int64_t now);
  // Packets held now.
  size_t size() const { return live_; }
  // Memory taken (0 until the first packet is held).
  size_t memory() const;

 private:
  struct Entry {
    uint32_t id, number, offset, length;
    uint32_t at;    // payload's place in bytes_
    uint32_t room;  // bytes it takes there (at least one)
    int64_t since;
    bool live;
  };
  ChannelPacket packet_of(const Entry& e) const;
  // Where room bytes fit after the newest entry, or -1.
  int64_t place_for(size_t room) const;
  void drop_oldest(uint32_t* given_up);

  std::unique_ptr<Entry[]> entries_;  // a ring of kMaxPackets, arrival order
  std::unique_ptr<uint8_t[]> bytes_;  // kMaxBytes, used in ring order
  size_t first_ = 0;                  // oldest entry (live or given up)
  size_t count_ = 0;                  // entries from first_ on
  size_t live_ = 0;
};

}  // namespace norrel
