// The dialog thread's message loop: a queue of posted messages that any thread
// may fill, and one watched socket whose readability is delivered as a message.
//
// Thread contract: the loop belongs to the thread that runs it (the owner).
// post() may be called from any thread; every other member only from the
// owner. The handler runs on the owner, inside run_once/dispatch_pending.
//
// Delivery order: posted messages arrive in the order they were posted. The
// watched socket is level-triggered: while it stays readable, every turn of
// the loop delivers one readiness message (wparam = fd, lparam = the event
// word, low 16 bits 1 = read readiness), after the posted messages of that
// turn. A handler that reads one datagram per message therefore gets one
// message per waiting datagram.
//
// Driving it from another loop (Qt): watch wake_fd() and watched_fd() for
// readability (QSocketNotifier) and call dispatch_pending() when either fires;
// set_watch_listener() tells when the watched fd changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/thread_annotations.h"

namespace norrel {

// Event word of a read-readiness message.
inline constexpr uint32_t kEventRead = 1;

class EventLoop {
 public:
  using Handler = std::function<void(int msg, intptr_t wparam, intptr_t lparam)>;
  using WatchListener = std::function<void(int old_fd, int new_fd)>;

  // Posted messages beyond this many undelivered ones are dropped (counted),
  // so a flood cannot grow the queue without bound.
  static constexpr size_t kQueueLimit = 65536;

  explicit EventLoop(Handler handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the wake-up descriptor could not be created; post() then
  // still queues, but a blocked run_once only wakes at its time-out.
  bool ok() const { return wake_fd_ >= 0; }

  // Any thread; never blocks on the owner. False when the message was
  // dropped (queue full, or the loop is closed).
  bool post(int msg, intptr_t wparam = 0, intptr_t lparam = 0);
  // Posts are refused from now on (the owner is about to go away).
  void close();

  // Owner only. Delivers `msg` (wparam fd, lparam kEventRead) while fd is
  // readable; fd -1 stops watching. The loop never closes the fd.
  void watch_readable(int fd, int msg);
  int watched_fd() const { return watched_fd_; }
  void set_watch_listener(WatchListener listener);

  // Owner only. Waits up to `timeout` (negative: no bound) for a posted
  // message or readiness, then dispatches what is there. Returns the number
  // of messages delivered (0 on time-out).
  int run_once(std::chrono::milliseconds timeout);
  // run_once without waiting.
  int dispatch_pending() { return run_once(std::chrono::milliseconds(0)); }

  // Readable by the owner's outer loop; the loop drains it itself.
  int wake_fd() const { return wake_fd_; }
  size_t dropped() const;
  size_t pending() const;

 private:
  struct Posted {
    int msg;
    intptr_t wparam, lparam;
  };
  void drain_wake();

  Handler handler_;
  int wake_fd_ = -1;
  int watched_fd_ = -1;
  int watch_msg_ = 0;
  WatchListener watch_listener_;
  mutable Mutex mu_;
  std::deque<Posted> queue_ GUARDED_BY(mu_);
  size_t dropped_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace norrel
