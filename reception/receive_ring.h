// Messages taken from a data channel's socket and not yet handled, in the
// order the socket gave them. One thread, the drain, only receives into free
// slots, so that a slow write never leaves datagrams waiting in the kernel;
// the channel's worker handles the filled slots and frees them.
//
// Thread contract: exactly one drain thread calls the drain side, exactly one
// worker the worker side; stop() may come from either.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace norrel {

class ReceiveRing {
 public:
  // Control message space per slot: arrival interface, train size, drops.
  static constexpr size_t kControlSize = 128;
  // A sleeping worker is woken once this many messages wait (at most a
  // quarter of the ring), or once the oldest has waited kWakeDelayNs: at low
  // rates it handles them in one go.
  static constexpr uint64_t kWakeCount = 64;
  static constexpr int64_t kWakeDelayNs = 1'000'000;

  // slots (rounded up to a power of two) message buffers of capacity bytes
  // each, on fresh anonymous pages (resident only where a message landed).
  // nullptr when there is no memory for them.
  static std::unique_ptr<ReceiveRing> make(size_t slots, size_t capacity);
  ~ReceiveRing();
  ReceiveRing(const ReceiveRing&) = delete;
  ReceiveRing& operator=(const ReceiveRing&) = delete;

  size_t slots() const { return slots_; }
  size_t capacity() const { return capacity_; }

  // Slot seq's message header, buffer and sender address.
  mmsghdr* message(uint64_t seq) { return &msgs_[seq & mask_]; }
  uint8_t* data(uint64_t seq) { return data_ + (seq & mask_) * capacity_; }
  const sockaddr_in& from(uint64_t seq) const { return from_[seq & mask_]; }

  // ---- drain side ----
  // The free run from the next slot to fill, at most max long: *seq its
  // first, returns its length (0: the ring is full). Each message header of
  // it is ready for recvmmsg.
  size_t free_run(uint64_t* seq, size_t max);
  // No slot is free.
  bool full() const {
    return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) == slots_;
  }
  // n slots of the free run are filled, received at now_ns (steady clock).
  void publish(size_t n, int64_t now_ns);
  // Wakes a sleeping worker when messages wait long or many enough; returns
  // how long the drain may block before it must look again (-1: no bound).
  int64_t nudge(int64_t now_ns);
  // Blocks until a slot is free, stop() or the bound (ms) passes. Wakes the
  // worker first: a full ring is the worker's to empty.
  void wait_for_space(int bound_ms);
  // The drain has ended; s tells why when it was not stop().
  void finish(const Status& s);
  // The socket's count of kernel drops, read while every message received
  // before it has been published: it belongs after those messages, not
  // before them.
  void mark_drops(uint32_t count);

  // ---- worker side ----
  // The filled run from the next slot to handle: *seq its first.
  size_t filled_run(uint64_t* seq) const;
  // n slots of the filled run are handled and free again.
  void release(size_t n);
  // Blocks until a message waits, the drain ends or the bound (ms) passes.
  // True when a message waits.
  bool wait_for_data(int bound_ms);
  // The last marked drop count, once every message published before its
  // mark is handled (false: none due yet).
  bool marked_drops(uint32_t* count) const;
  // When the drain ended on its own, with what.
  bool finished(Status* why) const;
  // Steady-clock time of the last receive that got a message (0: none yet).
  int64_t last_receive_ns() const { return last_receive_ns_.load(std::memory_order_acquire); }

  // Whether the worker is in wait_for_data now.
  bool worker_asleep() const { return worker_sleeps_.load(std::memory_order_seq_cst); }

  // Asks the drain to end; wakes whichever side sleeps.
  void stop();
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

 private:
  ReceiveRing() = default;

  size_t slots_ = 0, mask_ = 0, capacity_ = 0, map_size_ = 0;
  uint64_t wake_count_ = kWakeCount;
  void* map_ = nullptr;
  uint8_t* data_ = nullptr;
  sockaddr_in* from_ = nullptr;
  uint8_t* control_ = nullptr;
  iovec* iov_ = nullptr;
  mmsghdr* msgs_ = nullptr;

  std::atomic<uint64_t> head_{0};  // next slot to fill (written by the drain)
  std::atomic<uint64_t> tail_{0};  // next slot to handle (written by the worker)
  std::atomic<int64_t> last_receive_ns_{0};
  // The marked drop count (high half) and the low half of head_ when marked.
  std::atomic<uint64_t> drops_mark_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  Status why_;  // written before finished_ is set

  // Sleeping is said before the ring is looked at again under the lock, and
  // the other side looks at the flag after it moved its index (seq_cst on
  // both): a wake-up is never lost. The lock guards no field: it orders the
  // sleeps and the wake-ups.
  Mutex mu_;
  std::condition_variable data_cv_, space_cv_;
  std::atomic<bool> worker_sleeps_{false};
  std::atomic<bool> drain_sleeps_{false};
  // Drain-only: the first message the worker has not been told of.
  bool untold_ = false;
  int64_t untold_since_ns_ = 0;
};

}  // namespace norrel
