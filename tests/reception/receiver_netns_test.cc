// A receiver thread on real multicast sockets, inside a network namespace that
// the test creates (its loopback, 198.18.0.1, a route for the groups).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "platform/net.h"
#include "platform/status.h"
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

// What the kernel holds for one socket (SO_MEMINFO).
struct SocketMemory {
  bool open = false;    // false: the socket is closed (the rest is as it was then)
  uint32_t queued = 0;  // bytes of datagrams waiting, with the kernel's overhead
  uint32_t buffer = 0;  // the receive buffer, as the kernel counts it
  uint32_t drops = 0;   // datagrams dropped because the buffer was full
};

SocketMemory socket_memory(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  SocketMemory m;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return m;
  m.open = true;
  m.queued = info[SK_MEMINFO_RMEM_ALLOC];
  m.buffer = info[SK_MEMINFO_RCVBUF];
  m.drops = info[SK_MEMINFO_DROPS];
  return m;
}

// The sockets of another Net, watched per port: when a receiver has joined,
// what its socket holds and dropped (also as it was closed), how often the
// group was left. While the gate is shut, a receiver thread stops after its
// set-up, before its first receive: what is sent meanwhile stays in the
// socket's buffer or overflows it, however fast the machine is. Waits are
// bounded so that a failure ends the test rather than hangs it.
class WatchedNet final : public Net {
 public:
  explicit WatchedNet(Net& inner) : inner_(inner) {}
  ~WatchedNet() override { open_gate(); }
  WatchedNet(const WatchedNet&) = delete;
  WatchedNet& operator=(const WatchedNet&) = delete;

  void shut_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_shut_ = true;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_shut_ = false;
    changed_.notify_all();
  }
  // True once a receiver of port has joined its group (and so is bound).
  bool wait_joined(uint16_t port) {
    return wait([&] { return ports_[port].joined > 0; });
  }
  // True once a receiver of port waits at the shut gate.
  bool wait_at_gate(uint16_t port) {
    return wait([&] { return ports_[port].at_gate > 0; });
  }
  // The socket of port now; once closed, as it was at its close.
  SocketMemory memory(uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    Port& p = ports_[port];
    return p.fd >= 0 ? socket_memory(p.fd) : p.at_close;
  }
  // True once pred(memory(port)) holds.
  bool wait_memory(uint16_t port, const std::function<bool(const SocketMemory&)>& pred) {
    return wait([&] {
      const Port& p = ports_[port];
      return pred(p.fd >= 0 ? socket_memory(p.fd) : p.at_close);
    });
  }
  int leaves(uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_[port].leaves;
  }

  Status open_udp(int* fd) override { return inner_.open_udp(fd); }
  void close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (Port* p = port_of(fd); p && p->fd == fd) {
        p->at_close = socket_memory(fd);
        p->at_close.open = false;
        p->fd = -1;
      }
      bound_.erase(fd);
    }
    inner_.close(fd);
  }
  void set_reuse(int fd, int value) override { inner_.set_reuse(fd, value); }
  int set_receive_buffer(int fd, int want) override { return inner_.set_receive_buffer(fd, want); }
  Status bind_group(int fd, uint32_t group, uint16_t port, bool* pktinfo) override {
    Status s = inner_.bind_group(fd, group, port, pktinfo);
    if (s.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      bound_[fd] = port;
    }
    return s;
  }
  Status join_group(int fd, uint32_t group, unsigned ifindex) override {
    Status s = inner_.join_group(fd, group, ifindex);
    std::lock_guard<std::mutex> lock(mu_);
    if (Port* p = port_of(fd); p && s.ok()) {
      p->fd = fd;
      ++p->joined;
      changed_.notify_all();
    }
    return s;
  }
  void leave_group(int fd, uint32_t group, unsigned ifindex) override {
    inner_.leave_group(fd, group, ifindex);
    std::lock_guard<std::mutex> lock(mu_);
    if (Port* p = port_of(fd)) ++p->leaves;
  }
  Status join_source(int fd, uint32_t group, uint32_t source, unsigned ifindex) override {
    return inner_.join_source(fd, group, source, ifindex);
  }
  void leave_source(int fd, uint32_t group, uint32_t source, unsigned ifindex) override {
    inner_.leave_source(fd, group, source, ifindex);
  }
  Status enable_gro(int fd) override { return inner_.enable_gro(fd); }
  // The last step of a receiver's set-up: the gate stands here.
  Status enable_drop_counter(int fd) override {
    Status s = inner_.enable_drop_counter(fd);
    std::unique_lock<std::mutex> lock(mu_);
    Port* p = port_of(fd);
    if (!p || !gate_shut_) return s;
    ++p->at_gate;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return !gate_shut_; });
    return s;
  }
  unsigned interface_index_of(uint32_t addr) override { return inner_.interface_index_of(addr); }
  Status open_sender(uint32_t interface_addr, int ttl, bool loop, int send_buffer,
                     int* fd) override {
    return inner_.open_sender(interface_addr, ttl, loop, send_buffer, fd);
  }

 private:
  static constexpr std::chrono::seconds kBound{30};
  struct Port {
    int fd = -1;  // the socket that joined last, while open
    int joined = 0;
    int at_gate = 0;
    int leaves = 0;
    SocketMemory at_close;
  };
  Port* port_of(int fd) {
    auto it = bound_.find(fd);
    return it == bound_.end() ? nullptr : &ports_[it->second];
  }
  // Polls as well: what the kernel holds changes without a call here.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }
  Net& inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool gate_shut_ = false;
  std::map<int, uint16_t> bound_;  // open sockets by descriptor: their port
  std::map<uint16_t, Port> ports_;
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
  int mapped = 0;  // ReceiveMapped: single datagrams into the file's mapping (1 received, 2 copied)
};

class ReceiverFile : public ReceiverNs, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReceiverFile, ReceivesSeveralMegabytesByteIdenticalInANamespace) {
  const FileCase& c = GetParam();
  const bool gso = c.gso;
  copy_text(ts_.settings.HomeDir, dir_.dir() + "home/");
  ts_.settings.MCLeaveTimeout = 1;
  ts_.settings.RcvBufSize = 4 << 20;
  ts_.settings.UdpGro = c.udp_gro;
  ts_.settings.ReceiveMapped = c.mapped;
  rearm_receiver_warnings();
  FakeNet fake;
  if (c.gro_refused) fake.fail_at("UDP_GRO", ENOPROTOOPT);
  WatchedNet net(fake);
  ts_.net = &net;
  Health health;
  ts_.health = &health;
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
    // The sender stays at most a window ahead of what the receiver has handled,
    // so that neither the socket's buffer nor the kernel's queue before it
    // overflows, however slow the receiver is.
    const uint64_t kWindow = 512;
    auto handled_at_least = [&](uint64_t n) {
      for (int polls = 0; polls < 30000; ++polls) {
        for (const ChannelStats& ch : health.snapshot(HealthGauges{}).channels)
          if (ch.key == ChannelKey{kGroup, kPort} && ch.datagrams >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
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
    auto send_file = [&] {
      send(header_packet(20, fsize, psz));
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
        if (n % 32 == 31) {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          // n + 2 sent so far, the header included
          if (n + 2 > kWindow && !handled_at_least(n + 2 - kWindow)) return false;
        }
      }
      return true;
    };
    sent = net.wait_joined(kPort) && send_file();
    rx.join();  // ends after one second of silence
    idle.join();
    sched_setaffinity(0, sizeof was, &was);
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  ASSERT_TRUE(sent) << "the receiver did not join, or stopped handling datagrams";
  std::string got = read_file(dir_.dir() + "root/net/big.bin");
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file) << "delivered bytes differ";
  bool complete = false;
  for (const auto& t : log_.texts())
    complete |= t.rfind("file norrel_20_2.NORREL complete: /net/big.bin, 4882 KB", 0) == 0;
  EXPECT_TRUE(complete);
  EXPECT_EQ(net.memory(kPort).drops, 0u) << "the kernel dropped datagrams";
  const std::vector<std::string> steps = fake.steps();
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
                      FileCase{"OneByOneIntoTheFile", false, 0, false, false, 1},
                      FileCase{"OneByOneIntoTheFileOnOneCpu", false, 0, false, true, 1},
                      FileCase{"GsoWithUdpGroOffIntoTheFile", true, 0, false, false, 1},
                      FileCase{"OneByOneCopiedIntoTheFile", false, 0, false, false, 2},
                      FileCase{"Gso", true, 1, false}, FileCase{"GsoWithUdpGroOff", true, 0, false},
                      FileCase{"GsoWhereTheKernelRefusesGro", true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst into a receive buffer far too small for it, sent while the receiver
// thread is held before its first receive: the kernel keeps the header and a
// few datagrams and drops the rest, and no message queued after those drops
// tells of them. Every datagram sent is either received or counted as dropped
// by the kernel, and the drops are the pass's lost packets and its one line at
// the end: counted only once the messages queued before them are handled, they
// go to the pass the header opened. On one CPU the receiver thread receives
// without a drain.
class ReceiverDrops : public ReceiverNs, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverDrops, KernelDropsOfABurstCountForTheChannelAndThePass) {
  ts_.settings.MCLeaveTimeout = 1;
  ts_.settings.RcvBufSize = 4096;
  const uint32_t kGroup = 0xEF000414;
  const uint16_t kPort = 47003;
  const uint32_t psz = 1000, packets = 200;
  Health health;
  ts_.health = &health;
  WatchedNet net(system_net());
  net.shut_gate();
  ts_.net = &net;
  Station& st = station();
  uint64_t sent = 0;
  bool held = false, header_queued = false, overflowed = false;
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
    auto send = [&](const std::vector<uint8_t>& d) {
      sent += sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&tx.to),
                     sizeof tx.to) == ssize_t(d.size());
    };
    held = net.wait_at_gate(kPort);
    if (held) {
      send(header_packet(40, psz * packets, psz));  // into the empty buffer: always taken
      header_queued = net.wait_memory(kPort, [](const SocketMemory& m) { return m.queued > 0; });
      const std::string payload(psz, 'D');
      for (uint32_t n = 0; n < packets; ++n) send(rxtest::data_packet(40, n, n * psz, payload));
      overflowed = net.wait_memory(kPort, [](const SocketMemory& m) { return m.drops > 0; });
    }
    net.open_gate();
    rx.join();  // ends after one second of silence
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  ASSERT_TRUE(held) << "the receiver did not reach its first receive";
  ASSERT_TRUE(header_queued) << "the header did not reach the socket";
  ASSERT_TRUE(overflowed) << "the kernel dropped none of the burst";

  HealthSnapshot s = health.snapshot(HealthGauges{});
  ASSERT_EQ(s.channels.size(), 1u);
  const ChannelStats& c = s.channels[0];
  EXPECT_EQ(c.key, (ChannelKey{kGroup, kPort}));
  EXPECT_GT(c.receive_buffer_bytes, 0u);
  EXPECT_EQ(c.kernel_drops, net.memory(kPort).drops) << "the kernel's own count";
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
  WatchedNet net(system_net());
  ts_.net = &net;
  Station& st = station();
  const uint32_t kGroup = 0xEF000413;
  const uint16_t kPort = 47002;

  bool handled = false;
  const bool entered = in_namespace([&] {
    ControlMessage start{};
    start.type = 2;
    start.group = kGroup;
    start.port = kPort | 0x10000;  // only the low 16 bits count
    std::stop_source stop;
    std::thread first([&] { receiver_thread(st, stop.get_token(), start, 0); });
    if (net.wait_joined(kPort)) {
      std::thread second([&] { receiver_thread(st, std::stop_token(), start, 0); });
      second.join();  // bind fails at once
      GroupSender tx(kGroup, kPort);
      auto send = [&](const std::vector<uint8_t>& d) { tx.send(d); };
      send(header_packet(30, 4000, 1000));
      send(rxtest::data_packet(30, 0, 0, std::string(1000, 'A')));
      // Longer than the receive buffer: dropped, and the channel goes on.
      send(rxtest::data_packet(30, 1, 1000, std::string(29980, 'B')));
      send(rxtest::data_packet(30, 2, 2000, std::string(1000, 'C')));
      // Stopped once all four are handled.
      for (int polls = 0; polls < 30000 && !handled; ++polls) {
        const HealthSnapshot now = health.snapshot(HealthGauges{});
        handled = !now.channels.empty() && now.channels[0].datagrams == 4;
        if (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    stop.request_stop();
    first.join();
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  ASSERT_TRUE(handled) << "the receiver did not join, or did not handle the four datagrams";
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

// A start that finds its channel held is handed to the holding thread, which
// at its silence then waits anew for the announced file rather than leave.
// The start is handed while the holder is held before its first receive; the
// file comes half a silence after the holder's own silence, and half a
// silence before the one it waits anew.
TEST_F(ReceiverNs, HandedStartKeepsTheChannelPastItsSilence) {
  ts_.settings.MCLeaveTimeout = 2;
  ts_.settings.SetMCReuse = 0;
  WatchedNet net(system_net());
  net.shut_gate();
  ts_.net = &net;
  Station& st = station();
  const uint32_t kGroup = 0xEF000414;
  const uint16_t kPort = 47003;

  bool held = false;
  int left_before_the_file = -1;
  const bool entered = in_namespace([&] {
    ControlMessage start{};
    start.type = 2;
    start.group = kGroup;
    start.port = kPort;
    std::thread first([&] { receiver_thread(st, std::stop_token(), start, 0); });
    held = net.wait_at_gate(kPort);
    if (held) {
      std::thread second([&] { receiver_thread(st, std::stop_token(), start, 0); });
      second.join();  // its bind fails: handed to the first
    }
    net.open_gate();
    if (held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      left_before_the_file = net.leaves(kPort);
      GroupSender tx(kGroup, kPort);
      auto send = [&](const std::vector<uint8_t>& d) { tx.send(d); };
      send(header_packet(40, 1000, 1000));
      send(rxtest::data_packet(40, 0, 0, std::string(1000, 'L')));
    }
    first.join();
  });
  ASSERT_TRUE(entered) << "setns into the test namespace failed";
  ASSERT_TRUE(held) << "the first receiver did not reach its first receive";
  EXPECT_TRUE(log_.contains("bind: address already in use (request handled by another thread)"));
  EXPECT_EQ(left_before_the_file, 0) << "the holder left at its own silence";
  EXPECT_EQ(read_file(dir_.dir() + "root/net/big.bin"), std::string(1000, 'L'));
}

}  // namespace
}  // namespace norrel
