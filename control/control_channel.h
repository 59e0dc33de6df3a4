// The control channel: one multicast group and port on which the server
// addresses its receivers. Opening and closing its socket, receiving one
// message per readiness notification, the identity filter, and the dispatch:
// transmission starts start receiver threads, commands run in command
// threads (trusted senders only), online information goes to the dialog.
//
// Thread contract: a ControlChannel is opened, closed and read on the
// dialog's thread only; its online_info accessors may be used from any
// thread, and so may a RefusalLog.
//
// Results: each operation returns what its caller decides on (a
// ChannelResult, a bool, the registry's WorkerStart); failures of the
// system's calls are told to the operator and logged where they happen.
//
// On Linux the socket is bound to the group address and port, takes only the
// groups it joined (IP_MULTICAST_ALL 0), joins on the interface address
// ListenIP, and, when ListenIP is not 0.0.0.0, drops datagrams that arrived
// over another interface (IP_PKTINFO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/station.h"
#include "core/workers.h"
#include "platform/thread_annotations.h"
#include "reception/wire.h"

namespace norrel {

class Clock;

// What the channel needs of the dialog window. The host must outlive the
// channel opened with it (until close_control_channel).
class ControlChannelHost {
 public:
  virtual ~ControlChannelHost() = default;
  // "%d, %s failed" in a message box captioned "Tollivar"; returns once the
  // operator has acknowledged it.
  virtual void show_socket_error(int err, const char* call) = 0;
  // Delivers MSG_CHANNEL_READ (event word 1) to the dialog's thread while fd
  // is readable; fd -1 stops. False (errno set) when that cannot be arranged.
  virtual bool watch_socket(int fd) = 0;
  // Apply, once the group is joined: the dialog's saved copy of the channel
  // settings becomes the current settings.
  virtual void save_channel_settings() = 0;
};

enum class ChannelOccasion { kStart, kApply };

// Success, or the step that failed.
enum class ChannelResult : int {
  kOk = 0,
  kSocketFailed = 1,  // "socket()"
  kBindFailed = 3,    // "bind()"
  kJoinFailed = 5,    // "setsockopt()"
  kNotifyFailed = 7,  // "WSAAsyncSelect()"
};

// Repeated refusals (untrusted sender, over-long line, control characters,
// no thread) are logged once per reason, message type and sender per this
// many seconds of the station clock's wall time; so are evictions (per
// evicted sender) and starts handed to the holder of their channel (per
// channel).
inline constexpr int kRefusalLogInterval = 60;

enum class Refusal {
  kUntrusted,
  kTooLong,
  kControlChars,
  kKindFull,
  kSenderFull,
  kShareFull,
  kNotAccepted,
  kNoThread,
  // Not refusals, but as easily repeated from outside.
  kEvicted,
  kHandedOver,
};

// When each refusal was last logged. The listener and the command threads it
// starts share one; clock must outlive it.
class RefusalLog {
 public:
  explicit RefusalLog(Clock& clock) : clock_(clock) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;
  // True when this refusal has not been logged within the interval (and it
  // counts as logged now). subject: the sender, or the channel.
  bool due(Refusal reason, int type, uint64_t subject) EXCLUDES(mu_);

 private:
  static constexpr size_t kKeysMax = 1024;
  Clock& clock_;
  Mutex mu_;
  // (reason, message type, subject) -> when last logged
  std::map<std::tuple<int, int, uint64_t>, int64_t> last_ GUARDED_BY(mu_);
};

// Thread body of a command, with its own copy of the message. sender_addr_net:
// the datagram's source, network order. The line runs through st.spawner()'s
// shell; its exit status is logged. Refusals (checked again here) go through
// refusals.
void command_thread(const Station& st, RefusalLog& refusals, std::stop_token stop,
                    ControlMessage msg, uint32_t sender_addr_net);

// The command line of a command message: "%s %s" of its two texts. False
// (and no line) when it would exceed kCommandLineMax characters.
inline constexpr size_t kCommandLineMax = 255;
bool build_command_line(const ControlMessage& msg, std::string* line);

// Command threads that may run at once, apart from MaxWorkers: a flood of
// transmission starts must not keep a trusted command out.
inline constexpr int kCommandWorkersMax = 8;

// Online information shown in the dialog: a 64-byte text, read and written
// as a whole. Texts of this many characters or more are not taken.
inline constexpr size_t kOnlineInfoSize = 64;
inline constexpr size_t kOnlineInfoLimit = 34;

// How accepted messages become threads. A starter returns the registry's
// answer. Left empty, a transmission start runs receiver_thread as a
// registered worker (bounded by MaxWorkers and MaxWorkersPerSender; a
// trusted sender's start may take the place of an untrusted sender's
// receiver that holds no data), and a command runs command_thread (bounded
// by kCommandWorkersMax). Tests give their own to watch the dispatch.
//
// With SetMCReuse 0, a transmission start for a channel that a receiver
// thread holds reaches no starter: it is handed to that thread.
using MessageStarter =
    std::function<WorkerStart(const ControlMessage& msg, uint32_t sender_addr_net)>;
struct ControlStarters {
  MessageStarter receiver;
  MessageStarter command;
};
WorkerStart default_receiver_starter(Station& st, const ControlMessage& msg,
                                     uint32_t sender_addr_net);
// refusals is kept by the thread it starts.
WorkerStart default_command_starter(Station& st, std::shared_ptr<RefusalLog> refusals,
                                    const ControlMessage& msg, uint32_t sender_addr_net);

// Low 16 bits of the event word of a read-readiness notification.
inline constexpr uint32_t kChannelEventRead = 1;

// The listener of one station: its socket and membership, the host that
// watches it, the refusal log, the online information and the starters.
// The station must outlive the channel and every thread started from it.
class ControlChannel {
 public:
  explicit ControlChannel(Station& st, ControlStarters starters = {});
  // Closes the channel when it is open.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Opens control_socket on ChannelIP/ChannelPort over ListenIP. On failure
  // the operator is told (show_socket_error) and the clean-up of the
  // occasion runs: at the start the socket is closed and the station's stop
  // flag raised; at Apply what was done stays. At Apply, ListenIP is written
  // to the configuration once bound, ChannelIP and ChannelPort once joined.
  // The addresses are the station's channel(); its net() sets up the socket.
  // The host must outlive the channel opened with it (until close).
  ChannelResult open_control_channel(ControlChannelHost& host, ChannelOccasion occasion);
  // Leaves the group, stops the watch and closes the socket, when there is one.
  void close_control_channel();
  // The socket's descriptor, or -1.
  int control_socket() const { return control_socket_; }

  // Handles one MSG_CHANNEL_READ: reads one datagram (if the event word's
  // low 16 bits are 1), filters it by identity and dispatches it. The
  // station's health() (when there is one) counts the message by type and
  // result.
  void on_channel_readable(uint32_t event_word);

  std::string online_info() const EXCLUDES(online_mu_);
  void set_online_info(std::string_view text) EXCLUDES(online_mu_);

 private:
  void drop_membership();
  void close_socket();
  ChannelResult fail(ControlChannelHost& host, ChannelOccasion occasion, ChannelResult step,
                     int err, const char* call, const char* system_call);
  // Reads one datagram into receive_area_: false when there is none, or it
  // came over another interface than ListenIP's.
  bool receive(size_t* length, uint32_t* sender);
  void dispatch(const ControlMessage& msg, uint32_t sender);
  void dispatch_start(const ControlMessage& msg, uint32_t sender);
  void dispatch_command(const ControlMessage& msg, uint32_t sender);
  WorkerStart start_receiver(const ControlMessage& msg, uint32_t sender);
  WorkerStart start_command(const ControlMessage& msg, uint32_t sender);

  Station& st_;
  const ControlStarters starters_;
  const std::shared_ptr<RefusalLog> refusals_;
  int control_socket_ = -1;
  ControlChannelHost* watching_host_ = nullptr;  // set while the socket is watched
  unsigned listen_if_index_ = 0;                 // 0: take datagrams from every interface
  // The membership the socket holds, for its leave (0: the routing table's choice).
  uint32_t joined_group_ = 0;
  unsigned joined_if_index_ = 0;
  bool joined_ = false;
  uint8_t receive_area_[kControlMessageMax] = {};
  mutable Mutex online_mu_;
  char online_text_[kOnlineInfoSize] GUARDED_BY(online_mu_) = {};
};

}  // namespace norrel
