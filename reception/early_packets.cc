#include "reception/early_packets.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace norrel {

ChannelPacket EarlyPackets::packet_of(const Entry& e) const {
  ChannelPacket p;
  p.type = kPacketData;
  p.id = e.id;
  p.number = e.number;
  p.offset = e.offset;
  p.length = e.length;
  p.payload = std::span<const uint8_t>(bytes_.get() + e.at, e.length);
  return p;
}

int64_t EarlyPackets::place_for(size_t room) const {
  if (count_ == 0) return 0;
  const Entry& oldest = entries_[first_];
  const Entry& newest = entries_[(first_ + count_ - 1) % kMaxPackets];
  const size_t head = oldest.at, tail = size_t(newest.at) + newest.room;
  if (newest.at >= oldest.at) {
    // In use: [head, tail). Free: after tail, and before head.
    if (kMaxBytes - tail >= room) return int64_t(tail);
    if (head >= room) return 0;
    return -1;
  }
  // Wrapped: in use [head, end) and [0, tail).
  return head - tail >= room ? int64_t(tail) : -1;
}

void EarlyPackets::drop_oldest(uint32_t* given_up) {
  Entry& e = entries_[first_];
  if (e.live) {
    e.live = false;
    --live_;
    ++*given_up;
  }
  first_ = (first_ + 1) % kMaxPackets;
  --count_;
}

bool EarlyPackets::hold(const ChannelPacket& pkt, int64_t now, uint32_t* given_up) {
  if (!bytes_) {
    entries_.reset(new (std::nothrow) Entry[kMaxPackets]);
    bytes_.reset(new (std::nothrow) uint8_t[kMaxBytes]);
    if (!entries_ || !bytes_) {
      entries_.reset();
      bytes_.reset();
      return false;
    }
  }
  const size_t length = std::min<size_t>(pkt.length, pkt.payload.size());
  const size_t room = std::max<size_t>(length, 1);  // no two entries share a place
  if (room > kMaxBytes) return false;
  int64_t at;
  while (count_ == kMaxPackets || (at = place_for(room)) < 0) drop_oldest(given_up);
  Entry& e = entries_[(first_ + count_) % kMaxPackets];
  e = Entry{pkt.id,       pkt.number,     pkt.offset, uint32_t(length),
            uint32_t(at), uint32_t(room), now,        true};
  if (length) std::memcpy(bytes_.get() + at, pkt.payload.data(), length);
  ++count_;
  ++live_;
  return true;
}

bool EarlyPackets::holds(uint32_t id) const {
  if (live_ == 0) return false;
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[(first_ + i) % kMaxPackets];
    if (e.live && e.id == id) return true;
  }
  return false;
}

uint32_t EarlyPackets::forget(uint32_t id) {
  uint32_t n = 0;
  for (size_t i = 0; i < count_; ++i) {
    Entry& e = entries_[(first_ + i) % kMaxPackets];
    if (e.live && e.id == id) {
      e.live = false;
      --live_;
      ++n;
    }
  }
  // Given-up entries at the front free their room at once.
  while (count_ > 0 && !entries_[first_].live) {
    first_ = (first_ + 1) % kMaxPackets;
    --count_;
  }
  return n;
}

uint32_t EarlyPackets::expire(int64_t now) {
  uint32_t n = 0;
  // Entries are in arrival order: the expired ones lead.
  while (count_ > 0 && (!entries_[first_].live || now - entries_[first_].since > kHoldSeconds))
    drop_oldest(&n);
  return n;
}

size_t EarlyPackets::memory() const { return bytes_ ? kMaxBytes + kMaxPackets * sizeof(Entry) : 0; }

}  // namespace norrel
