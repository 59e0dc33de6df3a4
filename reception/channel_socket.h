// The socket of one data channel and what a receiver thread reads from it:
// its set-up and leave (ChannelSocket), the batch receive into a ReceiveRing
// (SocketReader, and drain_socket for a drain thread of its own), the
// control data of each message (read_control) and the kernel's drops
// (DropCounter).
//
// Results: the set-up steps give a Status naming the failed call and its
// errno, after their line; SocketReader::receive gives a count, or -1 with
// the failed call.
//
// Thread contract: a ChannelSocket belongs to its receiver thread; the
// descriptor is read by that thread or by its drain. A DropCounter is shared
// by the two: the drain side and the worker side keep counts of their own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/station.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/status.h"
#include "reception/held_channels.h"
#include "reception/receive_ring.h"

namespace norrel {

// The line of a step that fails the channel: before its loop the outcome is
// "not received", in the loop "left".
void report_channel_failure(const std::string& channel_text, const Status& s, const char* outcome);

// Test seam: the warnings said once per start of the service (a receive
// buffer below RcvBufSize, UDP_GRO or SO_RXQ_OVFL refused) may be said again.
void rearm_receiver_warnings();

// Where AcceptFrom is set the channel is joined for the senders of its starts
// only (source-specific membership), so the kernel drops the datagrams of
// every other source before they reach the socket. A start handed over by
// another sender adds that sender.
class SourceJoins {
 public:
  SourceJoins(Net& net, int fd, uint32_t group, unsigned interface_index)
      : net_(net), fd_(fd), group_(group), index_(interface_index) {}

  Status join(uint32_t source);
  // The senders of starts handed to the channel key since the last look
  // (looked at every 200 ms at most); a join that fails is logged once.
  void follow_handed(uint64_t key, const std::string& channel_text, Clock& clock);
  void leave_all();

 private:
  static constexpr size_t kMax = kHandedSendersMax + 1;  // the first start's and the handed ones
  bool joined(uint32_t source) const;
  bool refused(uint32_t source) const;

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

// A data channel's socket, set up in two steps (open, join) and left on
// destruction: the group is always left, the hold given up, the socket
// closed.
class ChannelSocket {
 public:
  // The channel group_host:port (host order) of a start from sender_addr_net
  // (network order), on the interface of ListenIP as the channel record holds
  // it now. Nothing is opened yet.
  ChannelSocket(Station& st, uint32_t group_host, uint16_t port, uint32_t sender_addr_net);
  // Leaves what was joined, gives up the hold of the channel and closes.
  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  // The socket, address reuse and its receive buffer (RcvBufSize; a buffer
  // the kernel caps is reported once).
  Status open();
  // The receive buffer granted, as the short-buffer line says it.
  uint64_t receive_buffer() const { return granted_ > 0 ? uint64_t(granted_ / 2) : 0; }
  // Binds the group and port (waiting a moment for a holder that is just
  // leaving, unless the start can be handed to it), holds the channel, joins
  // on ListenIP's interface (for the start's sender only where AcceptFrom is
  // set) and asks for trains (UdpGro) and the kernel's drop count. A step
  // that fails ends the set-up with its line.
  Status join(const std::stop_token& stop);
  // Trains were granted: a message may hold several datagrams.
  bool trains() const { return trains_; }

  int fd() const { return fd_; }
  // The interface datagrams must arrive on; 0: any.
  unsigned arrival_index() const { return arrival_index_; }
  // "239.0.4.18:47001 on 198.18.0.1", as the lines of this channel name it.
  const std::string& text() const { return text_; }

  // Joins the senders of starts handed to the channel since the last look
  // (where AcceptFrom is set; looked at every 200 ms at most).
  void follow_handed_senders();
  // The channel fell silent: false while a start was handed to it since it
  // last looked (it then waits its silence anew), else the hold is given up.
  bool release_if_quiet();
  // Gives up the hold of the channel (once).
  void release();
  // Leaves the group, or the senders joined (once).
  void leave();

 private:
  Status bind(const std::stop_token& stop, bool* pktinfo);

  Station& st_;
  Net& net_;
  const uint32_t group_host_;
  const uint32_t group_;  // network order
  const uint16_t port_;
  const uint32_t sender_;
  const std::string listen_;
  const uint64_t key_;  // held_channel_key
  const std::string text_;
  int fd_ = -1;
  int granted_ = 0;
  unsigned join_index_ = 0;
  unsigned arrival_index_ = 0;
  bool trains_ = false;
  bool joined_ = false;
  bool held_ = false;
  uint64_t starts_seen_ = 0;
  std::optional<SourceJoins> sources_;  // where AcceptFrom is set
};

// What a received message's control data tells.
struct MessageControl {
  int ifindex = -1;    // arrival interface; -1 unknown
  size_t segment = 0;  // datagram size of a GRO train; 0: one datagram
  bool has_drops = false;
  uint32_t drops = 0;  // the socket's drop count (SO_RXQ_OVFL)
};
MessageControl read_control(const msghdr& m);

// The datagrams the kernel dropped on the channel's socket (its receive
// buffer full), told to the passes open when they were dropped. A message
// carries the socket's count only when it was queued after a drop; the drops
// at the end of a burst show only in the socket's own count, read when
// nothing waits in it (then every message queued before them has been
// received). The drain reads that count and marks it in the ring, where the
// worker takes it once the messages before the mark are handled.
class DropCounter {
 public:
  explicit DropCounter(int fd) : fd_(fd) {}

  // ---- worker side: each returns the drops not yet told, now counted ----
  // The count a message carries. The drops are older than the message: the
  // datagrams before it are to be handed on first.
  uint32_t from_message(const MessageControl& c);
  // The channel is quiet: the socket's own count where the worker receives
  // itself (inline), else the count the drain marked in the ring.
  uint32_t when_quiet(bool inline_receive, const ReceiveRing& ring);
  // The socket is done: whatever it counted.
  uint32_t rest();

  // ---- drain side ----
  // The channel is quiet: marks the socket's count in the ring when it moved.
  void mark_when_quiet(ReceiveRing& ring);

 private:
  uint32_t advance_to(uint32_t count);

  const int fd_;
  uint32_t seen_ = 0;        // worker: told so far
  uint32_t drain_seen_ = 0;  // drain: marked so far
};

// Receives into the ring's free run. A receive that waits blocks in the
// kernel (one call per wake-up, not a poll and a receive), bounded by the
// socket's receive time-out, so that stop and what is due are seen; shutting
// the socket for reading ends a wait at once.
class SocketReader {
 public:
  SocketReader(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  // At most max messages; waits up to wait_ms for the first (0: not at all).
  // The count received (0: none came), or -1 with *failed set.
  int receive(ReceiveRing& ring, size_t max, int wait_ms, Status* failed);
  // The last receive filled its run: more may wait.
  bool readable() const { return readable_; }

 private:
  int fd_;
  Clock& clock_;
  int timeout_ms_ = -1;  // the socket's receive time-out as last set
  bool readable_ = false;
};

// Messages per receive.
inline constexpr size_t kReceiveBatch = 64;
// How long a blocked drain or worker sleeps before it looks at stop again.
inline constexpr int kLookAgainMs = 200;

// The drain: only receives, so that the kernel's buffer empties while the
// worker writes. Ends at stop, at ring.stop() or on a failed receive (given
// to ring.finish).
void drain_socket(ReceiveRing& ring, int fd, Clock& clock, DropCounter& drops,
                  const std::stop_token& stop);

}  // namespace norrel
