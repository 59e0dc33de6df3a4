#include "reception/receiver.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/status.h"
#include "reception/block.h"
#include "reception/file_names.h"
#include "reception/held_channels.h"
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
  now_ = reception_monotonic_now();
  for (size_t i = 0; i < n; ++i) {
    batch_.bytes += d[i].size;
    // Outside AcceptFrom a datagram only drives the sweep (the kernel drops
    // most of them already: the channel is joined for its senders only).
    if (d[i].take && st_.accepts(d[i].sender_addr_net)) handle_one(d[i]);
    sweep_at(now_, false);
  }
  flush_run();  // the buffers are the caller's again
  if (early_.size() > 0) batch_.early_dropped += early_.expire(now_);
  batch_.datagrams += uint32_t(n);
  if (health_) {
    update_receptions();
    channel_.add(batch_);
  }
  batch_ = {};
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
  if (!parse_channel_packet(std::span<const uint8_t>(d.data, d.size), &pkt)) {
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
      if (pass_already_delivered(pkt.header))
        count_skipped(pkt.id);
      else if (make_room(pkt.id, d.sender_addr_net))
        b = create_block(st_, pkt.header, table_, d.sender_addr_net);
      if (b && start_block(st_, b) == 1) {
        b->last_packet_time = now_ = reception_monotonic_now();
        heard_[b - table_] = {stored_, stored_, 0};
        list_reception(b);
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
    log_no_free_slot(id, in_use() == size_t(kBlockTableSize));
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
  block_clear_file(st_, b);
  now_ = reception_monotonic_now();  // a delivery may have run a post-command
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

// block_write_packet with the write deferred: counting, the .SEQ line and
// the completion happen at once, in the order the packets came.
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
  if (b->bytes_received == b->fsize) {
    settle(b->id);  // its late and repeated packets are not held
    if (flush_run()) block_clear_file(st_, b);
    now_ = reception_monotonic_now();  // a delivery may have run a post-command
    return;                            // b ended either way: no time stamp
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
  block_release(b);
}

void Receiver::sweep(bool force) {
  const int64_t now = reception_monotonic_now();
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
      block_clear_file(st_, &table_[i]);
    }
  now_ = reception_monotonic_now();
}

void Receiver::keep_open_records(const char* reason) {
  flush_run();
  for (int i = 0; i < kBlockTableSize; ++i) {
    RxBlock* b = &table_[i];
    if (b->in_use != 1) continue;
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

// Messages per receive, and per handling.
constexpr int kBatch = 64;
// With UDP_GRO the kernel hands over a train of same-sized datagrams of one
// sender as one message of up to 64 KiB; it is cut back into datagrams here.
constexpr size_t kMessageBuffer = 65536;
constexpr size_t kMaxSegments = 64;
// Datagrams handed to the Receiver at once: a batch of whole trains.
constexpr size_t kListSize = size_t(kBatch) * kMaxSegments;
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
// How long a blocked drain or worker sleeps before it looks at stop again.
constexpr int kLookAgainMs = 200;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The socket's count of datagrams dropped by the kernel, when it is more than
// seen. Messages carry it only when one is queued after a drop, so the drops
// at the end of a burst show only here.
uint32_t socket_drops(int fd, uint32_t seen) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return seen;
  return int32_t(info[SK_MEMINFO_DROPS] - seen) > 0 ? info[SK_MEMINFO_DROPS] : seen;
}

// The socket's drop count when nothing waits in it after the count was read:
// then every datagram queued before those drops has been received, and the
// drops belong after it. Otherwise seen: later messages carry the count.
// Only a count that moved costs the second look.
uint32_t quiet_socket_drops(int fd, uint32_t seen) {
  const uint32_t drops = socket_drops(fd, seen);
  if (drops == seen) return seen;
  uint8_t byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return drops;
  return seen;
}

// Receives into the ring's free run. A receive that waits blocks in the
// kernel (one call per wake-up, not a poll and a receive), bounded by the
// socket's receive time-out, so that stop and what is due are seen; shutting
// the socket for reading ends a wait at once.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  // At most max messages; waits up to wait_ms for the first (0: not at all).
  // The count received (0: none came), or -1 with *failed set.
  int receive(ReceiveRing& ring, size_t max, int wait_ms, Status* failed) {
    uint64_t seq = 0;
    const size_t room = ring.free_run(&seq, max);
    if (room == 0) return 0;
    if (wait_ms > 0 && wait_ms != timeout_ms_) {
      timeval tv{wait_ms / 1000, suseconds_t(wait_ms % 1000) * 1000};
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        *failed = Status::Error("SO_RCVTIMEO", errno);
        return -1;
      }
      timeout_ms_ = wait_ms;
    }
    int got = recvmmsg(fd_, ring.message(seq), unsigned(room),
                       wait_ms > 0 ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (got < 0) {
      readable_ = false;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      *failed = Status::Error("recvmmsg", errno);
      return -1;
    }
    // A short run means the socket is empty for now: wait rather than ask again.
    readable_ = size_t(got) == room;
    if (got == 0) return 0;
    ring.publish(size_t(got), steady_ns());
    return got;
  }
  // The last receive filled its run: more may wait.
  bool readable() const { return readable_; }

 private:
  int fd_;
  int timeout_ms_ = -1;  // the socket's receive time-out as last set
  bool readable_ = false;
};

// The drain: only receives, so that the kernel's buffer empties while the
// worker writes. Ends at stop, at ring.stop() or on a failed receive (given
// to ring.finish).
void drain_socket(ReceiveRing& ring, int fd, const std::stop_token& stop) {
  SocketReader reader(fd);
  uint32_t drops = 0;
  for (;;) {
    if (ring.stopping() || stop.stop_requested()) {
      ring.finish(Status::Ok());
      return;
    }
    if (ring.full()) {
      ring.wait_for_space(kLookAgainMs);
      continue;
    }
    // What the last receive published is told here, before the next one.
    const int64_t due = ring.nudge(steady_ns());
    int wait_ms = 0;
    if (!reader.readable())
      wait_ms = due < 0 ? kLookAgainMs : std::max(1, int((due + 999'999) / 1'000'000));
    Status failed;
    const int got = reader.receive(ring, kBatch, wait_ms, &failed);
    if (got < 0) {
      ring.finish(failed);
      return;
    }
    // Quiet: the drops at the end of a burst show only in the socket's count.
    if (got == 0 && wait_ms > 0) {
      if (const uint32_t now = quiet_socket_drops(fd, drops); now != drops) {
        drops = now;
        ring.mark_drops(drops);
      }
    }
  }
}

// Facts about the kernel rather than the channel are said once per start of
// the service, not per channel.
std::atomic<bool> short_buffer_said{false};
std::atomic<bool> gro_refusal_said{false};
std::atomic<bool> drop_counter_refusal_said{false};

bool first_time(std::atomic<bool>& said) { return !said.exchange(true, std::memory_order_relaxed); }

// The kernel doubles what it grants (its own overhead); less than twice the
// size asked means net.core.rmem_max capped it.
void report_short_buffer(int want, int granted) {
  if (int64_t(granted) >= 2 * int64_t(want) || !first_time(short_buffer_said)) return;
  log_write(kLogWarning,
            "receive buffer of %d bytes granted where RcvBufSize asks %d: raise the sysctl "
            "net.core.rmem_max to at least %d (receiver_thread)",
            granted / 2, want, want);
}

// A step that fails the channel: before the loop it is "not received", in
// the loop "left".
void report_failed_step(const std::string& channel, const Status& s, const char* outcome) {
  errno = s.error();
  log_write(kLogErr, "receiver %s: %s failed (errno %d, %m), channel %s (receiver_thread)",
            channel.c_str(), s.step(), s.error(), outcome);
}

// A step the channel can do without.
void report_refused_option(const std::string& channel, const Status& s, const char* meaning) {
  errno = s.error();
  log_write(kLogInfo, "receiver %s: %s refused (errno %d, %m): %s (receiver_thread)",
            channel.c_str(), s.step(), s.error(), meaning);
}

// The arrival interface (-1 unknown), the datagram size of a GRO train (0:
// one datagram) and the socket's count of datagrams dropped by the kernel
// (SO_RXQ_OVFL; left as it is when the message carries none).
void read_control(const msghdr& m, int* ifindex, size_t* segment, uint32_t* drops) {
  *ifindex = -1;
  *segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      *ifindex = info.ipi_ifindex;
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      memcpy(&size, CMSG_DATA(c), sizeof size);
      *segment = size > 0 ? size_t(size) : 0;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t count = 0;
      memcpy(&count, CMSG_DATA(c), sizeof count);
      // The count only grows; messages of one batch may carry older values.
      if (int32_t(count - *drops) > 0) *drops = count;
    }
  }
}

// Where AcceptFrom is set the channel is joined for the senders of its starts
// only (source-specific membership), so the kernel drops the datagrams of
// every other source before they reach the socket. A start handed over by
// another sender adds that sender.
class SourceJoins {
 public:
  SourceJoins(Net& net, int fd, uint32_t group, unsigned interface_index)
      : net_(net), fd_(fd), group_(group), index_(interface_index) {}

  Status join(uint32_t source) {
    for (size_t i = 0; i < count_; ++i)
      if (joined_[i] == source) return Status::Ok();
    if (count_ == kMax) return Status::Error("MCAST_JOIN_SOURCE_GROUP", ENOBUFS);
    Status s = net_.join_source(fd_, group_, source, index_);
    if (s.ok()) joined_[count_++] = source;
    return s;
  }

  // The senders of starts handed to the channel since the last look (looked
  // at every 200 ms at most).
  void follow_handed(uint64_t channel, const std::string& channel_text) {
    const int64_t now = steady_ns();
    if (now - looked_ns_ < 200'000'000) return;
    looked_ns_ = now;
    uint32_t senders[kHandedSendersMax];
    const size_t n = handed_senders(channel, senders, kHandedSendersMax);
    for (size_t i = 0; i < n; ++i) {
      if (joined(senders[i]) || refused(senders[i])) continue;
      if (Status s = join(senders[i]); !s.ok()) {
        errno = s.error();
        log_write(kLogErr, "receiver %s: %s for %s failed (errno %d, %m) (receiver_thread)",
                  channel_text.c_str(), s.step(), ipv4_text(senders[i]).c_str(), s.error());
        if (refused_count_ < kMax) refused_[refused_count_++] = senders[i];
      }
    }
  }

  void leave_all() {
    for (size_t i = 0; i < count_; ++i) net_.leave_source(fd_, group_, joined_[i], index_);
    count_ = 0;
  }

 private:
  static constexpr size_t kMax = kHandedSendersMax + 1;  // the first start's and the handed ones
  bool joined(uint32_t source) const {
    return std::find(joined_, joined_ + count_, source) != joined_ + count_;
  }
  bool refused(uint32_t source) const {
    return std::find(refused_, refused_ + refused_count_, source) != refused_ + refused_count_;
  }

  Net& net_;
  const int fd_;
  const uint32_t group_;
  const unsigned index_;
  uint32_t joined_[kMax] = {};
  size_t count_ = 0;
  uint32_t refused_[kMax] = {};
  size_t refused_count_ = 0;
  int64_t looked_ns_ = 0;
};

}  // namespace

void rearm_receiver_warnings() {
  short_buffer_said = false;
  gro_refusal_said = false;
  drop_counter_refusal_said = false;
}

void receiver_thread(Station& st, std::stop_token stop, ControlMessage start,
                     uint32_t sender_addr_net) {
  const ServiceConfig& settings = st.settings();
  Net& net = st.net();
  const uint32_t group_host = start.group;
  const uint16_t port = static_cast<uint16_t>(start.port & 0xFFFF);
  std::string listen = st.channel().listen_ip();
  in_addr iface{};
  if (inet_pton(AF_INET, listen.c_str(), &iface) != 1) iface.s_addr = htonl(INADDR_ANY);
  const uint32_t group = htonl(group_host);
  // "239.0.4.18:47001 on 198.18.0.1", as the lines of this channel name it.
  const std::string channel_text = ipv4_text(group) + ":" + std::to_string(port) + " on " + listen;
  auto no_memory = [&] {
    log_write(kLogErr,
              "receiver %s: no memory for its buffers, channel not received (receiver_thread)",
              channel_text.c_str());
  };

  // Trains only where asked for; the kernel may still refuse them below, and
  // then the train-sized buffers take single datagrams.
  const bool trains = settings.UdpGro != 0;
  std::unique_ptr<Receiver> rx(new (std::nothrow) Receiver(st, ChannelKey{group_host, port}));
  std::unique_ptr<Datagram[]> list(new (std::nothrow) Datagram[kListSize]);
  std::unique_ptr<ReceiveRing> ring = ReceiveRing::make(trains ? kTrainSlots : kDatagramSlots,
                                                        trains ? kMessageBuffer : kDatagramBuffer);
  if (!rx || !list || !ring) {
    no_memory();
    return;
  }

  int fd = -1;
  if (Status s = net.open_udp(&fd); !s.ok()) {
    report_failed_step(channel_text, s, "not received");
    return;
  }
  net.set_reuse(fd, settings.SetMCReuse);
  int want = settings.RcvBufSize > 0 ? settings.RcvBufSize : 128000;
  int granted = net.set_receive_buffer(fd, want);
  report_short_buffer(want, granted);
  // The bytes granted as the short-buffer line says them: the read-back is
  // twice the grant (the kernel's own overhead).
  rx->set_receive_buffer(uint64_t(granted > 0 ? granted / 2 : 0));

  // Linux delivers group datagrams only to sockets bound to the group (or to
  // the wildcard); the interface is chosen by the join and checked per packet.
  // The join names the interface that holds ListenIP, whichever of its
  // addresses that is.
  const bool one_interface = iface.s_addr != htonl(INADDR_ANY);
  const unsigned join_index = one_interface ? net.interface_index_of(iface.s_addr) : 0;
  if (one_interface && join_index == 0) {
    log_write(kLogErr,
              "receiver %s: ListenIP %s is an address of no interface here, channel not received "
              "(receiver_thread)",
              channel_text.c_str(), listen.c_str());
    net.close(fd);
    return;
  }
  unsigned want_index = join_index;
  SourceJoins sources(net, fd, group, join_index);
  const bool by_source = st.accept_listed();
  bool have_pktinfo = false;
  const uint64_t channel = held_channel_key(group_host, port);
  for (int attempt = 0;; ++attempt) {
    Status s = net.bind_group(fd, group, port, one_interface ? &have_pktinfo : nullptr);
    if (s.ok()) break;
    int err = s.error();
    // A holder that is just leaving has dropped its claim but not yet closed
    // its socket: try again for a moment rather than lose the transmission.
    if (err == EADDRINUSE && !hand_start_to_holder(channel, sender_addr_net) && attempt < 40 &&
        !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (err == EADDRINUSE)
      log_write(kLogDebug, "bind: address already in use (request handled by another thread)");
    else
      log_write(kLogDebug, "bind: errno=%i", err);
    net.close(fd);
    return;
  }
  // Without arrival interfaces nothing could pass the check: take them all.
  if (!have_pktinfo) want_index = 0;
  uint64_t starts_seen = hold_channel(channel);
  if (Status s = by_source ? sources.join(sender_addr_net) : net.join_group(fd, group, join_index);
      !s.ok()) {
    report_failed_step(channel_text, s, "not received");
    release_channel(channel, &starts_seen, false);
    net.close(fd);
    return;
  }
  log_write(kLogDebug, "receiver %s:%u on %s for %s: SO_RCVBUF %d bytes granted (receiver_thread)",
            ipv4_text(group).c_str(), unsigned(port), listen.c_str(),
            ipv4_text(sender_addr_net).c_str(), granted);

  // Where refused (or switched off): one datagram per message.
  bool trains_taken = false;
  if (trains) {
    Status s = net.enable_gro(fd);
    trains_taken = s.ok();
    if (!s.ok() && first_time(gro_refusal_said))
      report_refused_option(channel_text, s, "one datagram per message");
  }
  if (Status s = net.enable_drop_counter(fd); !s.ok() && first_time(drop_counter_refusal_said))
    report_refused_option(channel_text, s, "the kernel's drops on data channels are not counted");
  uint32_t drops_seen = 0;  // the socket's drop count, as far as counted
  auto count_drops_to = [&](uint32_t drops) {
    if (int32_t(drops - drops_seen) <= 0) return;
    rx->count_kernel_drops(drops - drops_seen);
    drops_seen = drops;
  };

  // Hands the messages [seq, seq + count) of the ring to the Receiver.
  auto handle_messages = [&](uint64_t seq, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      const msghdr& m = ring->message(seq + i)->msg_hdr;
      uint8_t* data = ring->data(seq + i);
      int ifindex;
      size_t segment;
      uint32_t drops = drops_seen;
      read_control(m, &ifindex, &segment, &drops);
      if (drops != drops_seen) {
        // Dropped before this message was queued: they count for the passes
        // open up to here, so what came before is handled first.
        rx->handle_batch(list.get(), n);
        n = 0;
        count_drops_to(drops);
      }
      size_t len = ring->message(seq + i)->msg_len;
      if (segment == 0 || segment >= len) segment = len;
      // A cut message, an oversized datagram or one from another interface
      // is never taken; it only counts as a datagram for the sweep (the
      // first two also as dropped).
      const bool cut = (m.msg_flags & MSG_TRUNC) || segment > kReceiveBufferSize;
      bool take = !cut && !(want_index && ifindex != int(want_index));
      if (cut) rx->count_dropped();
      size_t at = 0;
      do {
        if (n == kListSize) {
          rx->handle_batch(list.get(), n);
          n = 0;
        }
        Datagram& d = list[n++];
        d.data = data + at;
        d.size = std::min(segment, len - at);
        d.sender_addr_net = ring->from(seq + i).sin_addr.s_addr;
        d.take = take;
        at += segment;
      } while (take && at < len);
    }
    rx->handle_batch(list.get(), n);
  };

  const char* kept_reason = nullptr;
  // Without trains the socket gets a drain thread of its own, where it can
  // run beside the worker: on one CPU it would only add switches.
  std::thread drain;
  const bool inline_receive = trains_taken || usable_cpus() < 2;
  if (!inline_receive) {
    try {
      drain = std::thread([&ring, fd, stop] { drain_socket(*ring, fd, stop); });
    } catch (const std::system_error& e) {
      report_failed_step(channel_text, Status::Error("thread", e.code().value()), "not received");
      kept_reason = "receive failed";
    }
  }
  SocketReader reader(fd);  // the worker's own, when it receives itself
  // The drops at the end of a burst, which no message tells of. Read while a
  // message queued before them is still unhandled, they would count for the
  // passes before it, not for its own.
  auto take_quiet_drops = [&] {
    uint32_t drops = drops_seen;
    if (inline_receive)
      drops = quiet_socket_drops(fd, drops_seen);
    else
      ring->marked_drops(&drops);
    count_drops_to(drops);
  };

  // Wakes whichever side waits at once: a receive blocked in the kernel
  // returns when the socket is shut for reading.
  auto end_receiving = [&ring, fd] {
    ring->stop();
    ::shutdown(fd, SHUT_RD);
  };
  std::optional<std::stop_callback<decltype(end_receiving)>> on_stop;
  on_stop.emplace(stop, end_receiving);

  auto receive_failed = [&](const Status& why) {
    report_failed_step(channel_text, why, "left");
    kept_reason = "receive failed";
  };

  const int64_t limit_ns = int64_t(settings.MCLeaveTimeout) * 1'000'000'000;
  int64_t wait_start = steady_ns();
  while (!kept_reason) {
    if (stop.stop_requested()) {
      kept_reason = "stop";
      break;
    }
    if (by_source) sources.follow_handed(channel, channel_text);
    uint64_t seq = 0;
    if (size_t n = ring->filled_run(&seq); n > 0) {
      n = std::min(n, size_t(kBatch));
      handle_messages(seq, n);
      ring->release(n);
      worker_set_holding(rx->holds_progress());  // until then, a trusted start may take our place
      continue;
    }
    if (Status why; ring->finished(&why)) {
      if (ring->filled_run(&seq) > 0) continue;  // what came before the end is handled first
      if (!why.ok()) receive_failed(why);        // stopped: said at the top
      continue;
    }
    const int64_t waited = steady_ns() - std::max(wait_start, ring->last_receive_ns());
    if (waited >= limit_ns) {
      if (!release_channel(channel, &starts_seen, true)) {
        wait_start = steady_ns();  // a start for this channel was handed to us
        continue;
      }
      take_quiet_drops();
      rx->sweep(true);  // the channel fell silent
      break;
    }
    const int64_t left_ms = (limit_ns - waited) / 1'000'000;
    const int bound = int(left_ms < kLookAgainMs ? left_ms + 1 : kLookAgainMs);
    bool quiet;
    if (!inline_receive) {
      quiet = !ring->wait_for_data(bound);
    } else {
      // More may wait after a full run: take it without waiting.
      const int wait_ms = reader.readable() ? 0 : bound;
      Status failed;
      int got = reader.receive(*ring, kBatch, wait_ms, &failed);
      if (got < 0) {
        receive_failed(failed);
        break;
      }
      quiet = got == 0 && wait_ms > 0;
    }
    if (quiet) take_quiet_drops();
  }
  on_stop.reset();
  if (drain.joinable()) {
    end_receiving();
    drain.join();
  }
  // The rest count for the kept passes, or for the channel alone once its
  // passes have ended.
  count_drops_to(socket_drops(fd, drops_seen));
  if (kept_reason) {
    release_channel(channel, &starts_seen, false);
    rx->keep_open_records(kept_reason);
  }
  if (by_source)
    sources.leave_all();
  else
    net.leave_group(fd, group, join_index);
  rx.reset();
  ring.reset();
  net.close(fd);
}

}  // namespace norrel
