// Datagrams handed over in batches, with contiguous payloads gathered into one
// write, leave the same files, .SEQ lines and log lines as one at a time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reception/direct_receive.h"
#include "reception/receiver.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::g_mono;
using rxtest::Header;
using rxtest::header_packet;
using testing::read_file;

// One datagram, or (advance > 0) a clock step of that many seconds.
struct Step {
  std::vector<uint8_t> datagram;
  int advance = 0;
  bool take = true;  // false: a cut datagram, only drives the sweep
};

Step hdr(uint32_t id, uint32_t fsize) {
  Header h;
  h.id = id;
  h.fsize = fsize;
  h.packet_size = 1000;
  h.fname = std::to_string(id);
  h.fname.insert(h.fname.begin(), 'f');
  h.fname += ".bin";
  return {header_packet(h)};
}
// Packet number n of file id, 1000 bytes at n * 1000; salt changes the bytes.
Step pkt(uint32_t id, uint32_t n, size_t salt = 0) {
  return {data_packet(id, n, n * 1000, content(1000, n * 1000 + salt))};
}
Step raw(uint32_t id, uint32_t n, uint32_t offset, size_t len) {
  return {data_packet(id, n, offset, content(len))};
}
Step wait(int s) { return {{}, s}; }
Step tick() { return {data_packet(999, 0, 0, "x")}; }
Step cut() { return {data_packet(999, 0, 0, "x"), 0, false}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  s.push_back({"in order, completed mid-batch, late repeats, second pass",
               {hdr(10, 5000), pkt(10, 0), pkt(10, 1), pkt(10, 2), pkt(10, 3), pkt(10, 4),
                pkt(10, 3), hdr(10, 5000), pkt(10, 0, 7), pkt(10, 1, 7)}});
  s.push_back({"reordered and repeated with other bytes",
               {hdr(10, 5000), pkt(10, 0), pkt(10, 2), pkt(10, 1), pkt(10, 2, 5), pkt(10, 3),
                pkt(10, 3), pkt(10, 4)}});
  s.push_back({"two records interleaved, a header between their packets",
               {hdr(10, 5000), pkt(10, 0), pkt(10, 1), hdr(12, 5000), pkt(12, 0), pkt(10, 2),
                pkt(12, 1), pkt(10, 3), pkt(12, 2), pkt(10, 4), pkt(12, 3), pkt(12, 4)}});
  s.push_back({"gaps, dropped and foreign packets, a cut datagram",
               {hdr(10, 5000), pkt(10, 0), pkt(10, 1), pkt(10, 3), cut(), pkt(10, 4),
                raw(10, 5, 4500, 1000), raw(10, 6, 0x80000000u, 10), pkt(77, 2), pkt(10, 2)}});
  s.push_back({"lost packets whose places later ones reached first",
               {hdr(10, 5000), pkt(10, 0), pkt(10, 1), pkt(10, 3), pkt(10, 4), wait(7), tick()}});
  // Received into the file, 12 and 13 are in their places when the tick's
  // sweep ends the pass; a new pass of the file takes them.
  std::vector<Step> again{hdr(10, 20000)};
  for (uint32_t n = 0; n < 10; ++n) again.push_back(pkt(10, n));
  for (const Step& st : {wait(7), tick(), hdr(10, 20000), pkt(10, 12), pkt(10, 13)})
    again.push_back(st);
  for (uint32_t n = 0; n < 20; ++n)
    if (n != 12 && n != 13) again.push_back(pkt(10, n));
  s.push_back({"a pass ends while its next packets are in place", again});
  s.push_back({"silence of one record while another goes on",
               {hdr(10, 5000), hdr(12, 5000), pkt(10, 0), pkt(12, 0), wait(4), pkt(12, 1), wait(4),
                pkt(12, 2), pkt(10, 1), pkt(12, 3), pkt(12, 4)}});
  // Longer than one gathered write.
  std::vector<Step> many{hdr(20, 600 * 1000)};
  for (uint32_t n = 0; n < 600; ++n) many.push_back(pkt(20, n));
  s.push_back({"a run longer than one write", many});
  return s;
}

class Batches : public rxtest::DispatchFixture {
 protected:
  // Feeds the steps, at most batch datagrams per call (0: one by one through
  // handle_datagram), scribbling over the buffers after every call; then lets
  // every record fall silent.
  void run(const std::vector<Step>& steps, size_t batch) {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<Datagram> list;
    auto hand_over = [&] {
      if (list.empty()) return;
      rx_->handle_batch(list.data(), list.size());
      for (auto& b : bufs) std::fill(b.begin(), b.end(), 0xEE);
      bufs.clear();
      list.clear();
    };
    bufs.reserve(steps.size());
    for (const Step& st : steps) {
      if (st.advance) {
        hand_over();
        advance(st.advance);
        continue;
      }
      if (batch == 0) {
        if (st.take)
          feed(st.datagram);
        else
          rx_->sweep(false);
        continue;
      }
      bufs.push_back(st.datagram);
      Datagram d;
      d.data = bufs.back().data();
      d.size = bufs.back().size();
      d.sender_addr_net = rxtest::kTrusted;
      d.take = st.take;
      list.push_back(d);
      if (list.size() == batch) hand_over();
    }
    hand_over();
    advance(7);
    rx_->sweep(false);
    wait_repairs();
  }

  // The same, each batch through a real recvmmsg whose payloads go straight
  // into the files (a socket pair stands in for the channel's socket), the
  // windows filled after every batch. Returns the payloads that landed in
  // place.
  uint64_t run_direct(const std::vector<Step>& steps, size_t batch) {
    DirectReceive* direct = rx_->receive_direct();
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    const size_t kStride = 20480;
    std::vector<uint8_t> buffers(DirectReceive::kMaxMessages * kStride);
    std::vector<mmsghdr> msgs(DirectReceive::kMaxMessages);
    std::vector<Datagram> list;
    std::vector<bool> takes;
    uint64_t seq = 0;
    auto hand_over = [&] {
      if (takes.empty()) return;
      direct->prepare(rx_->table(), seq, msgs.data(), buffers.data(), kStride, kStride,
                      takes.size());
      for (auto& m : msgs) m.msg_hdr.msg_flags = 0;
      const int got = recvmmsg(sv[1], msgs.data(), unsigned(takes.size()), MSG_DONTWAIT, nullptr);
      ASSERT_EQ(got, int(takes.size()));
      direct->settle(msgs.data(), size_t(got));
      for (size_t i = 0; i < takes.size(); ++i) {
        ChannelPacket p;
        if (!takes[i] && direct->in_place(i, &p)) direct->take_out(i);
      }
      for (size_t i = 0; i < takes.size(); ++i) {
        Datagram d;
        d.data = buffers.data() + i * kStride;
        d.size = msgs[i].msg_len;
        d.sender_addr_net = rxtest::kTrusted;
        d.take = takes[i];
        d.direct = direct->index(seq + i);
        list.push_back(d);
      }
      rx_->handle_batch(list.data(), list.size());
      direct->end_batch();
      direct->fill_all();
      std::fill(buffers.begin(), buffers.end(), 0xEE);
      seq += takes.size();
      list.clear();
      takes.clear();
    };
    for (const Step& st : steps) {
      if (st.advance) {
        hand_over();
        advance(st.advance);
        continue;
      }
      EXPECT_EQ(send(sv[0], st.datagram.data(), st.datagram.size(), MSG_DONTWAIT),
                ssize_t(st.datagram.size()));
      takes.push_back(st.take);
      if (takes.size() == batch) hand_over();
    }
    hand_over();
    advance(7);
    rx_->sweep(false);
    wait_repairs();
    close(sv[0]);
    close(sv[1]);
    return direct->in_place_count();
  }

  // Every file below the test folder, by relative path.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> m;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file())
        m[std::filesystem::relative(e.path(), dir_.path()).string()] = read_file(e.path());
    return m;
  }

  void reset() {
    rx_ = std::make_unique<Receiver>(station());
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    g_mono = 1000;
    log_mark_ = log_.texts().size();
  }
  std::vector<std::string> log_lines() {
    auto t = log_.texts();
    return std::vector<std::string>(t.begin() + long(log_mark_), t.end());
  }
  size_t log_mark_ = 0;
};

TEST_F(Batches, SameFilesSeqAndLogAsOneByOne) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    reset();
    run(sc.steps, 0);
    auto want_files = files();
    auto want_log = log_lines();
    ASSERT_FALSE(want_files.empty());
    for (size_t batch : {3, 64, 1000}) {
      SCOPED_TRACE("batch " + std::to_string(batch));
      reset();
      run(sc.steps, batch);
      EXPECT_EQ(files(), want_files);
      EXPECT_EQ(log_lines(), want_log);
    }
  }
}

// Received straight into the files, strays taken back out of the slots they
// landed in: the same files, .SEQ lines and log lines again.
TEST_F(Batches, SameFilesSeqAndLogReceivedIntoTheirFiles) {
  uint64_t in_place = 0;
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    reset();
    run(sc.steps, 0);
    auto want_files = files();
    auto want_log = log_lines();
    for (size_t batch : {1, 3, 8, 64}) {
      SCOPED_TRACE("batch " + std::to_string(batch));
      reset();
      in_place += run_direct(sc.steps, batch);
      EXPECT_EQ(files(), want_files);
      EXPECT_EQ(log_lines(), want_log);
    }
  }
  EXPECT_GT(in_place, 1000u);  // the long run lands in place
}

// A write that fails half-way (the file size limit stands in for a full
// disk) discards the pass with one log line, gathered or not.
TEST_F(Batches, FailedWriteDiscardsThePassAsOneByOne) {
  std::vector<Step> steps{hdr(10, 5000), pkt(10, 0),    pkt(10, 1), pkt(10, 2), pkt(10, 3),
                          pkt(10, 4),    hdr(12, 2000), pkt(12, 0), pkt(12, 1)};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = 2500;
  auto old = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  reset();
  run(steps, 0);
  auto want_files = files();
  auto want_log = log_lines();
  for (size_t batch : {3, 64}) {
    reset();
    run(steps, batch);
    EXPECT_EQ(files(), want_files) << "batch " << batch;
    EXPECT_EQ(log_lines(), want_log) << "batch " << batch;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  EXPECT_EQ(std::count(want_log.begin(), want_log.end(),
                       "file norrel_10_2.NORREL: write failed File too large, pass discarded "
                       "(block_write_packet)"),
            1);
  EXPECT_EQ(want_files.count("root/news/f10.bin"), 0u);
  EXPECT_EQ(read_file(root("news/f12.bin")), content(2000));
}

TEST_F(Batches, CompletedFileHoldsItsBytes) {
  run(scenarios()[2].steps, 64);
  EXPECT_EQ(read_file(root("news/f10.bin")), content(5000));
  EXPECT_EQ(read_file(root("news/f12.bin")), content(5000));
}

}  // namespace
}  // namespace norrel
