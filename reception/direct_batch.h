// The messages of one recvmmsg whose payloads the kernel copies straight into
// a temporary file's mapping: each message's 20-byte packet header goes into
// its own buffer and its payload into the slot of the file where the next
// packet is expected, anything longer into its buffer after that. A datagram
// that was not the packet its slot expected is taken back out of the slot
// (its buffer then holds it whole, as if received there) and the slot is
// zeroed again.
//
// Slots are planned only where no packet has written yet (the record has not
// counted that packet, the file is new in this pass), so the zeros put back
// are what the file held, and a stray never overwrites a packet's bytes.
//
// Thread contract: one per receiving thread; no state shared.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/mapped_window.h"
#include "reception/wire.h"

namespace norrel {

// Where a message's payload is expected.
struct DirectSlot {
  uint8_t* at = nullptr;  // in the mapping; nullptr: no slot, the message goes whole to its buffer
  uint32_t id = 0;
  uint32_t number = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

enum class Landing : uint8_t {
  kWhole,    // received whole into its buffer: it had no slot
  kInPlace,  // the packet its slot expected: the payload is in the file already
  kMoved,    // another datagram: now whole in its buffer, its slot zeroed again
};

// Plans up to max slots for consecutive packets of one record, from
// next_offset on: packet n at n * packet_size, packet_size bytes long (the
// last one what is left of fsize). Stops at the first packet that is beyond
// the file, counted(number) already, off the packet grid, or not inside the
// window's ready part. Returns the slots planned.
template <class Counted>
size_t plan_direct_slots(const MappedWindow& window, uint32_t id, uint32_t packet_size,
                         uint32_t fsize, uint32_t next_offset, size_t max, Counted counted,
                         DirectSlot* out) {
  if (packet_size == 0 || next_offset % packet_size != 0) return 0;
  size_t n = 0;
  uint64_t offset = next_offset;
  while (n < max && offset < fsize) {
    const uint32_t number = uint32_t(offset / packet_size);
    const uint32_t length = uint32_t(fsize - offset < packet_size ? fsize - offset : packet_size);
    if (counted(number)) break;
    uint8_t* at = window.writable(offset, length);
    if (!at) break;
    out[n++] = DirectSlot{at, id, number, uint32_t(offset), length};
    offset += length;
  }
  return n;
}

class DirectBatch {
 public:
  static constexpr size_t kMaxMessages = 64;

  // Points the iovecs of msgs[0, count): message i's buffer is
  // buffers + i * stride, capacity bytes. A message with a slot
  // (i < slot_count) gets its header into the buffer's first 20 bytes, the
  // payload into the slot and the rest into the buffer after 20 + the slot's
  // length; a message without one the whole buffer. capacity must exceed
  // 20 + every slot's length. Leaves msg_name, msg_control and the flags
  // alone.
  void prepare(mmsghdr* msgs, uint8_t* buffers, size_t stride, size_t capacity,
               const DirectSlot* slots, size_t slot_count, size_t count);

  // Once recvmmsg returned n of them: sorts each out (landing()). Every
  // message that landed in a wrong slot is taken out before anything is
  // stored: a stray may belong where a later message of the batch landed.
  // Returns the messages moved.
  size_t settle(const mmsghdr* msgs, size_t n);

  Landing landing(size_t i) const { return landing_[i]; }
  // A kInPlace message that must not stay in the file after all (it came on
  // another interface): its payload back to its buffer, whole, and its slot
  // zeroed again; it is kMoved from then on.
  void take_out(size_t i);
  // A kInPlace message whose window is about to close: its payload back to
  // its buffer, whole, the slot left as it is (it holds this packet's own
  // bytes); kMoved from then on.
  void copy_out(size_t i);
  // A kInPlace message as the parser would give it, the payload a view into
  // the mapping.
  ChannelPacket in_place(size_t i) const;

 private:
  void move_back(size_t i, size_t len);

  iovec iov_[kMaxMessages][3] = {};
  DirectSlot slots_[kMaxMessages] = {};
  uint8_t* buffers_[kMaxMessages] = {};
  size_t count_ = 0;
  Landing landing_[kMaxMessages] = {};
};

// One GRO train (equal segments of a sender, one message) scattered into
// consecutive slots: each segment's packet header into a header buffer of its
// own, its payload into its slot, and what the slots do not take into the
// spill. Either every segment is the packet of its slot, or the train is put
// back together whole, in order, and the slots it touched are zeroed again.
class DirectTrain {
 public:
  static constexpr size_t kMaxSegments = 64;

  // Points m's iovec (msg_iov, msg_iovlen) at the slots and then at the
  // spill, capacity bytes. The segments' headers go into this object.
  void prepare(msghdr* m, uint8_t* spill, size_t capacity, const DirectSlot* slots,
               size_t slot_count);

  // Once len bytes came in segments of seg bytes (the train's datagram size;
  // len when the message was one datagram): kInPlace when every segment is
  // its slot's packet and none spilt; else kMoved, the train now whole in
  // whole[0, len) (at least len bytes), or kWhole when it had no slot.
  Landing settle(size_t len, size_t seg, bool cut, uint8_t* whole);

  // After kInPlace: the segments and each as the parser would give it.
  size_t segments() const { return segments_; }
  // A kInPlace train that must not stay in the file after all: put back
  // together in whole[0, len) as settle would have, its slots zeroed again.
  void take_out(size_t len, uint8_t* whole);
  ChannelPacket in_place(size_t i) const;

 private:
  iovec iov_[2 * kMaxSegments + 1] = {};
  uint8_t headers_[kMaxSegments][kPacketHeaderSize] = {};
  DirectSlot slots_[kMaxSegments] = {};
  size_t slot_count_ = 0;
  size_t segments_ = 0;
};

}  // namespace norrel
