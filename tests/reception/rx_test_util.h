// Crafted data-channel datagrams, the fake clock of the test stations and a dispatch fixture shared
// by the reception tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/config.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/fake/fake_services.h"
#include "reception/block.h"
#include "reception/delivered_files.h"
#include "reception/receiver.h"
#include "reception/rx_block.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace rxtest {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::TestStation;
using testing::write_file;

// The clock of the test stations; it moves only when a test moves it.
inline FakeClock& test_clock() {
  static FakeClock clock;
  return clock;
}

// One of test_clock()'s two clocks in whole seconds, set and moved on alone,
// as a number is.
class ClockSeconds {
 public:
  explicit constexpr ClockSeconds(bool wall) : wall_(wall) {}
  int64_t load() const {
    return wall_ ? int64_t(test_clock().wall_seconds()) : test_clock().monotonic_seconds();
  }
  operator int64_t() const { return load(); }  // NOLINT(google-explicit-constructor)
  ClockSeconds& operator=(int64_t s) {
    if (wall_)
      test_clock().set_wall_seconds(time_t(s));
    else
      test_clock().set_monotonic_seconds(s);
    return *this;
  }
  ClockSeconds& operator+=(int64_t s) { return *this = load() + s; }
  ClockSeconds& operator++() { return *this += 1; }

 private:
  bool wall_;
};
inline ClockSeconds g_mono{false};
inline ClockSeconds g_wall{true};

inline const uint32_t kTrusted = htonl(0xC6120001);   // 198.18.0.1
inline const uint32_t kStranger = htonl(0xC6120063);  // 198.18.0.99

struct Header {
  uint32_t id = 10;
  uint32_t fsize = 3000;
  int8_t save_mode = 2;
  uint8_t seg0 = 0, seg1 = 0, segment_high = 0;
  uint8_t rcv_flags = 0;
  uint32_t packet_size = 1400;
  std::string fdir = "/news/";
  std::string fname = "news.txt";
  std::string postcmd;  // a header with post-command when not empty
};

inline std::vector<uint8_t> header_packet(const Header& h) {
  bool with_cmd = !h.postcmd.empty();
  std::vector<uint8_t> d(with_cmd ? 420 : 292, 0);
  ByteWriter w(d);
  w.U32(0, 0);
  w.U32(4, h.id);
  w.U32(16, with_cmd ? 400 : 272);
  w.U32(20, h.fsize);
  w.U8(24, uint8_t(h.save_mode));
  w.U8(28, h.seg0);
  w.U8(29, h.seg1);
  w.U8(30, h.segment_high);
  w.U8(31, h.rcv_flags);
  w.U32(32, h.packet_size);
  w.Text(36, 128, h.fdir);
  w.Text(164, 128, h.fname);
  if (with_cmd) w.Text(292, 128, h.postcmd);
  return d;
}

inline std::vector<uint8_t> data_packet(uint32_t id, uint32_t number, uint32_t offset,
                                        const std::string& payload) {
  std::vector<uint8_t> d(20 + payload.size());
  ByteWriter w(d);
  w.U32(0, 1);
  w.U32(4, id);
  w.U32(8, number);
  w.U32(12, offset);
  w.U32(16, uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), d.begin() + 20);
  return d;
}

// Bytes of a file: position i holds 'a' + i % 23.
inline std::string content(size_t n, size_t from = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (from + i) % 23);
  return s;
}

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceConfig& c = ts_.settings;
    copy_text(c.TempDir, dir_.dir() + "tmp/");
    copy_text(c.HomeDir, dir_.dir() + "home/");
    copy_text(c.RootDir, dir_.dir() + "root/");
    copy_text(c.FecDir, dir_.dir() + "fec/");
    copy_text(c.TrustedSenders, "198.18.0.1");
    c.MCLeaveTimeout = 6;
    c.MaxRepairs = 8;
    g_mono = 1000;
    g_wall = 1766000000;
    ts_.clock = &test_clock();
    station().set_receiver_uid(699055052u);
    reset_ignored_header_lines();
    forget_all_delivered();
    rx_ = std::make_unique<Receiver>(station());
  }
  void TearDown() override {
    rx_.reset();
    worker_wait_idle(std::chrono::seconds(10));
  }
  Station& station() { return ts_.station(); }
  const ServiceConfig& settings() { return station().settings(); }
  // A new station and receiver from ts_.settings as edited (no reception open).
  void restart() {
    rx_.reset();
    worker_wait_idle(std::chrono::seconds(10));
    ts_.rebuild().set_receiver_uid(699055052u);
    rx_ = std::make_unique<Receiver>(station());
  }
  // restart(), with a station that counts into health and a receiver of
  // channel. health must outlive the receiver.
  void count_into(Health& health, ChannelKey channel) {
    rx_.reset();
    worker_wait_idle(std::chrono::seconds(10));
    ts_.health = &health;
    ts_.rebuild().set_receiver_uid(699055052u);
    rx_ = std::make_unique<Receiver>(station(), channel);
  }
  void feed(const std::vector<uint8_t>& d, uint32_t from = kTrusted) {
    buffer_ = d;  // one receive buffer, reused as the thread does
    rx_->handle_datagram(buffer_.data(), buffer_.size(), from);
  }
  // Sends a whole file in packets of psz, optionally skipping some numbers.
  void send_file(uint32_t id, const std::string& bytes, uint32_t psz,
                 const std::vector<uint32_t>& skip = {}) {
    uint32_t number = 0;
    for (size_t off = 0; off < bytes.size(); off += psz, ++number) {
      bool skipped = false;
      for (uint32_t s : skip) skipped |= s == number;
      if (!skipped) feed(data_packet(id, number, uint32_t(off), bytes.substr(off, psz)));
    }
  }
  void advance(int64_t s) { g_mono += s; }
  // A datagram on the channel that belongs to no record, to drive the sweep.
  void tick() { feed(data_packet(999999, 0, 0, "x")); }
  std::string tmp(const std::string& name) { return std::string(settings().TempDir) + name; }
  std::string root(const std::string& name) { return std::string(settings().RootDir) + name; }
  bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  void wait_repairs() { ASSERT_TRUE(worker_wait_idle(std::chrono::seconds(20))); }

  TempDir dir_;
  TestStation ts_;
  std::unique_ptr<Receiver> rx_;
  std::vector<uint8_t> buffer_;
  LogCapture log_;
};

}  // namespace rxtest
}  // namespace norrel
