#include "control/control_channel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "control/interface_list.h"
#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/process.h"
#include "reception/held_channels.h"
#include "reception/receiver.h"

namespace norrel {
namespace {

// Dialog thread only.
int control_socket = -1;
ControlChannelHost* watching_host = nullptr;  // set while the socket is watched
unsigned listen_if_index = 0;                 // 0: take datagrams from every interface
uint8_t receive_area[kControlMessageMax];

// ---- refusal log --------------------------------------------------------------

enum class Refusal {
  kUntrusted,
  kTooLong,
  kControlChars,
  kKindFull,
  kSenderFull,
  kNoThread,
  // Not refusals, but as easily repeated from outside.
  kEvicted,
  kHandedOver,
};

struct RefusalLog {
  std::mutex mu;
  // (reason, message type, sender or channel) -> when last logged
  std::map<std::tuple<int, int, uint64_t>, int64_t> last;  // guarded by mu
  int64_t (*clock)() = nullptr;                            // guarded by mu
};
RefusalLog& refusal_log() {
  static auto* r = new RefusalLog;
  return *r;
}
constexpr size_t kRefusalKeysMax = 1024;

// True when this refusal has not been logged within the interval.
bool refusal_due(Refusal reason, int type, uint64_t subject) {
  RefusalLog& r = refusal_log();
  std::lock_guard<std::mutex> lock(r.mu);
  int64_t now = r.clock ? r.clock() : static_cast<int64_t>(std::time(nullptr));
  if (r.last.size() >= kRefusalKeysMax) {
    std::erase_if(r.last, [&](const auto& kv) { return now - kv.second >= kRefusalLogInterval; });
    // Still full under a flood of many senders: they share one key.
    if (r.last.size() >= kRefusalKeysMax) subject = 0;
  }
  auto key = std::make_tuple(static_cast<int>(reason), type, subject);
  auto it = r.last.find(key);
  if (it != r.last.end() && now - it->second < kRefusalLogInterval && now >= it->second) return false;
  r.last[key] = now;
  return true;
}

// ---- starters -------------------------------------------------------------------

struct Starters {
  std::mutex mu;
  MessageStarter receiver;  // guarded by mu
  MessageStarter command;   // guarded by mu
};
Starters& starters() {
  static auto* s = new Starters;
  return *s;
}

WorkerStart start_with(MessageStarter Starters::*which, MessageStarter fallback,
                       const ControlMessage& msg, uint32_t sender) {
  MessageStarter s;
  {
    std::lock_guard<std::mutex> lock(starters().mu);
    s = starters().*which;
  }
  return s ? s(msg, sender) : fallback(msg, sender);
}

// ---- online information ------------------------------------------------------------

std::mutex& online_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
char online_text[kOnlineInfoSize];  // guarded by online_mutex()

// ---- socket helpers ----------------------------------------------------------------

struct ChannelAddresses {
  bool valid_listen = false, valid_group = false;
  in_addr listen{}, group{};
  uint16_t port = 0;
};

ChannelAddresses current_addresses() {
  ChannelAddresses a;
  std::string listen = listen_ip();
  a.valid_listen = inet_pton(AF_INET, listen.c_str(), &a.listen) == 1;
  char group[sizeof g_config.channel.ChannelIP];
  copy_text(group, g_config.channel.ChannelIP);
  a.valid_group = inet_pton(AF_INET, group, &a.group) == 1;
  a.port = static_cast<uint16_t>(std::atoi(g_config.channel.ChannelPort));
  return a;
}

// Index of the interface that holds addr, or 0 when no interface does.
unsigned interface_index_of(in_addr addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* a = list; a && !index; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr != addr.s_addr) continue;
    std::string name(a->ifa_name ? a->ifa_name : "");
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    index = if_nametoindex(name.c_str());
  }
  freeifaddrs(list);
  return index;
}

void drop_membership(int fd) {
  ChannelAddresses a = current_addresses();
  ip_mreq req{};
  req.imr_multiaddr = a.group;
  req.imr_interface = a.listen;
  (void)setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);
}

void close_socket() {
  if (control_socket >= 0) ::close(control_socket);
  control_socket = -1;
}

ChannelResult fail(ControlChannelHost& host, ChannelOccasion occasion, ChannelResult step, int err,
                   const char* call) {
  host.show_socket_error(err, call);
  if (occasion == ChannelOccasion::kStart) {
    if (step == ChannelResult::kNotifyFailed) drop_membership(control_socket);
    if (step != ChannelResult::kSocketFailed) close_socket();
    ++stop_requested;
  }
  return step;
}

const char* message_kind(const ControlMessage& msg) {
  return msg.type == kControlStart ? "transmission start" : "command";
}

void log_refusal(Refusal reason, const ControlMessage& msg, uint32_t sender) {
  if (!refusal_due(reason, msg.type, sender)) return;
  std::string from = ipv4_text(sender);
  switch (reason) {
    case Refusal::kUntrusted:
      log_write(kLogWarning, "command refused: sender %s is not trusted (command_thread)", from.c_str());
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
                  from.c_str(), static_cast<int>(g_config.MaxWorkers));
      else
        log_write(kLogWarning,
                  "command from %s refused: no thread could be started, %d commands running "
                  "(on_channel_readable)",
                  from.c_str(), kCommandWorkersMax);
      break;
    case Refusal::kSenderFull:
      log_write(kLogWarning,
                "%s from %s refused: no thread could be started, MaxWorkersPerSender %d "
                "(on_channel_readable)",
                message_kind(msg), from.c_str(), static_cast<int>(g_config.MaxWorkersPerSender));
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
  return reason == Refusal::kUntrusted ? ControlResult::kUntrusted : ControlResult::kMalformed;
}

ControlResult control_result_of(const WorkerStart& r) {
  return r ? ControlResult::kAccepted : ControlResult::kNoWorker;
}

void count_control(Health* health, ControlType type, ControlResult result) {
  if (health) health->control_message(type, result);
}

// The line that a start's outcome calls for, if any.
void log_start_result(const WorkerStart& r, const ControlMessage& msg, uint32_t sender) {
  switch (r.refusal) {
    case WorkerRefusal::kNone:
      if (r.evicted && refusal_due(Refusal::kEvicted, msg.type, r.evicted_sender))
        log_write(kLogWarning,
                  "%s from %s took the place of an idle receiver started by %s "
                  "(on_channel_readable)",
                  message_kind(msg), ipv4_text(sender).c_str(),
                  ipv4_text(r.evicted_sender).c_str());
      break;
    case WorkerRefusal::kStopping:
      break;  // shutting down
    case WorkerRefusal::kKindFull:
      log_refusal(Refusal::kKindFull, msg, sender);
      break;
    case WorkerRefusal::kSenderFull:
      log_refusal(Refusal::kSenderFull, msg, sender);
      break;
    case WorkerRefusal::kNoThread:
      log_refusal(Refusal::kNoThread, msg, sender);
      break;
  }
}

uint64_t channel_of(const ControlMessage& msg) {
  return held_channel_key(msg.group, static_cast<uint16_t>(msg.port & 0xFFFF));
}

// With SetMCReuse 0 a second thread's bind would only fail: the thread that
// holds the channel takes the start instead, and no thread is started.
bool handed_to_holder(const ControlMessage& msg) {
  if (g_config.SetMCReuse != 0) return false;
  const uint64_t channel = channel_of(msg);
  if (!hand_start_at_dispatch(channel)) return false;
  if (refusal_due(Refusal::kHandedOver, msg.type, channel))
    log_write(kLogDebug, "bind: address already in use (request handled by another thread)");
  return true;
}

// Why a command from sender may not run, if it may not.
std::optional<Refusal> command_refusal(const ControlMessage& msg, uint32_t sender,
                                       std::string* line) {
  if (!is_trusted_sender(sender)) return Refusal::kUntrusted;
  if (!build_command_line(msg, line)) return Refusal::kTooLong;
  // The shell would run the line after a newline as a command of its own.
  if (has_control_char(*line)) return Refusal::kControlChars;
  return std::nullopt;
}

}  // namespace

// ---- opening and closing ------------------------------------------------------------

ChannelResult open_control_channel(ControlChannelHost& host, ChannelOccasion occasion) {
  // Callers close first; a socket still open here would otherwise leak.
  close_control_channel();
  // Step 1.
  control_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control_socket < 0) return fail(host, occasion, ChannelResult::kSocketFailed, errno, "socket()");

  // Step 2, and what Linux needs to deliver only our group on our interface.
  int one = 1, zero = 0;
  (void)setsockopt(control_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)setsockopt(control_socket, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  bool have_pktinfo = setsockopt(control_socket, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;

  // Step 3. The group's datagrams reach a socket bound to the group address;
  // a listen address that is no local address fails here, as a bind to it
  // would elsewhere.
  ChannelAddresses a = current_addresses();
  listen_if_index = 0;
  if (!a.valid_listen || !a.valid_group)
    return fail(host, occasion, ChannelResult::kBindFailed, EADDRNOTAVAIL, "bind()");
  if (a.listen.s_addr != htonl(INADDR_ANY)) {
    listen_if_index = interface_index_of(a.listen);
    if (listen_if_index == 0)
      return fail(host, occasion, ChannelResult::kBindFailed, EADDRNOTAVAIL, "bind()");
    if (!have_pktinfo) listen_if_index = 0;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(a.port);
  local.sin_addr = a.group;
  if (::bind(control_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(host, occasion, ChannelResult::kBindFailed, errno, "bind()");

  // Step 4.
  std::string listen = listen_ip();
  if (occasion == ChannelOccasion::kApply) config_write_text("ListenIP", listen.c_str());

  // Step 5.
  ip_mreq req{};
  req.imr_multiaddr = a.group;
  req.imr_interface = a.listen;
  if (setsockopt(control_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
    return fail(host, occasion, ChannelResult::kJoinFailed, errno, "setsockopt()");

  // Step 6.
  if (occasion == ChannelOccasion::kApply) {
    config_write_text("ChannelIP", g_config.channel.ChannelIP);
    config_write_text("ChannelPort", g_config.channel.ChannelPort);
    host.save_channel_settings();
  }

  // Step 7.
  errno = 0;
  if (!host.watch_socket(control_socket))
    return fail(host, occasion, ChannelResult::kNotifyFailed, errno, "WSAAsyncSelect()");
  watching_host = &host;
  return ChannelResult::kOk;
}

void close_control_channel() {
  if (control_socket < 0) return;
  if (watching_host) {
    watching_host->watch_socket(-1);
    watching_host = nullptr;
  }
  drop_membership(control_socket);
  close_socket();
  listen_if_index = 0;
}

int control_socket_fd() { return control_socket; }

// ---- receiving -------------------------------------------------------------------------

void on_channel_readable(uint32_t event_word, Health* health) {
  if ((event_word & 0xFFFFu) != kChannelEventRead || control_socket < 0) return;

  // Fields past the bytes received must read as zero, never as an earlier
  // message's bytes.
  std::memset(receive_area, 0, sizeof receive_area);
  sockaddr_in from{};
  iovec iov{receive_area, sizeof receive_area};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(control_socket, &mh, MSG_DONTWAIT);
  if (n <= 0) return;

  if (listen_if_index != 0) {
    bool ours = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ours = static_cast<unsigned>(info.ipi_ifindex) == listen_if_index;
      }
    }
    if (!ours) return;
  }

  ControlMessage msg;
  // Too short for its type (a start below 16 bytes): dropped.
  if (!parse_control_message(std::span<const uint8_t>(receive_area, static_cast<size_t>(n)), &msg)) {
    count_control(health, ControlType::kOther, ControlResult::kMalformed);
    return;
  }
  const ControlType type = control_type_of(msg);
  if (!control_addressed_to(msg.uid, receiver_uid.load(std::memory_order_relaxed))) {
    count_control(health, type, ControlResult::kOtherIdentity);
    return;
  }
  const uint32_t sender = from.sin_addr.s_addr;

  switch (msg.type) {
    case kControlStart: {
      if (handed_to_holder(msg)) {
        count_control(health, type, ControlResult::kAccepted);
        break;
      }
      auto start = [health](const ControlMessage& m, uint32_t s) {
        return default_receiver_starter(m, s, health);
      };
      WorkerStart r = start_with(&Starters::receiver, start, msg, sender);
      count_control(health, type, control_result_of(r));
      log_start_result(r, msg, sender);
      break;
    }
    case kControlCommand: {
      // Refused here already, so that a flood of them starts no thread.
      std::string line;
      if (std::optional<Refusal> no = command_refusal(msg, sender, &line)) {
        count_control(health, type, control_result_of(*no));
        log_refusal(*no, msg, sender);
      } else {
        WorkerStart r = start_with(&Starters::command, default_command_starter, msg, sender);
        count_control(health, type, control_result_of(r));
        log_start_result(r, msg, sender);
      }
      break;
    }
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

void command_thread(std::stop_token, ControlMessage msg, uint32_t sender_addr_net) {
  // Checked again here: this body may be started by other means than the
  // listener's dispatch.
  std::string line;
  if (std::optional<Refusal> no = command_refusal(msg, sender_addr_net, &line)) {
    log_refusal(*no, msg, sender_addr_net);
    return;
  }
  std::string from = ipv4_text(sender_addr_net);
  log_write(kLogInfo, "command from %s: %s (command_thread)", from.c_str(), line.c_str());
  int status = run_shell_command(line);
  log_write(kLogInfo, "command exit %d from %s (command_thread)", status, from.c_str());
}

// ---- online information ---------------------------------------------------------------------

std::string online_info() {
  std::lock_guard<std::mutex> lock(online_mutex());
  return online_text;
}

void set_online_info(std::string_view text) {
  std::lock_guard<std::mutex> lock(online_mutex());
  copy_text(online_text, text);
}

// ---- starters ----------------------------------------------------------------------------------

void set_receiver_starter(MessageStarter starter) {
  std::lock_guard<std::mutex> lock(starters().mu);
  starters().receiver = std::move(starter);
}

void set_command_starter(MessageStarter starter) {
  std::lock_guard<std::mutex> lock(starters().mu);
  starters().command = std::move(starter);
}

WorkerStart default_receiver_starter(const ControlMessage& msg, uint32_t sender_addr_net,
                                     Health* health) {
  WorkerLimits limits;
  limits.kind_limit = g_config.MaxWorkers;
  limits.sender_limit = g_config.MaxWorkersPerSender;
  limits.sender = sender_addr_net;
  // An untrusted sender's idle receiver gives way to a trusted sender's start.
  const bool trusted = is_trusted_sender(sender_addr_net);
  limits.yields = !trusted;
  limits.evicts = trusted;
  // Until the new thread's bind, further starts for its channel are its own.
  const bool pending = g_config.SetMCReuse == 0;
  const uint64_t channel = channel_of(msg);
  if (pending) channel_start_pending(channel);
  WorkerStart r = worker_start(
      WorkerKind::kReceiver,
      [msg, sender_addr_net, pending, channel, health](std::stop_token stop) {
        receiver_thread(stop, msg, sender_addr_net, health);
        if (pending) channel_pending_done(channel);
      },
      limits);
  if (!r && pending) channel_pending_done(channel);
  return r;
}

WorkerStart default_command_starter(const ControlMessage& msg, uint32_t sender_addr_net) {
  WorkerLimits limits;
  limits.kind_limit = kCommandWorkersMax;
  limits.sender = sender_addr_net;
  return worker_start(
      WorkerKind::kCommand,
      [msg, sender_addr_net](std::stop_token stop) { command_thread(stop, msg, sender_addr_net); },
      limits);
}

void set_refusal_log_clock(int64_t (*now)()) {
  std::lock_guard<std::mutex> lock(refusal_log().mu);
  refusal_log().clock = now;
}

}  // namespace norrel
