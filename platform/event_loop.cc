#include "platform/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace norrel {
namespace {

// Readiness of fd right now: 1 readable, 0 not, -1 not a valid descriptor.
int readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  return (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

}  // namespace

EventLoop::EventLoop(Handler handler) : handler_(std::move(handler)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EventLoop::~EventLoop() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool EventLoop::post(int msg, intptr_t wparam, intptr_t lparam) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Posted{msg, wparam, lparam});
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the fd readable.
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  return true;
}

void EventLoop::close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void EventLoop::watch_readable(int fd, int msg) {
  int old = watched_fd_;
  watched_fd_ = fd < 0 ? -1 : fd;
  watch_msg_ = msg;
  if (old != watched_fd_ && watch_listener_) watch_listener_(old, watched_fd_);
}

void EventLoop::set_watch_listener(WatchListener listener) {
  watch_listener_ = std::move(listener);
}

size_t EventLoop::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

size_t EventLoop::pending() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void EventLoop::drain_wake() {
  if (wake_fd_ < 0) return;
  uint64_t count;
  while (::read(wake_fd_, &count, sizeof count) > 0) {
  }
}

int EventLoop::run_once(std::chrono::milliseconds timeout) {
  int wait_ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
  if (pending() > 0) wait_ms = 0;

  pollfd fds[2];
  nfds_t n = 0;
  if (wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
  const int watched = watched_fd_;
  if (watched >= 0) fds[n++] = pollfd{watched, POLLIN, 0};
  if (n == 0 && wait_ms != 0) {
    // No descriptor to wait on: sleep in short steps so posts are still seen.
    ::poll(nullptr, 0, wait_ms < 0 || wait_ms > 10 ? 10 : wait_ms);
  } else if (n > 0 && ::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
    return 0;
  }
  drain_wake();

  // Only what was queued before this turn, so a handler that posts to its
  // own loop cannot keep the turn going forever.
  int delivered = 0;
  size_t budget = pending();
  while (budget-- > 0) {
    Posted p;
    {
      MutexLock lock(mu_);
      if (queue_.empty()) break;
      p = queue_.front();
      queue_.pop_front();
    }
    if (handler_) handler_(p.msg, p.wparam, p.lparam);
    ++delivered;
  }

  // A posted handler may have replaced or drained the socket: ask again.
  if (watched_fd_ >= 0) {
    int r = readable_now(watched_fd_);
    if (r < 0) {
      watch_readable(-1, 0);  // closed behind our back; stop spinning on it
    } else if (r > 0) {
      if (handler_) handler_(watch_msg_, watched_fd_, static_cast<intptr_t>(kEventRead));
      ++delivered;
    }
  }
  return delivered;
}

}  // namespace norrel
