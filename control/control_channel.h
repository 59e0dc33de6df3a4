// The control channel: one multicast group and port on which the server
// addresses its receivers. Opening and closing its socket, receiving one
// message per readiness notification, the identity filter, and the dispatch:
// transmission starts start receiver threads, commands run in command
// threads (trusted senders only), online information goes to the dialog.
//
// Thread contract: open/close/on_channel_readable run on the dialog's thread
// only; the online_info accessors and the starters' seams from any thread.
//
// On Linux the socket is bound to the group address and port, takes only the
// groups it joined (IP_MULTICAST_ALL 0), joins on the interface address
// ListenIP, and, when ListenIP is not 0.0.0.0, drops datagrams that arrived
// over another interface (IP_PKTINFO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/station.h"
#include "core/workers.h"
#include "reception/wire.h"

namespace norrel {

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

// Opens control_socket on ChannelIP/ChannelPort over ListenIP. On failure the
// operator is told (show_socket_error) and the clean-up of the occasion runs:
// at the start the socket is closed and the station's stop flag raised; at
// Apply what was done stays. At Apply, ListenIP is written to the
// configuration once bound, ChannelIP and ChannelPort once joined. The
// addresses are st.channel()'s; st.net() sets up the socket; st must outlive the threads started
// from the channel.
ChannelResult open_control_channel(Station& st, ControlChannelHost& host, ChannelOccasion occasion);
// Leaves the group, stops the watch and closes the socket, when there is one.
void close_control_channel(const Station& st);
// The socket's descriptor, or -1.
int control_socket_fd();

// Low 16 bits of the event word of a read-readiness notification.
inline constexpr uint32_t kChannelEventRead = 1;

// Handles one MSG_CHANNEL_READ: reads one datagram (if the event word's low
// 16 bits are 1), filters it by identity and dispatches it. st.health()
// (when there is one) counts the message by type and result.
void on_channel_readable(Station& st, uint32_t event_word);

// Thread bodies, each with its own copy of the message. sender_addr_net: the
// datagram's source, network order. The command line runs through
// st.spawner()'s shell; its exit status is logged.
void command_thread(const Station& st, std::stop_token stop, ControlMessage msg,
                    uint32_t sender_addr_net);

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
std::string online_info();
void set_online_info(std::string_view text);

// How accepted messages become threads. The defaults start registered
// workers running receiver_thread (bounded by MaxWorkers and
// MaxWorkersPerSender; a trusted sender's start may take the place of an
// untrusted sender's receiver that holds no data) / command_thread (bounded
// by kCommandWorkersMax). A starter returns the registry's answer. nullptr
// restores the default. Tests replace them to watch the dispatch.
//
// With SetMCReuse 0, a transmission start for a channel that a receiver
// thread holds reaches no starter: it is handed to that thread.
using MessageStarter =
    std::function<WorkerStart(const ControlMessage& msg, uint32_t sender_addr_net)>;
void set_receiver_starter(MessageStarter starter);
void set_command_starter(MessageStarter starter);
WorkerStart default_receiver_starter(Station& st, const ControlMessage& msg,
                                     uint32_t sender_addr_net);
WorkerStart default_command_starter(Station& st, const ControlMessage& msg,
                                    uint32_t sender_addr_net);

// Repeated refusals (untrusted sender, over-long line, control characters,
// no thread) are logged once per reason, message type and sender per this
// many seconds; so are evictions (per evicted sender) and starts handed to
// the holder of their channel (per channel).
inline constexpr int kRefusalLogInterval = 60;
// Test seam: the clock of the refusal log (seconds); nullptr restores time().
void set_refusal_log_clock(int64_t (*now)());

}  // namespace norrel
