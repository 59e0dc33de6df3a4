// The receiver thread of one data channel: joins the announced group on the
// operator's interface, sorts every datagram into a table of eight reception
// records and ends each file's pass on completion or silence.
//
// Thread contract: receiver_thread is a worker body (WorkerKind::kReceiver);
// any number run at once, each with its own socket, Receiver and buffers.
// Each starts one drain thread of its own that only receives into a
// ReceiveRing, and joins it before it returns. A Receiver belongs to the one
// thread that feeds it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/health.h"
#include "core/station.h"
#include "platform/status.h"
#include "reception/channel_socket.h"  // rearm_receiver_warnings
#include "reception/early_packets.h"
#include "reception/rx_block.h"
#include "reception/wire.h"

namespace norrel {

class DirectReceive;

inline constexpr size_t kReceiveBufferSize = 16500;

// Thread body, started once per accepted transmission start with its own copy
// of the message. sender_addr_net: the control message's source (network
// order), for the log. Returns when the channel has been silent for
// MCLeaveTimeout seconds, on a socket error, or when stop is requested; open
// records are then finished (silence) or closed with their partial files kept
// for a later pass (error, stop). The group is always left. A step that keeps
// the channel from being received (allocation, socket, bind, join, wait,
// receive) ends the thread with a line naming it; st.net() sets up the socket.
// The channel, its receptions and their passes are counted into st.health()
// when there is one. st must outlive the thread.
void receiver_thread(Station& st, std::stop_token stop, ControlMessage start,
                     uint32_t sender_addr_net);

// One datagram of a batch. take false: received but not for us (cut, or
// arrived on another interface); it only drives the sweep.
struct Datagram {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t sender_addr_net = 0;
  bool take = true;
  int direct = -1;  // its index in the receive straight into the files (-1: none)
};

// The storage of a record's data packets, as the Receiver gathers them:
// block_packet_fits says whether pkt lies inside b's file and has a number
// the file can have (anything else would grow the file past fsize or count
// bytes that were never written); block_count_packet counts the packet (true
// when it is to be listed in the .SEQ); block_write_payloads writes count
// payloads that lie back to back in the file from offset (the failed write
// and its errno otherwise; EBADF for a record without its file); and
// block_list_packet writes the .SEQ line. A line is written only after its
// bytes, so a .SEQ never vouches for bytes that a crash kept from the file.
bool block_packet_fits(const RxBlock& b, const ChannelPacket& pkt);
bool block_count_packet(RxBlock* b, const ChannelPacket& pkt);
Status block_write_payloads(RxBlock* b, iovec* iov, int count, off_t offset);
void block_list_packet(RxBlock* b, uint32_t number, uint32_t length);
// Before a packet is stored: an untrusted pass that has received what it was
// promised room for asks for the next window (temp_space_more). False: there
// is none; the pass has been discarded (counted, logged) and b released.
bool block_room_for_more(Station& st, RxBlock* b);

// The dispatch of one channel, free of sockets: fed datagrams, it drives the
// block table. Times come from the station's clock (monotonic seconds), read
// once per batch and again after anything slow (a start, an end of a pass).
class Receiver {
 public:
  // Payloads gathered into one write at most.
  static constexpr int kRunMax = 256;
  // A record the channel has passed over (passed_over) gives its slot to a
  // header that finds none free, and its own header, when it continues it
  // (rcv_flags bit 1), begins its next pass.
  static constexpr uint64_t kQuietPacketsMin = 16;
  static constexpr uint64_t kQuietShare = 16;
  // Headers of one skipped transmission this close together (whole seconds)
  // are one pass.
  static constexpr int64_t kSamePassSeconds = 1;

  // st must outlive the Receiver. The channel, the open receptions and every
  // finished pass are counted into st.health(), when there is one.
  explicit Receiver(Station& st, ChannelKey channel = {});
  // Closes records still open, keeping their partial files.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Handles one datagram of size bytes (the buffer must stay untouched until
  // this returns), then sweeps silent records. sender_addr_net: its source.
  void handle_datagram(const uint8_t* data, size_t size, uint32_t sender_addr_net);
  // Handles n datagrams received together, each as handle_datagram would;
  // contiguous payloads of one record go to the file in one write. Every
  // buffer must stay untouched until this returns.
  void handle_batch(const Datagram* d, size_t n);
  // The sweep without a datagram (force: end every record in use).
  void sweep(bool force);
  // Closes every record in use, keeping its temporary file and sequence file
  // for a later pass (rcv_flags bit 1); logs each with the reason.
  void keep_open_records(const char* reason);
  // Datagrams the kernel dropped on the channel's socket since the last call:
  // counted for the channel and for every pass now open.
  void count_kernel_drops(uint32_t dropped);
  // A datagram that could not be taken as a packet (cut, or too long).
  void count_dropped() { ++batch_.dropped_packets; }
  // From now on records get windows for the receive straight into their
  // files (nullptr: no memory for it).
  DirectReceive* receive_direct();
  // The receive buffer the kernel granted to the channel's socket.
  void set_receive_buffer(uint64_t bytes) { channel_.set_receive_buffer(bytes); }

  RxBlock* table() { return table_; }
  size_t in_use() const;
  // Data packets held for a header that has not come yet.
  const EarlyPackets& early() const { return early_; }
  // True while a record in use has a good share of its file (a quarter):
  // stopping now would cost more than the start that wants the place gains.
  // A few bytes of a large file are no progress.
  bool holds_progress() const;

 private:
  void handle_one(const Datagram& d);
  // True when the record in slot has been passed over: since its last packet
  // the other records got at least kQuietPacketsMin packets, and as many as
  // would have brought kQuietShare of its own at the share of the channel it
  // had while it received (counted from a fair share of one in eight).
  bool passed_over(int slot) const;
  // True when a slot is free for the header of id from sender_addr_net: one
  // that it may take (table_admits), or the one of the record longest without
  // a packet among those passed over whose end gives it one, which is then
  // ended as the sweep ends a record. False (counted, with a throttled line)
  // while every record it could replace is receiving.
  bool make_room(uint32_t id, uint32_t sender_addr_net);
  // Ends b, a record passed over, as the sweep ends a record; why goes into
  // its line.
  void end_passed_over(RxBlock* b, const std::string& why);
  // A header of id skipped as delivered whole: counted once per pass.
  void count_skipped(uint32_t id);
  // A data packet for b: stored when it fits b, else dropped (false).
  bool take_data(RxBlock* b, const ChannelPacket& pkt);
  void store(RxBlock* b, const ChannelPacket& pkt);
  // A data packet of no record: held for its header, unless its
  // transmission is settled.
  void hold_early(const ChannelPacket& pkt);
  // The held packets of b's transmission, now that its pass has started.
  void take_early(RxBlock* b);
  // A transmission this channel is done with for now: its pass ended, or its
  // header was refused. Its stray packets are not held (they wait for
  // nothing) while they keep coming, up to MCLeaveTimeout apart.
  void settle(uint32_t id);
  void unsettle(uint32_t id);
  bool settled(uint32_t id);
  void sweep_at(int64_t now, bool force);
  // Writes the gathered payloads. On an error the record is discarded (with
  // its log line) and false is returned.
  bool flush_run();
  // Logs the failed write (its errno) and discards the record.
  void discard_failed(RxBlock* b, const Status& failed);
  // Lists a started record as an open reception; once per batch, stores the
  // bytes of the listed ones and unlists those that ended.
  void list_reception(RxBlock* b);
  void update_receptions();
  // Before b's files are closed: its window, if it has one, is ended.
  void end_direct(RxBlock* b);

  Station& st_;
  RxBlock* table_;  // kBlockTableSize slots, owned
  Health* health_;
  ChannelKey channel_key_;
  ChannelHandle channel_;
  ChannelBatch batch_;                           // counts of the batch being handled
  ReceptionHandle receptions_[kBlockTableSize];  // by slot
  uint32_t listed_id_[kBlockTableSize] = {};
  int64_t now_ = 0;
  uint64_t stored_ = 0;  // data packets stored, all records
  // Per slot, in counts of stored_: at its start, after its last packet, and
  // its own packets.
  struct Heard {
    uint64_t start, last, own;
  };
  Heard heard_[kBlockTableSize] = {};
  struct Skipped {
    uint32_t id;
    int64_t at;  // its last header; 0: unused
  };
  Skipped skipped_[kBlockTableSize] = {};
  EarlyPackets early_;
  struct Settled {
    uint32_t id;
    int64_t at;
    bool used;
  };
  static constexpr int kSettledMax = 16;
  Settled settled_[kSettledMax] = {};
  // The gathered run: payloads of run_block_ from run_offset_ on, back to
  // back in the file, pointing into the caller's buffers.
  RxBlock* run_block_ = nullptr;
  uint64_t run_offset_ = 0;
  uint64_t run_end_ = 0;
  int run_count_ = 0;
  iovec run_iov_[kRunMax];
  // .SEQ lines of the run's counted packets, written after its bytes.
  struct SeqLine {
    uint32_t number, length;
  };
  SeqLine run_lines_[kRunMax];
  int run_line_count_ = 0;
  std::unique_ptr<DirectReceive> direct_;
  uint32_t direct_lines_ = 0;  // slots with .SEQ lines of packets stored through their windows
};

}  // namespace norrel
