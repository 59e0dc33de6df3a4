#include "reception/channel_socket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/trust.h"

namespace norrel {
namespace {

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

// A step the channel can do without.
void report_refused_option(const std::string& channel, const Status& s, const char* meaning) {
  errno = s.error();
  log_write(kLogInfo, "receiver %s: %s refused (errno %d, %m): %s (receiver_thread)",
            channel.c_str(), s.step(), s.error(), meaning);
}

std::string listen_address(Station& st) { return st.channel().listen_ip(); }

// The socket's count of datagrams dropped by the kernel, when it is more than
// seen.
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

}  // namespace

void report_channel_failure(const std::string& channel_text, const Status& s, const char* outcome) {
  errno = s.error();
  log_write(kLogErr, "receiver %s: %s failed (errno %d, %m), channel %s (receiver_thread)",
            channel_text.c_str(), s.step(), s.error(), outcome);
}

void rearm_receiver_warnings() {
  short_buffer_said = false;
  gro_refusal_said = false;
  drop_counter_refusal_said = false;
}

// ---- SourceJoins ------------------------------------------------------------

Status SourceJoins::join(uint32_t source) {
  for (size_t i = 0; i < count_; ++i)
    if (joined_[i] == source) return Status::Ok();
  if (count_ == kMax) return Status::Error("MCAST_JOIN_SOURCE_GROUP", ENOBUFS);
  Status s = net_.join_source(fd_, group_, source, index_);
  if (s.ok()) joined_[count_++] = source;
  return s;
}

void SourceJoins::follow_handed(uint64_t key, const std::string& channel_text, Clock& clock) {
  const int64_t now = clock.monotonic_ns();
  if (now - looked_ns_ < 200'000'000) return;
  looked_ns_ = now;
  uint32_t senders[kHandedSendersMax];
  const size_t n = handed_senders(key, senders, kHandedSendersMax);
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

void SourceJoins::leave_all() {
  for (size_t i = 0; i < count_; ++i) net_.leave_source(fd_, group_, joined_[i], index_);
  count_ = 0;
}

bool SourceJoins::joined(uint32_t source) const {
  return std::find(joined_, joined_ + count_, source) != joined_ + count_;
}

bool SourceJoins::refused(uint32_t source) const {
  return std::find(refused_, refused_ + refused_count_, source) != refused_ + refused_count_;
}

// ---- ChannelSocket ----------------------------------------------------------

ChannelSocket::ChannelSocket(Station& st, uint32_t group_host, uint16_t port,
                             uint32_t sender_addr_net)
    : st_(st),
      net_(st.net()),
      group_host_(group_host),
      group_(htonl(group_host)),
      port_(port),
      sender_(sender_addr_net),
      listen_(listen_address(st)),
      key_(held_channel_key(group_host, port)),
      text_(ipv4_text(group_) + ":" + std::to_string(port) + " on " + listen_) {}

ChannelSocket::~ChannelSocket() {
  if (fd_ < 0) return;
  leave();
  release();
  net_.close(fd_);
}

void ChannelSocket::leave() {
  if (!joined_) return;
  joined_ = false;
  if (sources_)
    sources_->leave_all();
  else
    net_.leave_group(fd_, group_, join_index_);
}

Status ChannelSocket::open() {
  if (Status s = net_.open_udp(&fd_); !s.ok()) {
    report_channel_failure(text_, s, "not received");
    return s;
  }
  const ServiceConfig& settings = st_.settings();
  net_.set_reuse(fd_, settings.SetMCReuse);
  const int want = settings.RcvBufSize > 0 ? settings.RcvBufSize : 128000;
  granted_ = net_.set_receive_buffer(fd_, want);
  report_short_buffer(want, granted_);
  return Status::Ok();
}

Status ChannelSocket::bind(const std::stop_token& stop, bool* pktinfo) {
  for (int attempt = 0;; ++attempt) {
    Status s = net_.bind_group(fd_, group_, port_, pktinfo);
    if (s.ok()) return s;
    const int err = s.error();
    // A holder that is just leaving has dropped its claim but not yet closed
    // its socket: try again for a moment rather than lose the transmission.
    if (err == EADDRINUSE && !hand_start_to_holder(key_, sender_) && attempt < 40 &&
        !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (err == EADDRINUSE)
      log_write(kLogDebug, "bind: address already in use (request handled by another thread)");
    else
      log_write(kLogDebug, "bind: errno=%i", err);
    return s;
  }
}

Status ChannelSocket::join(const std::stop_token& stop) {
  in_addr iface{};
  if (inet_pton(AF_INET, listen_.c_str(), &iface) != 1) iface.s_addr = htonl(INADDR_ANY);
  // Linux delivers group datagrams only to sockets bound to the group (or to
  // the wildcard); the interface is chosen by the join and checked per packet.
  // The join names the interface that holds ListenIP, whichever of its
  // addresses that is.
  const bool one_interface = iface.s_addr != htonl(INADDR_ANY);
  join_index_ = one_interface ? net_.interface_index_of(iface.s_addr) : 0;
  if (one_interface && join_index_ == 0) {
    log_write(kLogErr,
              "receiver %s: ListenIP %s is an address of no interface here, channel not received "
              "(receiver_thread)",
              text_.c_str(), listen_.c_str());
    return Status::Error("ListenIP", ENODEV);
  }
  bool have_pktinfo = false;
  if (Status s = bind(stop, one_interface ? &have_pktinfo : nullptr); !s.ok()) return s;
  // Without arrival interfaces nothing could pass the check: take them all.
  arrival_index_ = have_pktinfo ? join_index_ : 0;
  starts_seen_ = hold_channel(key_);
  held_ = true;
  if (st_.accept_listed()) sources_.emplace(net_, fd_, group_, join_index_);
  if (Status s = sources_ ? sources_->join(sender_) : net_.join_group(fd_, group_, join_index_);
      !s.ok()) {
    report_channel_failure(text_, s, "not received");
    return s;
  }
  joined_ = true;
  log_write(kLogDebug, "receiver %s:%u on %s for %s: SO_RCVBUF %d bytes granted (receiver_thread)",
            ipv4_text(group_).c_str(), unsigned(port_), listen_.c_str(), ipv4_text(sender_).c_str(),
            granted_);
  // Trains only where asked for; where refused (or switched off): one
  // datagram per message.
  if (st_.settings().UdpGro != 0) {
    Status s = net_.enable_gro(fd_);
    trains_ = s.ok();
    if (!s.ok() && first_time(gro_refusal_said))
      report_refused_option(text_, s, "one datagram per message");
  }
  if (Status s = net_.enable_drop_counter(fd_); !s.ok() && first_time(drop_counter_refusal_said))
    report_refused_option(text_, s, "the kernel's drops on data channels are not counted");
  return Status::Ok();
}

void ChannelSocket::follow_handed_senders() {
  if (sources_) sources_->follow_handed(key_, text_, st_.clock());
}

bool ChannelSocket::release_if_quiet() {
  if (!held_) return true;
  if (!release_channel(key_, &starts_seen_, true)) return false;
  held_ = false;
  return true;
}

void ChannelSocket::release() {
  if (!held_) return;
  release_channel(key_, &starts_seen_, false);
  held_ = false;
}

// ---- what a message tells --------------------------------------------------

MessageControl read_control(const msghdr& m) {
  MessageControl c;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(const_cast<msghdr*>(&m), h)) {
    if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(h), sizeof info);
      c.ifindex = info.ipi_ifindex;
    } else if (h->cmsg_level == SOL_UDP && h->cmsg_type == UDP_GRO) {
      int size = 0;
      memcpy(&size, CMSG_DATA(h), sizeof size);
      c.segment = size > 0 ? size_t(size) : 0;
    } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_RXQ_OVFL) {
      memcpy(&c.drops, CMSG_DATA(h), sizeof c.drops);
      c.has_drops = true;
    }
  }
  return c;
}

// ---- DropCounter ------------------------------------------------------------

uint32_t DropCounter::advance_to(uint32_t count) {
  // The count only grows; messages of one batch may carry older values.
  if (int32_t(count - seen_) <= 0) return 0;
  const uint32_t more = count - seen_;
  seen_ = count;
  return more;
}

uint32_t DropCounter::from_message(const MessageControl& c) {
  return c.has_drops ? advance_to(c.drops) : 0;
}

uint32_t DropCounter::when_quiet(bool inline_receive, const ReceiveRing& ring) {
  // Read while a message queued before them is still unhandled, the drops
  // would count for the passes before it, not for its own.
  uint32_t count = seen_;
  if (inline_receive)
    count = quiet_socket_drops(fd_, seen_);
  else
    ring.marked_drops(&count);
  return advance_to(count);
}

uint32_t DropCounter::rest() { return advance_to(socket_drops(fd_, seen_)); }

void DropCounter::mark_when_quiet(ReceiveRing& ring) {
  if (const uint32_t now = quiet_socket_drops(fd_, drain_seen_); now != drain_seen_) {
    drain_seen_ = now;
    ring.mark_drops(now);
  }
}

// ---- receiving ----------------------------------------------------------------

int SocketReader::receive(ReceiveRing& ring, size_t max, int wait_ms, Status* failed) {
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
  ring.publish(size_t(got), clock_.monotonic_ns());
  return got;
}

void drain_socket(ReceiveRing& ring, int fd, Clock& clock, DropCounter& drops,
                  const std::stop_token& stop) {
  SocketReader reader(fd, clock);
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
    const int64_t due = ring.nudge(clock.monotonic_ns());
    int wait_ms = 0;
    if (!reader.readable())
      wait_ms = due < 0 ? kLookAgainMs : std::max(1, int((due + 999'999) / 1'000'000));
    Status failed;
    const int got = reader.receive(ring, kReceiveBatch, wait_ms, &failed);
    if (got < 0) {
      ring.finish(failed);
      return;
    }
    // Quiet: the drops at the end of a burst show only in the socket's count.
    if (got == 0 && wait_ms > 0) drops.mark_when_quiet(ring);
  }
}

}  // namespace norrel
