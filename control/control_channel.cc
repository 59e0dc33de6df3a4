#include "control/control_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "control/interface_list.h"
#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/spawner.h"
#include "platform/status.h"
#include "reception/held_channels.h"
#include "reception/receiver.h"

namespace norrel {
namespace {

const char* message_kind(const ControlMessage& msg) {
  return msg.type == kControlStart ? "transmission start" : "command";
}

// ---- socket helpers ----------------------------------------------------------------

struct ChannelAddresses {
  bool valid_listen = false, valid_group = false;
  in_addr listen{}, group{};
  uint16_t port = 0;
};

ChannelAddresses current_addresses(const Station& st) {
  ChannelAddresses a;
  const ChannelSettings channel = st.channel().get();
  std::string listen(channel.ListenIP, strnlen(channel.ListenIP, sizeof channel.ListenIP));
  a.valid_listen = inet_pton(AF_INET, listen.c_str(), &a.listen) == 1;
  char group[sizeof channel.ChannelIP];
  copy_text(group, channel.ChannelIP);
  a.valid_group = inet_pton(AF_INET, group, &a.group) == 1;
  char port[sizeof channel.ChannelPort];
  copy_text(port, channel.ChannelPort);
  a.port = static_cast<uint16_t>(std::atoi(port));
  return a;
}

// What the operator can do about a failed step: the setting to change.
const char* remedy(ChannelResult step, int err, bool wildcard) {
  switch (step) {
    case ChannelResult::kBindFailed:
      if (err == EADDRINUSE)
        return "another program holds the port without address reuse; stop it or change "
               "ChannelPort";
      return "set ListenIP to an address of this machine";
    case ChannelResult::kJoinFailed:
      return wildcard ? "ListenIP 0.0.0.0 leaves the interface to the routing table, which has "
                        "no route for the group: set ListenIP to the receiving interface's address"
                      : "set ListenIP to the address of the interface that receives the channel";
    default:
      return "the system refused the socket";
  }
}

// The failed step's line in the log, and at the start, where it ends the
// station, on standard error too.
void report_failed_open(const Station& st, ChannelOccasion occasion, ChannelResult step, int err,
                        const char* call) {
  const ChannelSettings channel = st.channel().get();
  char group[sizeof channel.ChannelIP], port[sizeof channel.ChannelPort];
  copy_text(group, channel.ChannelIP);
  copy_text(port, channel.ChannelPort);
  const std::string listen = st.channel().listen_ip();
  const std::string reason = std::system_category().message(err);
  char line[1024];
  (void)std::snprintf(line, sizeof line,
                      "control channel %s:%s on ListenIP %s not opened: %s failed (errno %d, %s); "
                      "%s (open_control_channel)",
                      group, port, listen.c_str(), call, err, reason.c_str(),
                      remedy(step, err, listen.empty() || listen == "0.0.0.0"));
  if (occasion == ChannelOccasion::kStart)
    report_start_failure(line);
  else
    log_write(kLogErr, "%s", line);
}

void log_refusal(const Station& st, RefusalLog& refusals, Refusal reason, const ControlMessage& msg,
                 uint32_t sender) {
  if (!refusals.due(reason, msg.type, sender)) return;
  std::string from = ipv4_text(sender);
  switch (reason) {
    case Refusal::kUntrusted:
      log_write(kLogWarning, "command refused: sender %s is not trusted (command_thread)",
                from.c_str());
      break;
    case Refusal::kTooLong:
      log_write(kLogWarning,
                "command refused: line from %s longer than %zu characters (command_thread)",
                from.c_str(), kCommandLineMax);
      break;
    case Refusal::kControlChars:
      log_write(kLogWarning,
                "command refused: control characters in the line from %s (command_thread)",
                from.c_str());
      break;
    case Refusal::kKindFull:
      if (msg.type == kControlStart)
        log_write(kLogWarning,
                  "transmission start from %s refused: no thread could be started, MaxWorkers %d "
                  "(on_channel_readable)",
                  from.c_str(), static_cast<int>(st.settings().MaxWorkers));
      else
        log_write(kLogWarning,
                  "command from %s refused: no thread could be started, %d commands running "
                  "(on_channel_readable)",
                  from.c_str(), kCommandWorkersMax);
      break;
    case Refusal::kShareFull: {
      const int workers = st.settings().MaxWorkers;
      log_write(kLogWarning,
                "transmission start from %s refused: no thread could be started, MaxWorkers %d, "
                "%d of them kept for TrustedSenders (on_channel_readable)",
                from.c_str(), workers,
                static_cast<int>(trust_share(uint64_t(workers), st.trusts_anyone()).reserve));
      break;
    }
    case Refusal::kNotAccepted:
      log_write(
          kLogWarning,
          "transmission start from %s ignored: sender not in AcceptFrom (on_channel_readable)",
          from.c_str());
      break;
    case Refusal::kSenderFull:
      log_write(kLogWarning,
                "%s from %s refused: no thread could be started, MaxWorkersPerSender %d "
                "(on_channel_readable)",
                message_kind(msg), from.c_str(),
                static_cast<int>(st.settings().MaxWorkersPerSender));
      break;
    case Refusal::kNoThread:
      log_write(kLogWarning, "%s from %s refused: no thread could be started (on_channel_readable)",
                message_kind(msg), from.c_str());
      break;
    case Refusal::kEvicted:
    case Refusal::kHandedOver:
      break;  // logged where they happen
  }
}

ControlType control_type_of(const ControlMessage& msg) {
  switch (msg.type) {
    case kControlStart:
      return ControlType::kStart;
    case kControlCommand:
      return ControlType::kCommand;
    case kControlInfo:
      return ControlType::kInfo;
    default:
      return ControlType::kOther;
  }
}

ControlResult control_result_of(Refusal reason) {
  return reason == Refusal::kUntrusted || reason == Refusal::kNotAccepted
             ? ControlResult::kUntrusted
             : ControlResult::kMalformed;
}

ControlResult control_result_of(const WorkerStart& r) {
  return r ? ControlResult::kAccepted : ControlResult::kNoWorker;
}

void count_control(Health* health, ControlType type, ControlResult result) {
  if (health) health->control_message(type, result);
}

// The line that a start's outcome calls for, if any.
void log_start_result(const Station& st, RefusalLog& refusals, const WorkerStart& r,
                      const ControlMessage& msg, uint32_t sender) {
  switch (r.refusal) {
    case WorkerRefusal::kNone:
      if (r.evicted && refusals.due(Refusal::kEvicted, msg.type, r.evicted_sender))
        log_write(kLogWarning,
                  "%s from %s took the place of an idle receiver started by %s "
                  "(on_channel_readable)",
                  message_kind(msg), ipv4_text(sender).c_str(),
                  ipv4_text(r.evicted_sender).c_str());
      break;
    case WorkerRefusal::kStopping:
      break;  // shutting down
    case WorkerRefusal::kKindFull:
      log_refusal(st, refusals, Refusal::kKindFull, msg, sender);
      break;
    case WorkerRefusal::kSenderFull:
      log_refusal(st, refusals, Refusal::kSenderFull, msg, sender);
      break;
    case WorkerRefusal::kShareFull:
      log_refusal(st, refusals, Refusal::kShareFull, msg, sender);
      break;
    case WorkerRefusal::kNoThread:
      log_refusal(st, refusals, Refusal::kNoThread, msg, sender);
      break;
  }
}

uint64_t channel_of(const ControlMessage& msg) {
  return held_channel_key(msg.group, static_cast<uint16_t>(msg.port & 0xFFFF));
}

// With SetMCReuse 0 a second thread's bind would only fail: the thread that
// holds the channel takes the start instead, and no thread is started.
bool handed_to_holder(const Station& st, RefusalLog& refusals, const ControlMessage& msg,
                      uint32_t sender) {
  if (st.settings().SetMCReuse != 0) return false;
  const uint64_t channel = channel_of(msg);
  if (!hand_start_at_dispatch(channel, sender)) return false;
  if (refusals.due(Refusal::kHandedOver, msg.type, channel))
    log_write(kLogDebug, "bind: address already in use (request handled by another thread)");
  return true;
}

// Why a command from sender may not run, if it may not.
std::optional<Refusal> command_refusal(const Station& st, const ControlMessage& msg,
                                       uint32_t sender, std::string* line) {
  if (!st.trusts(sender)) return Refusal::kUntrusted;
  if (!build_command_line(msg, line)) return Refusal::kTooLong;
  // The shell would run the line after a newline as a command of its own.
  if (has_control_char(*line)) return Refusal::kControlChars;
  return std::nullopt;
}

}  // namespace

// ---- refusal log --------------------------------------------------------------------

bool RefusalLog::due(Refusal reason, int type, uint64_t subject) {
  MutexLock lock(mu_);
  const int64_t now = clock_.wall_seconds();
  if (last_.size() >= kKeysMax) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kRefusalLogInterval; });
    // Still full under a flood of many senders: they share one key.
    if (last_.size() >= kKeysMax) subject = 0;
  }
  auto key = std::make_tuple(static_cast<int>(reason), type, subject);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < kRefusalLogInterval && now >= it->second)
    return false;
  last_[key] = now;
  return true;
}

// ---- opening and closing ------------------------------------------------------------

ControlChannel::ControlChannel(Station& st, ControlStarters starters)
    : st_(st),
      starters_(std::move(starters)),
      refusals_(std::make_shared<RefusalLog>(st.clock())) {}

ControlChannel::~ControlChannel() { close_control_channel(); }

ChannelResult ControlChannel::open_control_channel(ControlChannelHost& host,
                                                   ChannelOccasion occasion) {
  Net& net = st_.net();
  // Callers close first; a socket still open here would otherwise leak.
  close_control_channel();
  if (Status s = net.open_udp(&control_socket_); !s.ok()) {
    control_socket_ = -1;
    return fail(host, occasion, ChannelResult::kSocketFailed, s.error(), "socket()", s.step());
  }
  net.set_reuse(control_socket_, 1);

  // The group's datagrams reach a socket bound to the group address; a
  // listen address that is no local address fails here, as a bind to it
  // would elsewhere.
  ChannelAddresses a = current_addresses(st_);
  listen_if_index_ = 0;
  // The interface that holds ListenIP, whichever of its addresses it is:
  // the join names it, and datagrams from other interfaces are dropped.
  unsigned join_index = 0;
  if (!a.valid_listen || !a.valid_group)
    return fail(host, occasion, ChannelResult::kBindFailed, EADDRNOTAVAIL, "bind()", "bind");
  if (a.listen.s_addr != htonl(INADDR_ANY)) {
    join_index = net.interface_index_of(a.listen.s_addr);
    if (join_index == 0)
      return fail(host, occasion, ChannelResult::kBindFailed, EADDRNOTAVAIL, "bind()", "bind");
  }
  bool have_pktinfo = false;
  if (Status s = net.bind_group(control_socket_, a.group.s_addr, a.port, &have_pktinfo); !s.ok())
    return fail(host, occasion, ChannelResult::kBindFailed, s.error(), "bind()", s.step());
  listen_if_index_ = have_pktinfo ? join_index : 0;

  std::string listen = st_.channel().listen_ip();
  if (occasion == ChannelOccasion::kApply)
    config_write_text(st_.settings(), "ListenIP", listen.c_str());

  if (Status s = net.join_group(control_socket_, a.group.s_addr, join_index); !s.ok())
    return fail(host, occasion, ChannelResult::kJoinFailed, s.error(), "setsockopt()", s.step());
  joined_ = true;
  joined_group_ = a.group.s_addr;
  joined_if_index_ = join_index;

  if (occasion == ChannelOccasion::kApply) {
    const ChannelSettings channel = st_.channel().get();
    config_write_text(st_.settings(), "ChannelIP", channel.ChannelIP);
    config_write_text(st_.settings(), "ChannelPort", channel.ChannelPort);
    host.save_channel_settings();
  }

  errno = 0;
  if (!host.watch_socket(control_socket_))
    return fail(host, occasion, ChannelResult::kNotifyFailed, errno, "WSAAsyncSelect()", "watch");
  watching_host_ = &host;
  return ChannelResult::kOk;
}

void ControlChannel::close_control_channel() {
  if (control_socket_ < 0) return;
  if (watching_host_) {
    watching_host_->watch_socket(-1);
    watching_host_ = nullptr;
  }
  drop_membership();
  close_socket();
  listen_if_index_ = 0;
}

void ControlChannel::drop_membership() {
  if (!joined_) return;
  st_.net().leave_group(control_socket_, joined_group_, joined_if_index_);
  joined_ = false;
}

void ControlChannel::close_socket() {
  st_.net().close(control_socket_);
  control_socket_ = -1;
  joined_ = false;
}

ChannelResult ControlChannel::fail(ControlChannelHost& host, ChannelOccasion occasion,
                                   ChannelResult step, int err, const char* call,
                                   const char* system_call) {
  report_failed_open(st_, occasion, step, err, system_call);
  host.show_socket_error(err, call);
  if (occasion == ChannelOccasion::kStart) {
    if (step == ChannelResult::kNotifyFailed) drop_membership();
    if (step != ChannelResult::kSocketFailed) close_socket();
    st_.stop().raise();
  }
  return step;
}

// ---- receiving -------------------------------------------------------------------------

bool ControlChannel::receive(size_t* length, uint32_t* sender) {
  // Fields past the bytes received must read as zero, never as an earlier
  // message's bytes.
  std::memset(receive_area_, 0, sizeof receive_area_);
  sockaddr_in from{};
  iovec iov{receive_area_, sizeof receive_area_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(control_socket_, &mh, MSG_DONTWAIT);
  if (n <= 0) return false;

  if (listen_if_index_ != 0) {
    bool ours = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ours = static_cast<unsigned>(info.ipi_ifindex) == listen_if_index_;
      }
    }
    if (!ours) return false;
  }
  *length = static_cast<size_t>(n);
  *sender = from.sin_addr.s_addr;
  return true;
}

void ControlChannel::on_channel_readable(uint32_t event_word) {
  if ((event_word & 0xFFFFu) != kChannelEventRead || control_socket_ < 0) return;
  size_t n = 0;
  uint32_t sender = 0;
  if (!receive(&n, &sender)) return;

  ControlMessage msg;
  // Too short for its type (a start below 16 bytes): dropped.
  Health* const health = st_.health();
  if (!parse_control_message(std::span<const uint8_t>(receive_area_, n), &msg)) {
    count_control(health, ControlType::kOther, ControlResult::kMalformed);
    return;
  }
  if (!control_addressed_to(msg.uid, st_.receiver_uid())) {
    count_control(health, control_type_of(msg), ControlResult::kOtherIdentity);
    return;
  }
  dispatch(msg, sender);
}

void ControlChannel::dispatch(const ControlMessage& msg, uint32_t sender) {
  Health* const health = st_.health();
  const ControlType type = control_type_of(msg);
  switch (msg.type) {
    case kControlStart:
      dispatch_start(msg, sender);
      break;
    case kControlCommand:
      dispatch_command(msg, sender);
      break;
    case kControlInfo:
      if (std::strlen(msg.info) < kOnlineInfoLimit) set_online_info(msg.info);
      count_control(health, type, ControlResult::kAccepted);
      post_to_dialog(MSG_ONLINE_INFO);
      break;
    default:
      count_control(health, type, ControlResult::kMalformed);
      break;
  }
}

void ControlChannel::dispatch_start(const ControlMessage& msg, uint32_t sender) {
  Health* const health = st_.health();
  if (!st_.accepts(sender)) {
    count_control(health, ControlType::kStart, control_result_of(Refusal::kNotAccepted));
    log_refusal(st_, *refusals_, Refusal::kNotAccepted, msg, sender);
    return;
  }
  if (handed_to_holder(st_, *refusals_, msg, sender)) {
    count_control(health, ControlType::kStart, ControlResult::kAccepted);
    return;
  }
  WorkerStart r = start_receiver(msg, sender);
  count_control(health, ControlType::kStart, control_result_of(r));
  log_start_result(st_, *refusals_, r, msg, sender);
}

void ControlChannel::dispatch_command(const ControlMessage& msg, uint32_t sender) {
  Health* const health = st_.health();
  // Refused here already, so that a flood of them starts no thread.
  std::string line;
  if (std::optional<Refusal> no = command_refusal(st_, msg, sender, &line)) {
    count_control(health, ControlType::kCommand, control_result_of(*no));
    log_refusal(st_, *refusals_, *no, msg, sender);
    return;
  }
  WorkerStart r = start_command(msg, sender);
  count_control(health, ControlType::kCommand, control_result_of(r));
  log_start_result(st_, *refusals_, r, msg, sender);
}

WorkerStart ControlChannel::start_receiver(const ControlMessage& msg, uint32_t sender) {
  if (starters_.receiver) return starters_.receiver(msg, sender);
  return default_receiver_starter(st_, msg, sender);
}

WorkerStart ControlChannel::start_command(const ControlMessage& msg, uint32_t sender) {
  if (starters_.command) return starters_.command(msg, sender);
  return default_command_starter(st_, refusals_, msg, sender);
}

// ---- online information ---------------------------------------------------------------------

std::string ControlChannel::online_info() const {
  MutexLock lock(online_mu_);
  return online_text_;
}

void ControlChannel::set_online_info(std::string_view text) {
  MutexLock lock(online_mu_);
  copy_text(online_text_, text);
}

// ---- commands ------------------------------------------------------------------------------

bool build_command_line(const ControlMessage& msg, std::string* line) {
  line->clear();
  size_t c = strnlen(msg.command, sizeof msg.command);
  size_t a = strnlen(msg.arguments, sizeof msg.arguments);
  if (c + 1 + a > kCommandLineMax) return false;
  line->reserve(c + 1 + a);
  line->append(msg.command, c).append(1, ' ').append(msg.arguments, a);
  return true;
}

void command_thread(const Station& st, RefusalLog& refusals, std::stop_token, ControlMessage msg,
                    uint32_t sender_addr_net) {
  // Checked again here: this body may be started by other means than the
  // listener's dispatch.
  std::string line;
  if (std::optional<Refusal> no = command_refusal(st, msg, sender_addr_net, &line)) {
    log_refusal(st, refusals, *no, msg, sender_addr_net);
    return;
  }
  std::string from = ipv4_text(sender_addr_net);
  log_write(kLogInfo, "command from %s: %s (command_thread)", from.c_str(), line.c_str());
  int status = st.spawner().run_shell(line);
  log_write(kLogInfo, "command exit %d from %s (command_thread)", status, from.c_str());
}

// ---- starters ----------------------------------------------------------------------------------

WorkerStart default_receiver_starter(Station& st, const ControlMessage& msg,
                                     uint32_t sender_addr_net) {
  WorkerLimits limits;
  limits.kind_limit = st.settings().MaxWorkers;
  limits.sender_limit = st.settings().MaxWorkersPerSender;
  limits.sender = sender_addr_net;
  // Trusted starts keep places of their own; beyond those, an untrusted
  // sender's receiver that has little of its files gives way to them.
  const bool trusted = st.trusts(sender_addr_net);
  limits.trusted = trusted;
  limits.trusted_reserve = static_cast<int>(
      trust_share(uint64_t(std::max(limits.kind_limit, 0)), st.trusts_anyone()).reserve);
  limits.yields = !trusted;
  limits.evicts = trusted;
  // Until the new thread's bind, further starts for its channel are its own.
  const bool pending = st.settings().SetMCReuse == 0;
  const uint64_t channel = channel_of(msg);
  if (pending) channel_start_pending(channel);
  WorkerStart r = worker_start(
      WorkerKind::kReceiver,
      [&st, msg, sender_addr_net, pending, channel](std::stop_token stop) {
        receiver_thread(st, stop, msg, sender_addr_net);
        if (pending) channel_pending_done(channel);
      },
      limits);
  if (!r && pending) channel_pending_done(channel);
  return r;
}

WorkerStart default_command_starter(Station& st, std::shared_ptr<RefusalLog> refusals,
                                    const ControlMessage& msg, uint32_t sender_addr_net) {
  WorkerLimits limits;
  limits.kind_limit = kCommandWorkersMax;
  limits.sender = sender_addr_net;
  return worker_start(
      WorkerKind::kCommand,
      [&st, refusals = std::move(refusals), msg, sender_addr_net](std::stop_token stop) {
        command_thread(st, *refusals, stop, msg, sender_addr_net);
      },
      limits);
}

}  // namespace norrel
