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

// A packet that landed in its slot, as the parser would give it.
ChannelPacket packet_in_slot(const DirectSlot& s) {
  ChannelPacket p;
  p.type = kPacketData;
  p.id = s.id;
  p.number = s.number;
  p.offset = s.offset;
  p.length = s.length;
  p.payload = std::span<const uint8_t>(s.at, s.length);
  return p;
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
    move_back(i, len);
    ++moved;
  }
  return moved;
}

void DirectBatch::move_back(size_t i, size_t len) {
  // Back to its buffer, whole, and the slot as it was.
  const DirectSlot& s = slots_[i];
  const size_t in_slot =
      len <= kPacketHeaderSize ? 0 : std::min(len - kPacketHeaderSize, size_t(s.length));
  std::memcpy(buffers_[i] + kPacketHeaderSize, s.at, in_slot);
  std::memset(s.at, 0, in_slot);
  landing_[i] = Landing::kMoved;
}

void DirectBatch::take_out(size_t i) {
  if (i < count_ && landing_[i] == Landing::kInPlace)
    move_back(i, kPacketHeaderSize + slots_[i].length);
}

void DirectBatch::copy_out(size_t i) {
  if (i >= count_ || landing_[i] != Landing::kInPlace) return;
  std::memcpy(buffers_[i] + kPacketHeaderSize, slots_[i].at, slots_[i].length);
  landing_[i] = Landing::kMoved;
}

ChannelPacket DirectBatch::in_place(size_t i) const { return packet_in_slot(slots_[i]); }

void DirectTrain::prepare(msghdr* m, uint8_t* spill, size_t capacity, const DirectSlot* slots,
                          size_t slot_count) {
  slot_count_ = 0;
  for (size_t i = 0; i < slot_count && slot_count_ < kMaxSegments; ++i) {
    if (!slots[i].at) break;
    slots_[slot_count_] = slots[i];
    iov_[2 * slot_count_] = {headers_[slot_count_], kPacketHeaderSize};
    iov_[2 * slot_count_ + 1] = {slots[i].at, slots[i].length};
    ++slot_count_;
  }
  iov_[2 * slot_count_] = {spill, capacity};
  m->msg_iov = iov_;
  m->msg_iovlen = 2 * slot_count_ + 1;
  segments_ = 0;
}

Landing DirectTrain::settle(size_t len, size_t seg, bool cut, uint8_t* whole) {
  segments_ = 0;
  if (slot_count_ == 0) return Landing::kWhole;
  if (seg == 0 || seg > len) seg = len;
  // In place: segment k fills header k and slot k exactly, and the train
  // ends with a slot (nothing spilt).
  size_t at = 0, k = 0;
  bool right = !cut;
  while (right && at < len && k < slot_count_) {
    const DirectSlot& s = slots_[k];
    const size_t this_seg = std::min(seg, len - at);
    right = this_seg == kPacketHeaderSize + s.length && expected(headers_[k], s);
    at += this_seg;
    ++k;
  }
  if (right && at == len) {
    segments_ = k;
    return Landing::kInPlace;
  }
  take_out(len, whole);
  return Landing::kMoved;
}

void DirectTrain::take_out(size_t len, uint8_t* whole) {
  // Back together in the order the kernel laid it out, slots zeroed again.
  size_t done = 0;
  for (size_t i = 0; i < 2 * slot_count_ + 1 && done < len; ++i) {
    const size_t take = std::min(len - done, iov_[i].iov_len);
    std::memcpy(whole + done, iov_[i].iov_base, take);
    if (i % 2 == 1) std::memset(iov_[i].iov_base, 0, take);
    done += take;
  }
  segments_ = 0;
}

ChannelPacket DirectTrain::in_place(size_t i) const { return packet_in_slot(slots_[i]); }

}  // namespace norrel
