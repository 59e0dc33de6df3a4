// The receive of one data channel straight into its files: each record
// being received has a MappedWindow over its temporary file, each recvmmsg
// batch gets the slots where the active record's next packets are expected
// (DirectBatch), and a packet that landed in its slot needs no write.
//
// What keeps a file true:
// - slots are planned only for packets the record has not counted, on the
//   packet grid, in a file that held nothing at its start, so a slot holds
//   zeros until its packet is counted; a stray is taken back out of its slot
//   (the slot zeroed) before anything of its batch is stored;
// - a record that stores a packet off the grid gets no more slots;
// - a window is only opened where the pass was promised its whole size on
//   TempDir, because its reservations run ahead of what has arrived;
// - a record's window is ended before the record's files are closed, and its
//   packets still in place in the batch being handled are copied out first,
//   so that nothing points into an unmapped window.
//
// Thread contract: belongs to the Receiver of one receiver thread; the
// WindowFiller it adds windows to runs on a thread of its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "platform/mapped_window.h"
#include "reception/direct_batch.h"
#include "reception/rx_block.h"
#include "reception/wire.h"

namespace norrel {

class DirectReceive {
 public:
  static constexpr size_t kMaxMessages = DirectBatch::kMaxMessages;

  DirectReceive() = default;
  // Windows still open are closed at their stored ends. The filler's thread
  // must have ended.
  ~DirectReceive();
  DirectReceive(const DirectReceive&) = delete;
  DirectReceive& operator=(const DirectReceive&) = delete;

  // The body of the thread that keeps the windows ready ahead of the writes.
  void run_filler(const std::stop_token& stop) { filler_.run(stop); }

  // Right after b, in slot, started: a window where its file may have one.
  // A TempDir that cannot reserve blocks is said once per start of the
  // service; the record is then written with pwritev.
  void open(int slot, const RxBlock& b);
  bool has_window(int slot) const { return slot >= 0 && slot < kBlockTableSize && w_[slot].window; }

  // ---- one batch ----
  // Points the iovecs of msgs[0, count) (buffers of capacity bytes, stride
  // apart; seq: the first one's number in the caller's ring) at the slots of
  // the active record's next packets.
  void prepare(const RxBlock* table, uint64_t seq, mmsghdr* msgs, uint8_t* buffers, size_t stride,
               size_t capacity, size_t count);
  // After recvmmsg returned n: strays out of their slots. Returns them.
  size_t settle(const mmsghdr* msgs, size_t n);
  // The index in the batch of the caller's message seq; -1: not received in
  // this batch.
  int index(uint64_t seq) const {
    return seq >= batch_seq_ && seq - batch_seq_ < settled_ ? int(seq - batch_seq_) : -1;
  }
  // Message i landed in its slot (and is still there): its packet, the
  // payload a view into the file's mapping.
  bool in_place(size_t i, ChannelPacket* out) const;
  // Message i must not stay in the file (not ours to take): its buffer gets
  // it whole, its slot zeros again. Only before anything of the batch is
  // stored.
  void take_out(size_t i);
  // Message i has been handled.
  void handled(size_t i);
  // The batch is done: the active window follows the writes.
  void end_batch();

  // ---- storing, for the record b in slot ----
  // Where pkt's bytes can go through the window: it is in place, or its
  // bytes lie in the window's ready part.
  bool covers(int slot, const ChannelPacket& pkt) const;
  // Stores pkt through the window (a copy unless in place); false when its
  // bytes are no longer in the ready part (write them with pwritev).
  bool put(int slot, const RxBlock& b, const ChannelPacket& pkt);
  // pkt goes to the file by pwritev.
  void written(int slot, const RxBlock& b, const ChannelPacket& pkt);
  // Before b's files are closed: copies its packets still in place in this
  // batch out to their buffers, stops its filling and closes its window at
  // its stored end.
  void end(int slot);

  // Fills every window as far as it wants, on the caller's thread: for a
  // receiver whose filler thread does not run (tests).
  void fill_all();

  // Payloads received in their slots, and datagrams taken back out of them.
  uint64_t in_place_count() const { return in_place_; }
  uint64_t fixups() const { return fixups_; }

 private:
  struct Entry {
    std::shared_ptr<MappedWindow> window;
    uint32_t id = 0;
    uint32_t packet_size = 0;
    uint32_t fsize = 0;
    uint64_t stored_end = 0;
    bool off_grid = false;
  };
  void track(int slot, const RxBlock& b, const ChannelPacket& pkt);

  WindowFiller filler_;
  Entry w_[kBlockTableSize];
  DirectBatch batch_;
  DirectSlot slots_[kMaxMessages] = {};
  int batch_slot_ = -1;  // the record the batch's slots belong to
  size_t batch_count_ = 0;
  size_t settled_ = 0;  // messages received in the batch
  uint64_t batch_seq_ = 0;
  bool handled_[kMaxMessages] = {};
  int active_ = -1;  // the record of the last packet stored
  uint32_t next_ = 0;
  uint64_t in_place_ = 0;
  uint64_t fixups_ = 0;
};

}  // namespace norrel
