// The set-up of a receiver thread's socket against a Net that fails the step
// it is told to: every step that keeps the channel from being received says
// so in one line. Nothing here joins a group or sends a datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/health.h"
#include "core/station.h"
#include "core/text.h"
#include "platform/fake/fake_services.h"
#include "reception/receiver.h"
#include "reception/wire.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;

// A data channel no other test of this binary uses: the binds here are real.
ControlMessage start_for(uint16_t port) {
  ControlMessage start{};
  start.type = 2;
  start.group = 0xEF000520;  // 239.0.5.32
  start.port = port;
  return start;
}

class ReceiverSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ts_.settings.MCLeaveTimeout = 1;
    ts_.settings.SetMCReuse = 1;
    ts_.settings.UdpGro = 1;
    ts_.settings.RcvBufSize = 1 << 20;
    copy_text(ts_.settings.channel.ListenIP, "0.0.0.0");
    rearm_receiver_warnings();
  }
  // A station on net; the one before it is kept for threads that hold it.
  Station& station_on(FakeNet& net) {
    ts_.net = &net;
    return ts_.rebuild();
  }
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& t : log_.texts())
      if (t.find(part) != std::string::npos) found.push_back(t);
    return found;
  }
  testing::TestStation ts_;
  LogCapture log_;
};

struct FailedStep {
  const char* step;
  int err;
  std::vector<std::string> lines;  // the thread's only lines
};

TEST_F(ReceiverSetup, EachFailedStepEndsTheThreadWithItsLine) {
  const std::string channel = "receiver 239.0.5.32:47101 on 0.0.0.0: ";
  const FailedStep cases[] = {
      {"socket",
       EMFILE,
       {channel + "socket failed (errno 24, Too many open files), channel not received "
                  "(receiver_thread)"}},
      {"bind", EACCES, {"bind: errno=13"}},
      {"bind", EADDRNOTAVAIL, {"bind: errno=99"}},
      {"IP_ADD_MEMBERSHIP",
       ENODEV,
       {channel + "IP_ADD_MEMBERSHIP failed (errno 19, No such device), channel not received "
                  "(receiver_thread)"}},
  };
  for (const FailedStep& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.err));
    LogCapture log;
    FakeNet net;
    net.fail_at(c.step, c.err);
    receiver_thread(station_on(net), std::stop_token(), start_for(47101), 0);
    EXPECT_EQ(log.texts(), c.lines);
    // Nothing after the failed step is tried.
    std::vector<std::string> steps = net.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), c.step);
  }
}

// With AcceptFrom set the channel is joined for the start's sender only; a
// failed join of that kind ends the thread as a failed join does.
TEST_F(ReceiverSetup, AcceptFromJoinsForTheStartsSenderOnly) {
  copy_text(ts_.settings.AcceptFrom, std::string("198.18.0.1"));
  LogCapture log;
  FakeNet net;
  net.fail_at("MCAST_JOIN_SOURCE_GROUP", EINVAL);
  receiver_thread(station_on(net), std::stop_token(), start_for(47102), inet_addr("198.18.0.1"));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "receiver 239.0.5.32:47102 on 0.0.0.0: MCAST_JOIN_SOURCE_GROUP failed "
                "(errno 22, Invalid argument), channel not received (receiver_thread)"});
  std::vector<std::string> steps = net.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "IP_ADD_MEMBERSHIP"), 0);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "MCAST_JOIN_SOURCE_GROUP");
}

// The kernel caps what it grants at net.core.rmem_max; the operator hears it
// once, however many channels start.
TEST_F(ReceiverSetup, ShortBufferIsReportedOncePerStart) {
  FakeNet net;
  net.cap_receive_buffer(212992);
  net.fail_at("IP_ADD_MEMBERSHIP", ENODEV);  // each thread ends right after its set-up
  Station& st = station_on(net);
  for (uint16_t port : {47102, 47103, 47104})
    receiver_thread(st, std::stop_token(), start_for(port), 0);
  EXPECT_EQ(lines_with("receive buffer of"),
            std::vector<std::string>{
                "receive buffer of 212992 bytes granted where RcvBufSize asks 1048576: raise the "
                "sysctl net.core.rmem_max to at least 1048576 (receiver_thread)"});
  EXPECT_EQ(lines_with("IP_ADD_MEMBERSHIP failed").size(), 3u);
}

TEST_F(ReceiverSetup, BufferGrantedInFullIsNotReported) {
  FakeNet net;
  net.cap_receive_buffer(1 << 20);  // exactly what is asked
  net.fail_at("IP_ADD_MEMBERSHIP", ENODEV);
  receiver_thread(station_on(net), std::stop_token(), start_for(47105), 0);
  EXPECT_TRUE(lines_with("receive buffer of").empty());
}

// The channel's series shows the bytes granted as the short-buffer line says
// them, not the kernel's read-back, which is twice that.
TEST_F(ReceiverSetup, ChannelSeriesShowsTheBufferGranted) {
  struct Case {
    int asked;  // RcvBufSize
    int cap;    // net.core.rmem_max as the fake applies it
    uint64_t shown;
  } cases[] = {
      {32 << 20, 1 << 30, 32u << 20},  // granted in full
      {1 << 20, 212992, 212992},       // capped
  };
  uint16_t port = 47106;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Health health;
    FakeNet net;
    net.cap_receive_buffer(c.cap);
    net.fail_at("IP_ADD_MEMBERSHIP", ENODEV);  // the series stays after the thread ends
    ts_.settings.RcvBufSize = c.asked;
    ts_.health = &health;
    receiver_thread(station_on(net), std::stop_token(), start_for(port), 0);
    HealthSnapshot s = health.snapshot(HealthGauges{});
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].key, (ChannelKey{0xEF000520u, port}));
    EXPECT_EQ(s.channels[0].receive_buffer_bytes, c.shown);
    ts_.health = nullptr;
    ts_.rebuild();  // no station left that counts into this case's Health
    ++port;
  }
}

}  // namespace
}  // namespace norrel
