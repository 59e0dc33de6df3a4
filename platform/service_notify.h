// Readiness, watchdog and status for the service manager (systemd's notify
// protocol, through libsystemd). Without a manager (NOTIFY_SOCKET unset), or in
// a build without libsystemd, every call does nothing.
//
// Thread contract: every function and every ServiceBeat member may be called
// from any thread. Failures to send are silent: the manager's own time-outs
// are what notices a service that cannot report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/thread_annotations.h"

namespace norrel {

// READY=1: the service does its work from now on.
void service_notify_ready();
// RELOADING=1: the settings are read again; READY=1 follows when done.
void service_notify_reloading();
// STOPPING=1: shutdown has begun.
void service_notify_stopping();
// STATUS=line, cut at its first line break (the protocol is line-based).
void service_notify_status(std::string_view line);
// WATCHDOG=1.
void service_notify_watchdog();
// False in a build without libsystemd.
bool service_notify_supported();
// The manager's watchdog interval, or zero when it watches nothing.
std::chrono::microseconds service_watchdog_interval();

// The beat of the loops that keep the service running. Each loop joins once,
// beats on every pass and leaves before it ends. WATCHDOG=1 goes out at half
// the watchdog interval, and only once every joined loop has beaten since the
// last one, so a loop that hangs lets the manager restart the service. STATUS=
// goes out at the first beat and then every status period.
class ServiceBeat {
 public:
  using Send = std::function<void(const std::string& assignment)>;
  using StatusSource = std::function<std::string()>;
  static constexpr int kMaxLoops = 4;

  // Beats are timed on clock's monotonic time (clock must outlive the beat);
  // watchdog zero: no WATCHDOG=1 at all.
  ServiceBeat(Send send, Clock& clock, std::chrono::microseconds watchdog,
              std::chrono::milliseconds status_every);

  // Without a source no STATUS= is sent.
  void set_status_source(StatusSource source) EXCLUDES(lock_);
  // A loop id, or -1 when kMaxLoops are joined (its beats then do nothing).
  int join() EXCLUDES(lock_);
  void leave(int loop) EXCLUDES(lock_);
  void beat(int loop) EXCLUDES(lock_);

 private:
  Send send_;
  Clock& clock_;
  const int64_t ping_every_ns_;
  const int64_t status_every_ns_;
  Mutex lock_;
  StatusSource source_ GUARDED_BY(lock_);
  bool joined_[kMaxLoops] GUARDED_BY(lock_) = {};
  bool beaten_[kMaxLoops] GUARDED_BY(lock_) = {};
  bool started_ GUARDED_BY(lock_) = false;
  int64_t next_ping_ns_ GUARDED_BY(lock_) = 0;
  int64_t next_status_ns_ GUARDED_BY(lock_) = 0;
};

// The process-wide beat, sending through service_notify_*; the watchdog
// interval is the manager's, the status period 10 s.
ServiceBeat& service_beat();

}  // namespace norrel
