#include "reception/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/status.h"
#include "reception/block.h"
#include "reception/channel_socket.h"
#include "reception/delivery.h"
#include "reception/direct_receive.h"
#include "reception/disk_guard.h"
#include "reception/file_names.h"
#include "reception/receive_ring.h"

namespace norrel {

Receiver::Receiver(Station& st, ChannelKey channel)
    : st_(st), table_(new RxBlock[kBlockTableSize]), health_(st.health()), channel_key_(channel) {
  if (health_) channel_ = health_->channel(channel);
}

Receiver::~Receiver() {
  keep_open_records("receiver ended");
  if (early_.size() > 0) {
    ChannelBatch left;
    left.early_dropped = uint32_t(early_.size());
    channel_.add(left);
  }
  delete[] table_;
}

size_t Receiver::in_use() const {
  size_t n = 0;
  for (int i = 0; i < kBlockTableSize; ++i) n += table_[i].in_use == 1;
  return n;
}

bool Receiver::holds_progress() const {
  for (int i = 0; i < kBlockTableSize; ++i) {
    const RxBlock& b = table_[i];
    if (b.in_use == 1 && b.bytes_received > 0 && uint64_t(b.bytes_received) * 4 >= b.fsize)
      return true;
  }
  return false;
}

void Receiver::handle_datagram(const uint8_t* data, size_t size, uint32_t sender_addr_net) {
  Datagram d;
  d.data = data;
  d.size = size;
  d.sender_addr_net = sender_addr_net;
  handle_batch(&d, 1);
}

void Receiver::handle_batch(const Datagram* d, size_t n) {
  now_ = st_.clock().monotonic_seconds();
  for (size_t i = 0; i < n; ++i) {
    batch_.bytes += d[i].size;
    // Outside AcceptFrom a datagram only drives the sweep (the kernel drops
    // most of them already: the channel is joined for its senders only).
    if (d[i].take && st_.accepts(d[i].sender_addr_net)) handle_one(d[i]);
    if (d[i].direct >= 0 && direct_) direct_->handled(size_t(d[i].direct));
    sweep_at(now_, false);
  }
  flush_run();  // the buffers are the caller's again
  for (int i = 0; direct_lines_ != 0 && i < kBlockTableSize; ++i)
    if (direct_lines_ & (1u << i)) {
      direct_lines_ &= ~(1u << i);
      if (table_[i].in_use == 1 && table_[i].seq_file >= 0) (void)seq_flush(&table_[i]);
    }
  if (early_.size() > 0) batch_.early_dropped += early_.expire(now_);
  batch_.datagrams += uint32_t(n);
  if (health_) {
    update_receptions();
    channel_.add(batch_);
  }
  batch_ = {};
}

DirectReceive* Receiver::receive_direct() {
  if (!direct_) direct_.reset(new (std::nothrow) DirectReceive);
  return direct_.get();
}

void Receiver::end_direct(RxBlock* b) {
  if (direct_) direct_->end(int(b - table_));
}

void Receiver::count_kernel_drops(uint32_t dropped) {
  if (dropped == 0) return;
  ChannelBatch drops;
  drops.kernel_drops = dropped;
  channel_.add(drops);
  for (int i = 0; i < kBlockTableSize; ++i)
    if (table_[i].in_use == 1) table_[i].kernel_drops += dropped;
}

void Receiver::list_reception(RxBlock* b) {
  int slot = int(b - table_);
  b->channel_group = channel_key_.group;
  b->channel_port = channel_key_.port;
  if (!health_) return;
  ReceptionInfo info;
  info.name = b->fname;
  info.sender = ntohl(b->sender_addr);
  info.channel = channel_key_;
  info.id = b->id;
  info.size = b->fsize;
  receptions_[slot] = health_->open_reception(info);
  listed_id_[slot] = b->id;
}

void Receiver::update_receptions() {
  for (int i = 0; i < kBlockTableSize; ++i) {
    if (!receptions_[i]) continue;
    const RxBlock& b = table_[i];
    if (b.in_use != 1 || b.id != listed_id_[i])
      receptions_[i].release();
    else
      receptions_[i].set_bytes(b.bytes_received);
  }
}

void Receiver::handle_one(const Datagram& d) {
  ChannelPacket pkt;
  const bool in_place = d.direct >= 0 && direct_ && direct_->in_place(size_t(d.direct), &pkt);
  if (!in_place && !parse_channel_packet(std::span<const uint8_t>(d.data, d.size), &pkt)) {
    ++batch_.dropped_packets;
    return;
  }
  if (pkt.type == kPacketData) {
    RxBlock* b = find_block(table_, pkt.id);
    if (!b) {
      hold_early(pkt);
      return;
    }
    if (b->started != 1) return;
    take_data(b, pkt);
  } else if (pkt.type == kPacketHeader) {
    ++batch_.header_packets;
    RxBlock* held = find_block(table_, pkt.id);
    if (held && (pkt.header.rcv_flags & 2) && passed_over(int(held - table_))) {
      // The channel passed this record over: its header now begins the pass
      // that continues it. (A fresh pass would empty the files that the
      // repair of this one may be reading.)
      flush_run();
      end_passed_over(held, "a new pass begins");
      held = nullptr;
    }
    if (!held) {
      flush_run();  // what a start logs comes after the failures of earlier packets
      RxBlock* b = nullptr;
      if (pass_already_delivered(st_, pkt.header))
        count_skipped(pkt.id);
      else if (make_room(pkt.id, d.sender_addr_net))
        b = create_block(st_, pkt.header, table_, d.sender_addr_net);
      if (b && start_block(st_, b) == 1) {
        b->last_packet_time = now_ = st_.clock().monotonic_seconds();
        heard_[b - table_] = {stored_, stored_, 0};
        list_reception(b);
        if (direct_) direct_->open(int(b - table_), *b);
        unsettle(b->id);
        take_early(b);
      } else {
        if (b) block_release(b);
        settle(pkt.id);
        batch_.early_dropped += early_.forget(pkt.id);  // nothing will take them
      }
    }
  }
}

bool Receiver::passed_over(int slot) const {
  const Heard& h = heard_[slot];
  const uint64_t missed = stored_ - h.last;          // the others' packets since its last
  const uint64_t others = h.last - h.start - h.own;  // theirs while it got its own
  // As many as its share of the channel would have brought kQuietShare of its
  // own in: a record that still receives misses that many only when it loses
  // them all in a row. Its share starts as if it had had one packet in
  // eight, a fair share of the table, so that a record with little history
  // is judged as one of eight interleaved files.
  return missed >= kQuietPacketsMin &&
         missed * (h.own + 1) >= kQuietShare * (others + kBlockTableSize - 1);
}

bool Receiver::make_room(uint32_t id, uint32_t sender_addr_net) {
  if (table_admits(st_, table_, sender_addr_net)) return true;
  int quietest = -1;
  for (int i = 0; i < kBlockTableSize; ++i)
    if (table_[i].in_use == 1 && passed_over(i) &&
        (quietest < 0 || heard_[i].last < heard_[quietest].last) &&
        table_admits(st_, table_, sender_addr_net, &table_[i]))
      quietest = i;
  if (quietest < 0) {
    ++batch_.headers_no_slot;
    log_no_free_slot(st_, id, in_use() == size_t(kBlockTableSize));
    return false;
  }
  // A server moves on to its next file without a word: a record the channel
  // has passed over has had its transmission.
  end_passed_over(&table_[quietest], "slot given to transmission " + std::to_string(id));
  return true;
}

void Receiver::end_passed_over(RxBlock* b, const std::string& why) {
  log_write(kLogInfo, "file %s: none of the last %llu packets, %s (receiver_thread)",
            base_name(b->temp_path).c_str(),
            static_cast<unsigned long long>(stored_ - heard_[b - table_].last), why.c_str());
  end_direct(b);
  block_clear_file(st_, b);
  now_ = st_.clock().monotonic_seconds();  // a delivery may have run a post-command
}

void Receiver::count_skipped(uint32_t id) {
  // Repeats of one header, and headers resent during one pass, are one pass.
  int slot = 0;
  for (int i = 0; i < kBlockTableSize; ++i) {
    if (skipped_[i].id == id && skipped_[i].at != 0) {
      bool same_pass = now_ - skipped_[i].at <= kSamePassSeconds;
      skipped_[i].at = now_;
      if (!same_pass) ++batch_.passes_skipped;
      return;
    }
    if (skipped_[i].at < skipped_[slot].at) slot = i;
  }
  skipped_[slot] = {id, now_};
  ++batch_.passes_skipped;
}

bool Receiver::take_data(RxBlock* b, const ChannelPacket& pkt) {
  if (!block_packet_fits(*b, pkt)) {
    ++batch_.dropped_packets;
    return false;
  }
  Heard& h = heard_[b - table_];
  store(b, pkt);
  h.last = ++stored_;
  ++h.own;
  return true;
}

void Receiver::hold_early(const ChannelPacket& pkt) {
  if (settled(pkt.id)) return;
  uint32_t given_up = 0;
  if (early_.hold(pkt, now_, &given_up))
    ++batch_.early_held;
  else
    ++batch_.early_dropped;
  batch_.early_dropped += given_up;
}

void Receiver::take_early(RxBlock* b) {
  const uint32_t id = b->id;
  if (!early_.holds(id)) return;
  uint32_t stored = 0;
  early_.each(id, [&](const ChannelPacket& p) {
    if (b->in_use != 1 || b->id != id || b->started != 1) return false;  // the pass ended
    stored += take_data(b, p);
    return true;
  });
  flush_run();  // the held payloads are written before their room is given up
  const uint32_t held = early_.forget(id);
  batch_.early_stored += stored;
  batch_.early_dropped += held - stored;
}

void Receiver::settle(uint32_t id) {
  Settled* slot = nullptr;
  for (Settled& s : settled_) {
    if (s.used && s.id == id) {
      slot = &s;
      break;
    }
    // A free entry, else the one quiet the longest.
    if (!slot || (slot->used && (!s.used || s.at < slot->at))) slot = &s;
  }
  *slot = Settled{id, now_, true};
}

void Receiver::unsettle(uint32_t id) {
  for (Settled& s : settled_)
    if (s.used && s.id == id) s.used = false;
}

bool Receiver::settled(uint32_t id) {
  for (Settled& s : settled_) {
    if (!s.used || s.id != id) continue;
    if (now_ - s.at > int64_t(st_.settings().MCLeaveTimeout)) {
      s.used = false;
      return false;
    }
    s.at = now_;
    return true;
  }
  return false;
}

// ---- packet storage ---------------------------------------------------------

bool block_packet_fits(const RxBlock& b, const ChannelPacket& pkt) {
  return pkt.offset < 0x80000000u && uint64_t(pkt.offset) + pkt.length <= b.fsize &&
         b.counted.holds(pkt.number);
}

bool block_count_packet(RxBlock* b, const ChannelPacket& pkt) {
  // A repeated packet was counted when it first came, however late that was.
  if (!b->counted.holds(pkt.number) || !b->counted.mark(pkt.number)) return false;
  b->bytes_received += pkt.length;
  if (pkt.number >= b->next_packet) b->next_packet = pkt.number + 1;
  ++b->packets_received;
  b->largest_packet = std::max(b->largest_packet, pkt.length);
  return b->save_mode >= 2 && b->seq_file >= 0;
}

void block_list_packet(RxBlock* b, uint32_t number, uint32_t length) {
  seq_add_line(b, number, length);
}

Status block_write_payloads(RxBlock* b, iovec* iov, int count, off_t offset) {
  if (b->close_failed || b->temp_file < 0) return Status::Error("pwritev", EBADF);
  while (count > 0) {
    ssize_t w = pwritev(b->temp_file, iov, std::min(count, IOV_MAX), offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Status::Error("pwritev", errno);
    size_t left = size_t(w);
    offset += w;
    // Short write: step over what went out, then write the rest.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      // A write that takes nothing more is a full disk.
      if (w == 0 && iov->iov_len > 0) return Status::Error("pwritev", ENOSPC);
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Status::Ok();
}

bool block_room_for_more(Station& st, RxBlock* b) {
  if (b->bytes_received < b->more_room_at) return true;
  if (temp_space_more(st, st.live().get()->MinFreeMB, b->id, b->fsize, b->temp_path,
                      b->bytes_received, &b->more_room_at))
    return true;
  count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kOther);
  block_release(b);
  return false;
}

// The write is deferred: counting, the .SEQ line and the completion happen at
// once, in the order the packets came.
void Receiver::store(RxBlock* b, const ChannelPacket& pkt) {
  if (b->close_failed || b->temp_file < 0) {
    flush_run();
    if (b->in_use == 1) discard_failed(b, Status::Error("pwritev", EBADF));
    return;
  }
  if (b->bytes_received >= b->more_room_at) {
    // What it has received goes to the file before the pass may be discarded.
    if (!flush_run() && b->in_use != 1) return;
    if (!block_room_for_more(st_, b)) return;
  }
  const int slot = int(b - table_);
  bool put = false;
  if (direct_ && direct_->covers(slot, pkt)) {
    // Writes keep the arrival order: what waits for pwritev goes first.
    if (run_block_ && !flush_run() && b->in_use != 1) return;
    put = direct_->put(slot, *b, pkt);
  }
  if (put) {
    // Its bytes are in the file: the line may follow at once.
    if (block_count_packet(b, pkt)) {
      block_list_packet(b, pkt.number, pkt.length);
      direct_lines_ |= 1u << slot;
    }
  } else {
    if (run_block_ && (run_block_ != b || run_end_ != pkt.offset || run_count_ == kRunMax)) {
      // Writes keep the arrival order, so overlapping packets land as before.
      if (!flush_run() && b->in_use != 1) return;  // this record was discarded
    }
    if (!run_block_) {
      run_block_ = b;
      run_offset_ = run_end_ = pkt.offset;
      run_count_ = 0;
      run_line_count_ = 0;
    }
    run_iov_[run_count_++] = {const_cast<uint8_t*>(pkt.payload.data()), pkt.length};
    run_end_ += pkt.length;
    if (block_count_packet(b, pkt)) run_lines_[run_line_count_++] = {pkt.number, pkt.length};
    if (direct_) direct_->written(slot, *b, pkt);
  }
  if (b->bytes_received == b->fsize) {
    settle(b->id);  // its late and repeated packets are not held
    if (flush_run()) {
      end_direct(b);
      block_clear_file(st_, b);
    }
    now_ = st_.clock().monotonic_seconds();  // a delivery may have run a post-command
    return;                                  // b ended either way: no time stamp
  }
  b->last_packet_time = now_;
}

bool Receiver::flush_run() {
  RxBlock* b = run_block_;
  if (!b) return true;
  run_block_ = nullptr;
  if (b->in_use != 1 || b->started != 1) return true;  // ended meanwhile: nothing to write to
  if (Status written = block_write_payloads(b, run_iov_, run_count_, off_t(run_offset_));
      !written.ok()) {
    discard_failed(b, written);
    return false;
  }
  // The lines of these bytes reach the .SEQ now, with one write: a pass cut
  // short leaves a .SEQ that lists what its file holds.
  for (int i = 0; i < run_line_count_; ++i)
    block_list_packet(b, run_lines_[i].number, run_lines_[i].length);
  (void)seq_flush(b);  // lines that failed are dropped, the bytes stay
  return true;
}

void Receiver::discard_failed(RxBlock* b, const Status& failed) {
  std::string name = base_name(b->temp_path);
  errno = failed.error();
  log_write(kLogErr, "file %s: write failed %m, pass discarded (block_write_packet)", name.c_str());
  count_pass(st_, *b, FileOutcome::kDeleted, DeleteReason::kOther);
  settle(b->id);
  end_direct(b);
  block_release(b);
}

void Receiver::sweep(bool force) {
  const int64_t now = st_.clock().monotonic_seconds();
  sweep_at(now, force);
  flush_run();
  if (early_.size() > 0) {
    ChannelBatch expired;
    expired.early_dropped = early_.expire(now);
    channel_.add(expired);
  }
}

void Receiver::sweep_at(int64_t now, bool force) {
  auto silent = [&](const RxBlock& b) {
    return b.in_use == 1 &&
           (force || now - b.last_packet_time > int64_t(st_.settings().MCLeaveTimeout));
  };
  bool any = false;
  for (int i = 0; i < kBlockTableSize; ++i) any |= silent(table_[i]);
  if (!any) return;
  flush_run();  // a pass ends with all its bytes on disk
  for (int i = 0; i < kBlockTableSize; ++i)
    if (silent(table_[i])) {
      settle(table_[i].id);
      end_direct(&table_[i]);
      block_clear_file(st_, &table_[i]);
    }
  now_ = st_.clock().monotonic_seconds();
}

void Receiver::keep_open_records(const char* reason) {
  flush_run();
  for (int i = 0; i < kBlockTableSize; ++i) {
    RxBlock* b = &table_[i];
    if (b->in_use != 1) continue;
    end_direct(b);
    if (b->started == 1 && b->temp_file >= 0) {
      fdatasync(b->temp_file);
      close(b->temp_file);
    }
    if (b->seq_file >= 0) {
      (void)seq_flush(b);
      close(b->seq_file);
    }
    b->temp_file = -1;
    b->seq_file = -1;
    b->started = 0;
    log_write(kLogInfo, "file %s kept for a later pass (%s): %s%s, %u of %u KB (receiver_thread)",
              base_name(b->temp_path).c_str(), reason, b->fdir, b->fname, b->bytes_received / 1024,
              b->fsize / 1024);
    log_kernel_drops(*b, "receiver_thread");
    count_pass(st_, *b, FileOutcome::kKept, DeleteReason::kNone);
    block_release(b);  // files closed: only frees the slot and the claim
  }
}

namespace {

// With UDP_GRO the kernel hands over a train of same-sized datagrams of one
// sender as one message of up to 64 KiB; it is cut back into datagrams here.
constexpr size_t kMessageBuffer = 65536;
constexpr size_t kMaxSegments = 64;
// Datagrams handed to the Receiver at once: a batch of whole trains.
constexpr size_t kListSize = kReceiveBatch * kMaxSegments;
// Without trains a message is one datagram: room for the longest taken, and
// more, so that a longer one shows as cut.
constexpr size_t kDatagramBuffer = 20480;
static_assert(kDatagramBuffer > kReceiveBufferSize);
// Trains are received and handled on the one thread: their payloads are
// still in its cache when they are written. The ring is then one batch.
// Without trains a drain thread receives ahead of the worker; single
// datagrams touch a page of their buffers (4 MiB resident at most).
constexpr size_t kTrainSlots = 64;
constexpr size_t kDatagramSlots = 1024;

// The loop of one joined channel: hands what the ring holds to the Receiver,
// receives (itself, or through a drain thread of its own) and ends on
// silence, stop or a failed receive.
class ChannelLoop {
 public:
  // direct (may be null): the payloads go into their files' mappings;
  // in_place: received there by this thread, which then has no drain.
  ChannelLoop(Station& st, ChannelSocket& sock, Receiver& rx, Datagram* list, ReceiveRing& ring,
              std::stop_token stop, DirectReceive* direct, bool in_place)
      : st_(st),
        sock_(sock),
        rx_(rx),
        list_(list),
        ring_(ring),
        stop_(std::move(stop)),
        drops_(sock.fd()),
        reader_(sock.fd(), st.clock()),
        // Without trains the socket gets a drain thread of its own, where it
        // can run beside the worker: on one CPU it would only add switches.
        inline_receive_(sock.trains() || usable_cpus() < 2 || in_place),
        limit_ns_(int64_t(st.settings().MCLeaveTimeout) * 1'000'000'000),
        direct_(direct),
        in_place_(direct && in_place) {}

  // Runs the channel to its end; the open records are then ended (silence)
  // or kept for a later pass.
  void run();

 private:
  void start_drain();
  // The thread that makes the files' pages ready ahead of the writes.
  void start_filler();
  void stop_filler();
  // Payloads that landed in their files but are not to be taken leave them
  // before anything of the batch is stored.
  void take_out_strangers(uint64_t seq, size_t count);
  // One turn of the loop; false when the loop ends.
  bool turn();
  // Waits for messages (or receives them) up to bound_ms; false when the
  // loop ends.
  bool wait(int bound_ms);
  // Hands the messages [seq, seq + count) of the ring to the Receiver.
  void handle_messages(uint64_t seq, size_t count);
  // Adds the datagrams of message seq (cut from its train) to the list of n
  // and returns the list's new length; a full list is handled first.
  size_t add_datagrams(uint64_t seq, const MessageControl& c, size_t n);
  // The drops at the end of a burst, which no message tells of.
  void take_quiet_drops() { rx_.count_kernel_drops(drops_.when_quiet(inline_receive_, ring_)); }
  // Wakes whichever side waits at once: a receive blocked in the kernel
  // returns when the socket is shut for reading.
  void end_receiving() {
    ring_.stop();
    ::shutdown(sock_.fd(), SHUT_RD);
  }
  void receive_failed(const Status& why) {
    report_channel_failure(sock_.text(), why, "left");
    kept_reason_ = "receive failed";
  }

  Station& st_;
  ChannelSocket& sock_;
  Receiver& rx_;
  Datagram* list_;  // kListSize
  ReceiveRing& ring_;
  const std::stop_token stop_;
  DropCounter drops_;
  SocketReader reader_;  // the worker's own, when it receives itself
  const bool inline_receive_;
  const int64_t limit_ns_;
  std::thread drain_;
  const char* kept_reason_ = nullptr;
  int64_t wait_start_ = 0;
  DirectReceive* const direct_;
  const bool in_place_;
  std::stop_source filler_stop_;
  std::thread filler_;
};

void ChannelLoop::run() {
  if (!inline_receive_) start_drain();
  if (direct_) start_filler();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop_, [this] { end_receiving(); });
  wait_start_ = st_.clock().monotonic_ns();
  while (!kept_reason_ && turn()) {
  }
  on_stop.reset();
  if (drain_.joinable()) {
    end_receiving();
    drain_.join();
  }
  // The rest count for the kept passes, or for the channel alone once its
  // passes have ended.
  rx_.count_kernel_drops(drops_.rest());
  if (kept_reason_) {
    sock_.release();
    rx_.keep_open_records(kept_reason_);
  }
  stop_filler();
  sock_.leave();
}

void ChannelLoop::start_filler() {
  try {
    filler_ = std::thread([d = direct_, t = filler_stop_.get_token()] { d->run_filler(t); });
  } catch (const std::system_error& e) {
    report_channel_failure(sock_.text(), Status::Error("thread", e.code().value()), "not received");
    kept_reason_ = "receive failed";
  }
}

void ChannelLoop::stop_filler() {
  if (!filler_.joinable()) return;
  filler_stop_.request_stop();
  filler_.join();
  log_write(kLogDebug,
            "receiver %s: %llu payloads received in place, %llu taken out again "
            "(receiver_thread)",
            sock_.text().c_str(), static_cast<unsigned long long>(direct_->in_place_count()),
            static_cast<unsigned long long>(direct_->fixups()));
}

void ChannelLoop::start_drain() {
  try {
    drain_ = std::thread([this] { drain_socket(ring_, sock_.fd(), st_.clock(), drops_, stop_); });
  } catch (const std::system_error& e) {
    report_channel_failure(sock_.text(), Status::Error("thread", e.code().value()), "not received");
    kept_reason_ = "receive failed";
  }
}

bool ChannelLoop::turn() {
  if (stop_.stop_requested()) {
    kept_reason_ = "stop";
    return false;
  }
  sock_.follow_handed_senders();
  uint64_t seq = 0;
  if (size_t n = ring_.filled_run(&seq); n > 0) {
    n = std::min(n, kReceiveBatch);
    handle_messages(seq, n);
    ring_.release(n);
    if (direct_) direct_->end_batch();
    worker_set_holding(rx_.holds_progress());  // until then, a trusted start may take our place
    return true;
  }
  if (Status why; ring_.finished(&why)) {
    if (ring_.filled_run(&seq) > 0) return true;  // what came before the end is handled first
    if (!why.ok()) receive_failed(why);           // stopped: said at the top
    return true;
  }
  Clock& clock = st_.clock();
  const int64_t waited = clock.monotonic_ns() - std::max(wait_start_, ring_.last_receive_ns());
  if (waited >= limit_ns_) {
    if (!sock_.release_if_quiet()) {
      wait_start_ = clock.monotonic_ns();  // a start for this channel was handed to us
      return true;
    }
    take_quiet_drops();
    rx_.sweep(true);  // the channel fell silent
    return false;
  }
  const int64_t left_ms = (limit_ns_ - waited) / 1'000'000;
  return wait(int(left_ms < kLookAgainMs ? left_ms + 1 : kLookAgainMs));
}

bool ChannelLoop::wait(int bound_ms) {
  bool quiet;
  if (!inline_receive_) {
    quiet = !ring_.wait_for_data(bound_ms);
  } else {
    // More may wait after a full run: take it without waiting.
    const int wait_ms = reader_.readable() ? 0 : bound_ms;
    Status failed;
    // The receive takes the same free run: its iovecs point into the files.
    uint64_t seq = 0;
    const size_t room = in_place_ ? ring_.free_run(&seq, kReceiveBatch) : 0;
    if (room > 0)
      direct_->prepare(rx_.table(), seq, ring_.message(seq), ring_.data(seq), ring_.capacity(),
                       ring_.capacity(), room);
    const int got = reader_.receive(ring_, kReceiveBatch, wait_ms, &failed);
    if (got < 0) {
      receive_failed(failed);
      return false;
    }
    if (room > 0 && got > 0) direct_->settle(ring_.message(seq), size_t(got));
    quiet = got == 0 && wait_ms > 0;
  }
  if (quiet) take_quiet_drops();
  return true;
}

void ChannelLoop::take_out_strangers(uint64_t seq, size_t count) {
  const unsigned want_index = sock_.arrival_index();
  for (size_t i = 0; i < count; ++i) {
    ChannelPacket p;
    const int k = direct_->index(seq + i);
    if (k < 0 || !direct_->in_place(size_t(k), &p)) continue;
    const MessageControl c = read_control(ring_.message(seq + i)->msg_hdr);
    if ((want_index && c.ifindex != int(want_index)) ||
        !st_.accepts(ring_.from(seq + i).sin_addr.s_addr))
      direct_->take_out(size_t(k));
  }
}

void ChannelLoop::handle_messages(uint64_t seq, size_t count) {
  if (in_place_) take_out_strangers(seq, count);
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const MessageControl c = read_control(ring_.message(seq + i)->msg_hdr);
    if (const uint32_t dropped = drops_.from_message(c); dropped > 0) {
      // Dropped before this message was queued: they count for the passes
      // open up to here, so what came before is handled first.
      rx_.handle_batch(list_, n);
      n = 0;
      rx_.count_kernel_drops(dropped);
    }
    n = add_datagrams(seq + i, c, n);
  }
  rx_.handle_batch(list_, n);
}

size_t ChannelLoop::add_datagrams(uint64_t seq, const MessageControl& c, size_t n) {
  const mmsghdr* mm = ring_.message(seq);
  uint8_t* data = ring_.data(seq);
  const size_t len = mm->msg_len;
  const size_t segment = c.segment == 0 || c.segment >= len ? len : c.segment;
  // A cut message, an oversized datagram or one from another interface is
  // never taken; it only counts as a datagram for the sweep (the first two
  // also as dropped).
  const bool cut = (mm->msg_hdr.msg_flags & MSG_TRUNC) || segment > kReceiveBufferSize;
  const unsigned want_index = sock_.arrival_index();
  const bool take = !cut && !(want_index && c.ifindex != int(want_index));
  if (cut) rx_.count_dropped();
  size_t at = 0;
  do {
    if (n == kListSize) {
      rx_.handle_batch(list_, n);
      n = 0;
    }
    Datagram& d = list_[n++];
    d.data = data + at;
    d.size = std::min(segment, len - at);
    d.sender_addr_net = ring_.from(seq).sin_addr.s_addr;
    d.take = take;
    d.direct = direct_ ? direct_->index(seq) : -1;
    at += segment;
  } while (take && at < len);
  return n;
}

}  // namespace

void receiver_thread(Station& st, std::stop_token stop, ControlMessage start,
                     uint32_t sender_addr_net) {
  const uint32_t group_host = start.group;
  const uint16_t port = static_cast<uint16_t>(start.port & 0xFFFF);
  ChannelSocket sock(st, group_host, port, sender_addr_net);
  // Trains only where asked for; the kernel may still refuse them, and then
  // the train-sized buffers take single datagrams.
  const bool trains = st.settings().UdpGro != 0;
  std::unique_ptr<Receiver> rx(new (std::nothrow) Receiver(st, ChannelKey{group_host, port}));
  std::unique_ptr<Datagram[]> list(new (std::nothrow) Datagram[kListSize]);
  // Single datagrams into their files' mappings: copied there by the worker
  // from what the drain received (2), or received straight into them by the
  // worker itself (1), so that one thread plans the slots and counts the
  // packets.
  const int mapped = trains ? 0 : st.settings().ReceiveMapped;
  DirectReceive* direct = mapped && rx ? rx->receive_direct() : nullptr;
  const bool in_place = direct && mapped == 1;
  std::unique_ptr<ReceiveRing> ring = ReceiveRing::make(
      trains || in_place ? kTrainSlots : kDatagramSlots, trains ? kMessageBuffer : kDatagramBuffer);
  if (!rx || !list || !ring) {
    log_write(kLogErr,
              "receiver %s: no memory for its buffers, channel not received (receiver_thread)",
              sock.text().c_str());
    return;
  }
  if (!sock.open().ok()) return;
  rx->set_receive_buffer(sock.receive_buffer());
  if (!sock.join(stop).ok()) return;
  ChannelLoop(st, sock, *rx, list.get(), *ring, std::move(stop), direct, in_place).run();
}

}  // namespace norrel
