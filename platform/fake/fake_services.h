// Fakes of the platform services for tests: a clock that moves when told, free
// space that is what the test says, a spawner that records what it would run,
// and a Net that fails the step it is told to and records the others.
//
// Thread contract: each fake takes a lock around its state, so a test may
// set it while the code under test runs on other threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/spawner.h"
#include "platform/thread_annotations.h"

namespace norrel {

// Starts on 2024-03-07 09:05:02 UTC, a Thursday, with the monotonic clock
// 1000 s after its own start; moves only when told.
class FakeClock final : public Clock {
 public:
  static constexpr int64_t kStartWallMs = 1709802302000LL;
  explicit FakeClock(int64_t wall_ms = kStartWallMs) : wall_ms_(wall_ms) {}

  int64_t monotonic_ns() override { return mono_ns_.load(); }
  int64_t monotonic_ms() override { return mono_ns_.load() / kNsPerMs; }
  int64_t monotonic_seconds() override { return mono_ns_.load() / (1000 * kNsPerMs); }
  int64_t wall_ms() override { return wall_ms_.load(); }
  time_t wall_seconds() override {
    const int64_t ms = wall_ms_.load();
    return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  }

  // Both clocks move on.
  void advance_ms(int64_t ms) {
    mono_ns_ += ms * kNsPerMs;
    wall_ms_ += ms;
  }
  void advance_seconds(int64_t s) { advance_ms(s * 1000); }
  // One clock only: the wall clock may be set back, as an operator may.
  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }
  void set_wall_seconds(time_t s) { wall_ms_ = int64_t{s} * 1000; }
  void set_monotonic_seconds(int64_t s) { mono_ns_ = s * 1000 * kNsPerMs; }

 private:
  static constexpr int64_t kNsPerMs = 1000 * 1000;
  std::atomic<int64_t> mono_ns_{int64_t{1000} * 1000 * kNsPerMs};
  std::atomic<int64_t> wall_ms_;
};

class FakeFiles final : public Files {
 public:
  bool free_space(const std::string& dir, FreeSpace* out) override {
    MutexLock lock(mu_);
    auto it = space_.find(dir);
    if (it == space_.end()) return fallback_ ? system_files().free_space(dir, out) : false;
    *out = it->second;
    return true;
  }
  void set_free_space(const std::string& dir, FreeSpace space) {
    MutexLock lock(mu_);
    space_[dir] = space;
  }
  // Directories not set are measured for real (true) or unmeasurable (false).
  void measure_others(bool real) { fallback_ = real; }

 private:
  Mutex mu_;
  std::map<std::string, FreeSpace> space_ GUARDED_BY(mu_);
  std::atomic<bool> fallback_{true};
};

class FakeSpawner final : public Spawner {
 public:
  int run_shell(const std::string& line) override {
    MutexLock lock(mu_);
    lines_.push_back(line);
    return status_;
  }
  Status start(const SpawnRequest& req, pid_t* pid) override {
    MutexLock lock(mu_);
    started_.push_back(req.argv);
    *pid = -1;
    return Status::Error("posix_spawn", ENOSYS);
  }
  bool running(pid_t) override { return false; }
  void end(pid_t) override {}
  bool start_detached(const std::vector<std::string>& argv) override {
    MutexLock lock(mu_);
    started_.push_back(argv);
    return true;
  }
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  void set_exit_status(int status) {
    MutexLock lock(mu_);
    status_ = status;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> started_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 0;
};

// The real sockets, except for the step named in fail_at(), which fails with
// the errno given; and a receive buffer capped like net.core.rmem_max.
class FakeNet final : public Net {
 public:
  void fail_at(std::string step, int err) {
    MutexLock lock(mu_);
    fail_step_ = std::move(step);
    fail_err_ = err;
  }
  // SO_RCVBUF reports twice min(want, cap), as the kernel does.
  void cap_receive_buffer(int cap) { cap_ = cap; }
  std::vector<std::string> steps() {
    MutexLock lock(mu_);
    return steps_;
  }

  Status open_udp(int* fd) override {
    if (Status s = step("socket"); !s.ok()) return *fd = -1, s;
    return real().open_udp(fd);
  }
  void close(int fd) override { real().close(fd); }
  void set_reuse(int fd, int value) override { real().set_reuse(fd, value); }
  int set_receive_buffer(int fd, int want) override {
    int granted = real().set_receive_buffer(fd, want);
    int cap = cap_.load();
    return cap > 0 ? 2 * std::min(want, cap) : granted;
  }
  Status bind_group(int fd, uint32_t group, uint16_t port, bool* pktinfo) override {
    if (Status s = step("bind"); !s.ok()) return s;
    return real().bind_group(fd, group, port, pktinfo);
  }
  Status join_group(int fd, uint32_t group, unsigned ifindex) override {
    if (Status s = step("IP_ADD_MEMBERSHIP"); !s.ok()) return s;
    return real().join_group(fd, group, ifindex);
  }
  void leave_group(int fd, uint32_t group, unsigned ifindex) override {
    real().leave_group(fd, group, ifindex);
  }
  Status join_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) override {
    if (Status s = step("MCAST_JOIN_SOURCE_GROUP"); !s.ok()) return s;
    return real().join_source(fd, group, source, interface_index);
  }
  void leave_source(int fd, uint32_t group, uint32_t source, unsigned interface_index) override {
    real().leave_source(fd, group, source, interface_index);
  }
  Status enable_gro(int fd) override {
    if (Status s = step("UDP_GRO"); !s.ok()) return s;
    return real().enable_gro(fd);
  }
  Status enable_drop_counter(int fd) override {
    if (Status s = step("SO_RXQ_OVFL"); !s.ok()) return s;
    return real().enable_drop_counter(fd);
  }
  unsigned interface_index_of(uint32_t addr) override { return real().interface_index_of(addr); }
  Status open_sender(uint32_t interface_addr, int ttl, bool loop, int send_buffer,
                     int* fd) override {
    if (Status s = step("socket"); !s.ok()) return *fd = -1, s;
    return real().open_sender(interface_addr, ttl, loop, send_buffer, fd);
  }

 private:
  static Net& real() { return system_net(); }
  Status step(const char* name) {
    MutexLock lock(mu_);
    steps_.push_back(name);
    if (fail_step_ == name) return Status::Error(name, fail_err_);
    return Status::Ok();
  }
  Mutex mu_;
  std::vector<std::string> steps_ GUARDED_BY(mu_);
  std::string fail_step_ GUARDED_BY(mu_);
  int fail_err_ GUARDED_BY(mu_) = 0;
  std::atomic<int> cap_{0};
};

}  // namespace norrel
