#include "reception/direct_receive.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "core/log.h"
#include "platform/mapped_window.h"
#include "platform/status.h"
#include "reception/direct_batch.h"
#include "reception/rx_block.h"
#include "reception/wire.h"

namespace norrel {
namespace {

// A fact about TempDir's file system: said once per start of the service.
std::atomic<bool> no_reserve_said{false};

// The slot the packet grid gives pkt: packet n at n * packet_size, the last
// one what is left of the file.
bool on_grid(const ChannelPacket& pkt, uint32_t packet_size, uint32_t fsize) {
  const uint64_t at = uint64_t(pkt.number) * packet_size;
  return at == pkt.offset && at < fsize &&
         pkt.length == std::min<uint64_t>(packet_size, fsize - at);
}

}  // namespace

DirectReceive::~DirectReceive() {
  for (Entry& e : w_) {
    if (!e.window) continue;
    filler_.remove(e.window.get());
    (void)e.window->close(e.stored_end);
  }
}

void DirectReceive::open(int slot, const RxBlock& b) {
  if (slot < 0 || slot >= kBlockTableSize) return;
  Entry& e = w_[slot];
  if (e.window) end(slot);
  // The reservations run ahead of the packets: only where all of the file
  // was promised room. A file that holds bytes already (a continued pass)
  // has places this pass has not counted that are not zeros.
  if (b.fsize == 0 || b.packet_size == 0 || b.temp_file < 0 || b.more_room_at != UINT64_MAX) return;
  struct stat st {};
  if (fstat(b.temp_file, &st) != 0 || st.st_size != 0) return;
  std::shared_ptr<MappedWindow> w;
  if (Status s = MappedWindow::open(b.temp_file, b.fsize, MappedWindow::Options{}, &filler_, &w);
      !s.ok()) {
    // Other failures (a file size limit, a full disk) are the pwritev's to
    // meet and say.
    if (s.error() == EOPNOTSUPP && !no_reserve_said.exchange(true, std::memory_order_relaxed)) {
      errno = s.error();
      log_write(kLogInfo,
                "receiver: TempDir cannot reserve blocks (%s: errno %d, %m): payloads written "
                "with pwritev (receiver_thread)",
                s.step(), s.error());
    }
    return;
  }
  e = Entry{};
  e.window = w;
  e.id = b.id;
  e.packet_size = b.packet_size;
  e.fsize = b.fsize;
  filler_.add(std::move(w));
}

void DirectReceive::fill_all() {
  for (bool busy = true; busy;) {
    busy = false;
    for (Entry& e : w_)
      if (e.window) busy |= e.window->fill_step();
  }
}

void DirectReceive::prepare(const RxBlock* table, uint64_t seq, mmsghdr* msgs, uint8_t* buffers,
                            size_t stride, size_t capacity, size_t count) {
  batch_seq_ = seq;
  batch_count_ = std::min(count, kMaxMessages);
  settled_ = 0;
  std::fill(handled_, handled_ + kMaxMessages, false);
  batch_slot_ = -1;
  size_t n = 0;
  if (active_ >= 0 && w_[active_].window && !w_[active_].off_grid) {
    const Entry& e = w_[active_];
    const RxBlock& b = table[active_];
    if (b.in_use == 1 && b.started == 1 && b.id == e.id) {
      n = plan_direct_slots(
          *e.window, e.id, e.packet_size, e.fsize, next_, batch_count_,
          [&b](uint32_t k) { return !b.counted.holds(k) || b.counted.marked(k); }, slots_);
    }
    if (n > 0) batch_slot_ = active_;
  }
  batch_.prepare(msgs, buffers, stride, capacity, slots_, n, batch_count_);
}

size_t DirectReceive::settle(const mmsghdr* msgs, size_t n) {
  settled_ = std::min(n, batch_count_);
  if (batch_slot_ < 0) return 0;
  const size_t moved = batch_.settle(msgs, settled_);
  fixups_ += moved;
  return moved;
}

bool DirectReceive::in_place(size_t i, ChannelPacket* out) const {
  if (batch_slot_ < 0 || i >= settled_ || batch_.landing(i) != Landing::kInPlace) return false;
  *out = batch_.in_place(i);
  return true;
}

void DirectReceive::take_out(size_t i) {
  if (batch_slot_ >= 0 && i < settled_) batch_.take_out(i);
}

void DirectReceive::handled(size_t i) {
  if (i < kMaxMessages) handled_[i] = true;
}

void DirectReceive::end_batch() {
  batch_slot_ = -1;
  settled_ = 0;
  if (active_ >= 0 && w_[active_].window) w_[active_].window->advance(next_);
}

bool DirectReceive::covers(int slot, const ChannelPacket& pkt) const {
  if (!has_window(slot)) return false;
  const MappedWindow& w = *w_[slot].window;
  return w.maps(pkt.payload.data(), pkt.offset) || w.writable(pkt.offset, pkt.length) != nullptr;
}

bool DirectReceive::put(int slot, const RxBlock& b, const ChannelPacket& pkt) {
  if (!has_window(slot)) return false;
  MappedWindow& w = *w_[slot].window;
  if (w.maps(pkt.payload.data(), pkt.offset)) {
    ++in_place_;
  } else {
    uint8_t* at = w.writable(pkt.offset, pkt.length);
    if (!at) return false;  // the ready part moved on meanwhile
    std::memmove(at, pkt.payload.data(), pkt.length);
  }
  track(slot, b, pkt);
  return true;
}

void DirectReceive::written(int slot, const RxBlock& b, const ChannelPacket& pkt) {
  if (has_window(slot)) track(slot, b, pkt);
}

void DirectReceive::track(int slot, const RxBlock& b, const ChannelPacket& pkt) {
  Entry& e = w_[slot];
  e.stored_end = std::max<uint64_t>(e.stored_end, uint64_t(pkt.offset) + pkt.length);
  // Bytes off the grid may lie in a slot not yet counted, which a stray's
  // zeros would then destroy.
  if (!on_grid(pkt, e.packet_size, e.fsize) || b.id != e.id) {
    e.off_grid = true;
    if (active_ == slot) active_ = -1;
    return;
  }
  active_ = slot;
  next_ = pkt.offset + pkt.length;
}

void DirectReceive::end(int slot) {
  if (!has_window(slot)) return;
  Entry& e = w_[slot];
  if (batch_slot_ == slot) {
    // Messages of this batch still in place would point into a window that
    // is gone; their bytes are their packets' own, so the slots stay.
    for (size_t i = 0; i < settled_; ++i)
      if (!handled_[i]) batch_.copy_out(i);
    batch_slot_ = -1;
  }
  filler_.remove(e.window.get());
  (void)e.window->close(e.stored_end);
  e = Entry{};
  if (active_ == slot) active_ = -1;
}

}  // namespace norrel
