// A receiver thread on real multicast sockets, inside a network namespace that
// the test creates (its loopback, 198.18.0.1, a route for the groups).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/config.h"
#include "core/health.h"
#include "core/station.h"
#include "core/text.h"
#include "platform/fake/fake_services.h"
#include "reception/receiver.h"
#include "reception/wire.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::TestStation;

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

class Netns {
 public:
  Netns() : name_("norrel-rx-" + std::to_string(getpid())) {
    if (sh("ip netns add " + name_) != 0) return;
    created_ = true;
    std::string in = "ip netns exec " + name_ + " ";
    ok_ = sh(in + "ip link set lo up") == 0 && sh(in + "ip link set lo multicast on") == 0 &&
          sh(in + "ip addr add 198.18.0.1/32 dev lo") == 0 &&
          sh(in + "ip route add 239.0.0.0/8 dev lo") == 0;
  }
  ~Netns() {
    if (created_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  // Moves the calling thread into the namespace.
  bool enter() const {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return done;
  }

 private:
  std::string name_;
  bool created_ = false;
  bool ok_ = false;
};

// Sends to one group and port out of the namespace's interface.
struct GroupSender {
  GroupSender(uint32_t group, uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    in_addr ifa{};
    inet_pton(AF_INET, "198.18.0.1", &ifa);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(group);
  }
  ~GroupSender() { close(fd); }
  GroupSender(const GroupSender&) = delete;
  GroupSender& operator=(const GroupSender&) = delete;
  void send(const std::vector<uint8_t>& d) const {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const int fd;
  sockaddr_in to{};
};

std::vector<uint8_t> header_packet(uint32_t id, uint32_t fsize, uint32_t psz) {
  std::vector<uint8_t> d(292, 0);
  ByteWriter w(d);
  w.U32(0, 0);
  w.U32(4, id);
  w.U32(16, 272);
  w.U32(20, fsize);
  w.U8(24, 2);
  w.U32(32, psz);
  w.Text(36, 128, "/net/");
  w.Text(164, 128, "big.bin");
  return d;
}

// The first CPU of was, alone.
cpu_set_t first_cpu_of(const cpu_set_t& was) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &was)) {
      CPU_SET(i, &one);
      break;
    }
  return one;
}

// A namespace of its own, settings of nothing but a scratch folder, and the
// log captured. in_namespace() runs the receiving and sending side there.
class ReceiverNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "cannot create a network namespace (ip netns add needs root)";
    // Settings of nothing but the test's own directories.
    copy_text(ts_.settings.TempDir, dir_.dir() + "tmp/");
    copy_text(ts_.settings.RootDir, dir_.dir() + "root/");
    copy_text(ts_.settings.channel.ListenIP, "198.18.0.1");
  }
  // The station of the settings as edited by the test so far.
  Station& station() { return ts_.station(); }
  // false when the thread could not enter the namespace (fn did not run).
  bool in_namespace(const std::function<void()>& fn) {
    bool entered = false;
    std::thread worker([&] {
      if ((entered = ns_.enter())) fn();
    });
    worker.join();
    return entered;
  }
  Netns ns_;
  TempDir dir_;
  TestStation ts_;
  LogCapture log_;
};

// How the file is sent and how the receiver takes it in. gso: in trains of
// 32 datagrams with UDP segmentation offload; with UDP_GRO the receiver takes
// each train as one message and cuts it apart again, without (switched off,
// or refused by the kernel) the kernel hands over the datagrams one by one.
// Trains, and a receiver held to one CPU, are received by the receiver
// thread itself; single datagrams otherwise by a drain thread beside it.
struct FileCase {
  const char* name;
  bool gso;
  int udp_gro;       // the UdpGro setting
  bool gro_refused;  // the kernel refuses UDP_GRO
  bool one_cpu = false;
};

class ReceiverFile : public ReceiverNs, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReceiverFile, ReceivesSeveralMegabytesByteIdenticalInANamespace) {
  const FileCase& c = GetParam();
  const bool gso = c.gso;
  copy_text(ts_.settings.HomeDir, dir_.dir() + "home/");
  ts_.settings.MCLeaveTimeout = 1;
  ts_.settings.RcvBufSize = 4 << 20;
  ts_.settings.UdpGro = c.udp_gro;
  rearm_receiver_warnings();
  FakeNet net;
  if (c.gro_refused) net.fail_at("UDP_GRO", ENOPROTOOPT);
  ts_.net = &net;
  Station& st = station();

  const uint32_t kGroup = 0xEF000412;  // 239.0.4.18
  const uint16_t kPort = 47001;
  const uint32_t psz = 1400, fsize = 5 * 1000 * 1000 + 123;
  std::string file(fsize, 0);
  uint32_t seed = 12345;
  for (char& c : file) c = char((seed = seed * 1103515245u + 12345u) >> 24);

  bool sent = false;
  const bool entered = in_namespace([&] {
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    if (c.one_cpu) {
      const cpu_set_t one = first_cpu_of(was);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the receiver threads inherit it
    }
    ControlMessage start{};
    start.type = 2;
    start.uid = 0xFFFFFFFFu;
    start.group = kGroup;
    start.port = kPort;
    std::thread rx(
        [&st, start] { receiver_thread(st, std::stop_token(), start, htonl(0xC6120001)); });
    // A second channel, silent throughout: what the kernel refuses is said once.
    ControlMessage quiet = start;
    quiet.port = kPort + 100;
    std::thread idle([&st, quiet] { receiver_thread(st, std::stop_token(), quiet, 0); });
    GroupSender tx(kGroup, kPort);
    auto send = [&](const std::vector<uint8_t>& d) { tx.send(d); };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // joined by now
    send(header_packet(20, fsize, psz));
    std::vector<uint8_t> train;
    auto send_train = [&] {
      iovec iov{train.data(), train.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr m{};
      m.msg_name = &tx.to;
      m.msg_namelen = sizeof tx.to;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segment = uint16_t(20 + psz);
      memcpy(CMSG_DATA(c), &segment, sizeof segment);
      sendmsg(tx.fd, &m, 0);
      train.clear();
    };
    uint32_t n = 0;
    for (uint32_t off = 0; off < fsize; off += psz, ++n) {
      uint32_t len = std::min(psz, fsize - off);
      const std::vector<uint8_t> d = rxtest::data_packet(20, n, off, file.substr(off, len));
      if (!gso) {
        send(d);
      } else {
        train.insert(train.end(), d.begin(), d.end());  // the last one may be shorter
        if (n % 32 == 31 || off + len == fsize) send_train();
      }
      if (n % 32 == 31) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    sent = true;
    rx.join();  // ends after one second of silence
    idle.join();
    sched_setaffinity(0, sizeof was, &was);
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  ASSERT_TRUE(sent);
  std::string got = read_file(dir_.dir() + "root/net/big.bin");
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file) << "delivered bytes differ";
  bool complete = false;
  for (const auto& t : log_.texts())
    complete |= t.rfind("file norrel_20_2.NORREL complete: /net/big.bin, 4882 KB", 0) == 0;
  EXPECT_TRUE(complete);
  const std::vector<std::string> steps = net.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "UDP_GRO"), c.udp_gro ? 2 : 0);
  std::vector<std::string> refusals;
  for (const auto& t : log_.texts())
    if (t.find("UDP_GRO") != std::string::npos) refusals.push_back(t);
  if (c.gro_refused) {
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(": UDP_GRO refused (errno 92, Protocol not available): one "
                               "datagram per message (receiver_thread)"),
              std::string::npos)
        << refusals[0];
  } else {
    EXPECT_EQ(refusals, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReceiverThread, ReceiverFile,
    ::testing::Values(FileCase{"OneByOne", false, 1, false},
                      FileCase{"OneByOneWithUdpGroOff", false, 0, false},
                      FileCase{"OneByOneWithUdpGroOffOnOneCpu", false, 0, false, true},
                      FileCase{"Gso", true, 1, false}, FileCase{"GsoWithUdpGroOff", true, 0, false},
                      FileCase{"GsoWhereTheKernelRefusesGro", true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst into a receive buffer far too small for it: every datagram sent is
// either received or counted as dropped by the kernel, and the drops during
// the pass are its lost packets and its one line at the end. The burst comes
// as the receiver's first wait times out, where a count read too early would
// go to no pass. On one CPU the receiver thread receives without a drain.
class ReceiverDrops : public ReceiverNs, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverDrops, KernelDropsOfABurstCountForTheChannelAndThePass) {
  ts_.settings.MCLeaveTimeout = 1;
  ts_.settings.RcvBufSize = 4096;
  const uint32_t kGroup = 0xEF000414;
  const uint16_t kPort = 47003;
  const uint32_t psz = 1000, packets = 3000;
  Health health;
  ts_.health = &health;
  Station& st = station();
  uint64_t sent = 0;
  const bool entered = in_namespace([&] {
    ControlMessage start{};
    start.type = 2;
    start.uid = 0xFFFFFFFFu;
    start.group = kGroup;
    start.port = kPort;
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    if (GetParam()) {
      const cpu_set_t one = first_cpu_of(was);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // for the receiver thread only
    }
    std::thread rx([&] { receiver_thread(st, std::stop_token(), start, htonl(0xC6120001)); });
    sched_setaffinity(0, sizeof was, &was);
    GroupSender tx(kGroup, kPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // joined by now
    auto send = [&](const std::vector<uint8_t>& d) {
      sent += sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&tx.to),
                     sizeof tx.to) == ssize_t(d.size());
    };
    send(header_packet(40, psz * packets, psz));  // into the empty buffer: always taken
    const std::string payload(psz, 'D');
    for (uint32_t n = 0; n < packets; ++n) send(rxtest::data_packet(40, n, n * psz, payload));
    rx.join();  // ends after one second of silence
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";

  HealthSnapshot s = health.snapshot(HealthGauges{});
  ASSERT_EQ(s.channels.size(), 1u);
  const ChannelStats& c = s.channels[0];
  EXPECT_EQ(c.key, (ChannelKey{kGroup, kPort}));
  EXPECT_GT(c.receive_buffer_bytes, 0u);
  ASSERT_GT(c.kernel_drops, 0u) << "the burst fit the buffer";
  EXPECT_EQ(c.datagrams + c.kernel_drops, sent);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].packets_lost, c.kernel_drops);
  std::string said;
  for (const auto& t : log_.texts())
    if (t.find("dropped by the kernel") != std::string::npos) said += t + "\n";
  EXPECT_EQ(said, "file norrel_40_2.NORREL: " + std::to_string(c.kernel_drops) +
                      " datagrams dropped by the kernel (receive buffer full) during its "
                      "pass (block_clear_file)\n");
}

INSTANTIATE_TEST_SUITE_P(Receive, ReceiverDrops, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "OnOneCpu" : "OnAllCpus");
                         });

// SetMCReuse 0 absorbs a second start for a running channel; an oversized
// datagram is dropped without ending the channel; stop keeps the partial file.
// With UdpGro 0 the datagram is longer than the drain's buffers too.
class ReceiverOversized : public ReceiverNs, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverOversized, SecondStartOversizedDatagramAndStop) {
  Health health;
  ts_.settings.UdpGro = GetParam();
  ts_.settings.MCLeaveTimeout = 6;
  ts_.settings.SetMCReuse = 0;
  ts_.health = &health;  // the second thread counts nothing: its bind fails
  Station& st = station();
  const uint32_t kGroup = 0xEF000413;
  const uint16_t kPort = 47002;

  const bool entered = in_namespace([&] {
    ControlMessage start{};
    start.type = 2;
    start.group = kGroup;
    start.port = kPort | 0x10000;  // only the low 16 bits count
    std::stop_source stop;
    std::thread first([&] { receiver_thread(st, stop.get_token(), start, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread second([&] { receiver_thread(st, std::stop_token(), start, 0); });
    second.join();  // bind fails at once
    GroupSender tx(kGroup, kPort);
    auto send = [&](const std::vector<uint8_t>& d) { tx.send(d); };
    send(header_packet(30, 4000, 1000));
    send(rxtest::data_packet(30, 0, 0, std::string(1000, 'A')));
    // Longer than the receive buffer: dropped, and the channel goes on.
    send(rxtest::data_packet(30, 1, 1000, std::string(29980, 'B')));
    send(rxtest::data_packet(30, 2, 2000, std::string(1000, 'C')));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
    first.join();
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  EXPECT_TRUE(log_.contains("bind: address already in use (request handled by another thread)"));
  std::string temp = dir_.dir() + "tmp/norrel_30_2.NORREL";
  std::string kept = read_file(temp);
  EXPECT_EQ(kept, std::string(1000, 'A') + std::string(1000, '\0') + std::string(1000, 'C'));
  std::string seq = read_file(temp + ".SEQ");
  EXPECT_EQ(seq.substr(seq.find("# received segments:\n")),
            "# received segments:\n0\t1000\n2\t1000\n");
  EXPECT_TRUE(
      log_.contains("file norrel_30_2.NORREL kept for a later pass (stop): /net/big.bin, 1 of 3 KB "
                    "(receiver_thread)"));
  bool granted = false;
  for (const auto& t : log_.texts()) granted |= t.find("SO_RCVBUF") != std::string::npos;
  EXPECT_TRUE(granted);
  HealthSnapshot s = health.snapshot(HealthGauges{});
  ASSERT_EQ(s.channels.size(), 1u);
  EXPECT_EQ(s.channels[0].datagrams, 4u);
  EXPECT_EQ(s.channels[0].header_packets, 1u);
  EXPECT_EQ(s.channels[0].dropped_packets, 1u);  // the oversized one
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].outcome, FileOutcome::kKept);
}

INSTANTIATE_TEST_SUITE_P(UdpGro, ReceiverOversized, ::testing::Values(1, 0),
                         [](const auto& info) { return "UdpGro" + std::to_string(info.param); });

// A start that finds its channel held by a thread about to fall silent is
// handed to that thread, which then waits anew for the announced file.
TEST_F(ReceiverNs, StartJustBeforeSilenceKeepsTheChannel) {
  ts_.settings.MCLeaveTimeout = 1;
  ts_.settings.SetMCReuse = 0;
  Station& st = station();
  const uint32_t kGroup = 0xEF000414;
  const uint16_t kPort = 47003;

  const bool entered = in_namespace([&] {
    ControlMessage start{};
    start.type = 2;
    start.group = kGroup;
    start.port = kPort;
    std::thread first([&] { receiver_thread(st, std::stop_token(), start, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::thread second([&] { receiver_thread(st, std::stop_token(), start, 0); });
    second.join();
    // Past the first thread's own silence time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    GroupSender tx(kGroup, kPort);
    auto send = [&](const std::vector<uint8_t>& d) { tx.send(d); };
    send(header_packet(40, 1000, 1000));
    send(rxtest::data_packet(40, 0, 0, std::string(1000, 'L')));
    first.join();
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  EXPECT_TRUE(log_.contains("bind: address already in use (request handled by another thread)"));
  EXPECT_EQ(read_file(dir_.dir() + "root/net/big.bin"), std::string(1000, 'L'));
}

}  // namespace
}  // namespace norrel
