// The station: what every room is given when app/ wires it, once, at start.
//
// It holds the settings value (fixed after start), the channel record (whose
// ListenIP the dialog changes at Apply), the settings that a reload may
// change (core/live_settings.h), the stop flag, the status line, the
// receiver's identity and the platform services. Rooms receive it (or the part they need)
// by reference; nothing below app/ reaches these through a global.
//
// Two things stay process-wide on purpose and are reached through their own
// documented doors: the log (core/log.h: log_write may run before a station
// exists and after it is gone) and the worker registry (core/workers.h:
// detached threads end after main() has returned).
//
// Lifetime: the station must outlive every thread that was given it; app/
// therefore never destroys its station. Tests build one per case
// (tests/support/station_fixture.h) and wait for their workers first.
// Thread contract: every member may be used from any thread.
//
// Results in core: an operation that can fail returns bool, and says why
// through the log or an out-parameter text (ConfigNote, error); the registry
// returns WorkerStart, which tells a full kind from a thread not started.
// The doors whose results are fixed (network_start 0/-1) keep theirs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/live_settings.h"
#include "core/trust.h"
#include "platform/thread_annotations.h"

namespace norrel {

class Net;
class Clock;
class Files;
class Spawner;
class Health;

// Raised (only ever increased) when the station is to stop.
class StopFlag {
 public:
  void raise() { count_.fetch_add(1); }
  bool raised() const { return count_.load() > 0; }
  // How often it was raised (tests count the raises of one run).
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// ListenIP, ChannelIP and ChannelPort as the dialog last set them. Receiver
// threads read ListenIP while the dialog's thread changes it; every access
// copies whole values under the lock.
class ChannelRecord {
 public:
  explicit ChannelRecord(const ChannelSettings& initial) : value_(initial) {}
  ChannelSettings get() const EXCLUDES(mu_);
  void set(const ChannelSettings& value) EXCLUDES(mu_);
  std::string listen_ip() const EXCLUDES(mu_);
  // Cut to the 19 characters of its area.
  void set_listen_ip(std::string_view ip) EXCLUDES(mu_);
  // ChannelIP and ChannelPort together (the listen address stays).
  void set_group(std::string_view ip, std::string_view port) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  ChannelSettings value_ GUARDED_BY(mu_);
};

inline constexpr size_t kStatusTextSize = 1024;

// The one status line that the operator window shows, written by receiver
// and repair threads and read by the dialog.
class StatusLine {
 public:
  // Replaces the whole text (cut to kStatusTextSize - 1 characters).
  void set(std::string_view text) EXCLUDES(mu_);
  // set, then MSG_STATUS_TEXT through post_to_dialog (core/messages.h):
  // "posting the status message".
  void post(std::string_view text) EXCLUDES(mu_);
  std::string text() const EXCLUDES(mu_);
  // MSG_STATUS_TEXT without a change of text.
  void notify();

 private:
  mutable Mutex mu_;
  char text_[kStatusTextSize] GUARDED_BY(mu_) = {};
};

// The platform services a station runs on. Each must outlive the station.
struct StationServices {
  Net& net;
  Clock& clock;
  Files& files;
  Spawner& spawner;
};

class Station {
 public:
  // settings is copied; health may be null (no counters kept).
  Station(const ServiceConfig& settings, StationServices services, Health* health = nullptr);
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Fixed after start. Its `channel` member is the value read at start; the
  // channel in use is channel(); the keys of ReloadableSettings are in live().
  const ServiceConfig& settings() const { return settings_; }
  ChannelRecord& channel() { return channel_; }
  const ChannelRecord& channel() const { return channel_; }
  StopFlag& stop() { return stop_; }
  const StopFlag& stop() const { return stop_; }
  StatusLine& status() { return status_; }

  // The receiver's identity (from the chosen interface's MAC), which control
  // messages are addressed to and .SEQ files record. 0 until the dialog sets it.
  uint32_t receiver_uid() const { return receiver_uid_.load(std::memory_order_relaxed); }
  void set_receiver_uid(uint32_t uid) { receiver_uid_.store(uid, std::memory_order_relaxed); }

  // TrustedSenders as last read. addr is a source in network byte order.
  bool trusts(uint32_t addr_net_order) const;
  // The settings a reload may change: these, not settings(), are in force.
  LiveSettings& live() { return live_; }
  const LiveSettings& live() const { return live_; }
  // Whether any sender is trusted: only then is a share of each bounded
  // resource kept for them (trust_share).
  bool trusts_anyone() const { return !live_.get()->trusted.empty(); }
  // AcceptFrom, parsed once: whether transmission starts and data of this
  // source are taken (always, when the setting names nobody).
  bool accepts(uint32_t addr_net_order) const {
    return !accept_listed_ || accepted_.contains(ntohl(addr_net_order));
  }
  bool accept_listed() const { return accept_listed_; }

  Net& net() const { return services_.net; }
  Clock& clock() const { return services_.clock; }
  Files& files() const { return services_.files; }
  Spawner& spawner() const { return services_.spawner; }
  Health* health() const { return health_; }

 private:
  const ServiceConfig settings_;
  LiveSettings live_;
  const TrustList accepted_;
  const bool accept_listed_;
  StationServices services_;
  Health* const health_;
  ChannelRecord channel_;
  StopFlag stop_;
  StatusLine status_;
  std::atomic<uint32_t> receiver_uid_{0};
};

}  // namespace norrel
