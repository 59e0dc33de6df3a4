#include "platform/service_notify.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#if NORREL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace norrel {
namespace {

void notify(const std::string& assignment) {
#if NORREL_HAVE_SYSTEMD
  // sd_notify looks at NOTIFY_SOCKET first and does nothing without it.
  (void)sd_notify(0, assignment.c_str());
#else
  (void)assignment;
#endif
}

// A line break would start a new assignment (READY=1, MAINPID=...).
std::string status_assignment(std::string_view line) {
  size_t end = line.find_first_of("\r\n");
  if (end != std::string_view::npos) line = line.substr(0, end);
  std::string a = "STATUS=";
  a.append(line);
  return a;
}

}  // namespace

void service_notify_ready() { notify("READY=1"); }
void service_notify_reloading() { notify("RELOADING=1"); }
void service_notify_stopping() { notify("STOPPING=1"); }
void service_notify_status(std::string_view line) { notify(status_assignment(line)); }
void service_notify_watchdog() { notify("WATCHDOG=1"); }

bool service_notify_supported() {
#if NORREL_HAVE_SYSTEMD
  return true;
#else
  return false;
#endif
}

std::chrono::microseconds service_watchdog_interval() {
#if NORREL_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
#endif
  return std::chrono::microseconds(0);
}

ServiceBeat::ServiceBeat(Send send, Clock& clock, std::chrono::microseconds watchdog,
                         std::chrono::milliseconds status_every)
    : send_(std::move(send)),
      clock_(clock),
      ping_every_ns_(std::chrono::nanoseconds(watchdog / 2).count()),
      status_every_ns_(std::chrono::nanoseconds(status_every).count()) {}

void ServiceBeat::set_status_source(StatusSource source) {
  MutexLock hold(lock_);
  source_ = std::move(source);
}

int ServiceBeat::join() {
  MutexLock hold(lock_);
  for (int i = 0; i < kMaxLoops; ++i) {
    if (joined_[i]) continue;
    joined_[i] = true;
    beaten_[i] = false;
    return i;
  }
  return -1;
}

void ServiceBeat::leave(int loop) {
  if (loop < 0 || loop >= kMaxLoops) return;
  MutexLock hold(lock_);
  joined_[loop] = false;
  beaten_[loop] = false;
}

void ServiceBeat::beat(int loop) {
  if (loop < 0 || loop >= kMaxLoops) return;
  const int64_t now = clock_.monotonic_ns();
  bool ping = false;
  StatusSource source;
  {
    MutexLock hold(lock_);
    if (!joined_[loop]) return;
    beaten_[loop] = true;
    if (!started_) {
      started_ = true;
      next_ping_ns_ = now;
      next_status_ns_ = now;
    }
    if (ping_every_ns_ > 0 && now >= next_ping_ns_) {
      ping = true;
      for (int i = 0; i < kMaxLoops; ++i)
        if (joined_[i] && !beaten_[i]) ping = false;
      if (ping) {
        for (bool& b : beaten_) b = false;
        next_ping_ns_ = now + ping_every_ns_;
      }
    }
    if (source_ && now >= next_status_ns_) {
      source = source_;
      next_status_ns_ = now + status_every_ns_;
    }
  }
  // Outside the lock: the source may take locks of its own.
  if (ping) send_("WATCHDOG=1");
  if (source) send_(status_assignment(source()));
}

ServiceBeat& service_beat() {
  // Never destroyed: a loop may still beat while the process exits.
  static auto* beat = new ServiceBeat(notify, system_clock(), service_watchdog_interval(),
                                      std::chrono::seconds(10));
  return *beat;
}

}  // namespace norrel
