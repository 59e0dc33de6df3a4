#include "reception/direct_batch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/bytes.h"
#include "reception/wire.h"

namespace norrel {
namespace {

// The packet header names the packet the slot was planned for.
bool expected(const uint8_t* header, const DirectSlot& s) {
  ByteReader r(header, kPacketHeaderSize);
  uint32_t type = 0, id = 0, number = 0, offset = 0, length = 0;
  return r.U32(kPktType, &type) && r.U32(kPktId, &id) && r.U32(kPktNumber, &number) &&
         r.U32(kPktOffset, &offset) && r.U32(kPktLength, &length) && type == kPacketData &&
         id == s.id && number == s.number && offset == s.offset && length == s.length;
}

}  // namespace

void DirectBatch::prepare(mmsghdr* msgs, uint8_t* buffers, size_t stride, size_t capacity,
                          const DirectSlot* slots, size_t slot_count, size_t count) {
  count_ = std::min(count, kMaxMessages);
  for (size_t i = 0; i < count_; ++i) {
    uint8_t* buf = buffers + i * stride;
    buffers_[i] = buf;
    msghdr& m = msgs[i].msg_hdr;
    m.msg_iov = iov_[i];
    if (i < slot_count && slots[i].at && kPacketHeaderSize + slots[i].length < capacity) {
      const DirectSlot& s = slots[i];
      slots_[i] = s;
      const size_t past = kPacketHeaderSize + s.length;
      iov_[i][0] = {buf, kPacketHeaderSize};
      iov_[i][1] = {s.at, s.length};
      iov_[i][2] = {buf + past, capacity - past};
      m.msg_iovlen = 3;
    } else {
      slots_[i] = DirectSlot{};
      iov_[i][0] = {buf, capacity};
      m.msg_iovlen = 1;
    }
  }
}

size_t DirectBatch::settle(const mmsghdr* msgs, size_t n) {
  n = std::min(n, count_);
  size_t moved = 0;
  for (size_t i = 0; i < n; ++i) {
    const DirectSlot& s = slots_[i];
    if (!s.at) {
      landing_[i] = Landing::kWhole;
      continue;
    }
    const size_t len = msgs[i].msg_len;
    const bool cut = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    if (!cut && len == kPacketHeaderSize + s.length && expected(buffers_[i], s)) {
      landing_[i] = Landing::kInPlace;
      continue;
    }
    // Back to its buffer, whole, and the slot as it was.
    const size_t in_slot =
        len <= kPacketHeaderSize ? 0 : std::min(len - kPacketHeaderSize, size_t(s.length));
    std::memcpy(buffers_[i] + kPacketHeaderSize, s.at, in_slot);
    std::memset(s.at, 0, in_slot);
    landing_[i] = Landing::kMoved;
    ++moved;
  }
  return moved;
}

ChannelPacket DirectBatch::in_place(size_t i) const {
  const DirectSlot& s = slots_[i];
  ChannelPacket p;
  p.type = kPacketData;
  p.id = s.id;
  p.number = s.number;
  p.offset = s.offset;
  p.length = s.length;
  p.payload = std::span<const uint8_t>(s.at, s.length);
  return p;
}

}  // namespace norrel
