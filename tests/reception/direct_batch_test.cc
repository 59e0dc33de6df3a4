// Payloads received straight into a file's mapping: real recvmmsg calls on a
// datagram socket pair, each message's payload scattered into the slot of its
// expected packet. Whatever arrives, every datagram ends up either in place
// or whole in its buffer, and the file holds exactly the packets stored.
#include "reception/direct_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/mapped_window.h"
#include "reception/wire.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

constexpr uint32_t kId = 6;
constexpr uint32_t kPacket = 100;
constexpr uint32_t kFsize = 950;  // ten packets, the last one 50 bytes
constexpr size_t kCapacity = 512;
constexpr size_t kMessages = 8;

uint8_t payload_byte(uint32_t offset, uint32_t i) { return uint8_t(offset / 7 + i * 3 + 1); }

std::vector<uint8_t> data_packet(uint32_t id, uint32_t number, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> payload(length);
  for (uint32_t i = 0; i < length; ++i) payload[i] = payload_byte(offset, i);
  std::vector<uint8_t> d(kPacketHeaderSize + length);
  EXPECT_EQ(write_data_packet(d, id, number, offset, payload), d.size());
  return d;
}

// What arrives, in order.
enum Kind { kData, kHeader, kTiny, kLong, kOtherId, kTooLong };
struct Arrival {
  Kind kind;
  uint32_t number = 0;
};

std::vector<uint8_t> datagram_of(const Arrival& a) {
  const uint32_t off = a.number * kPacket;
  switch (a.kind) {
    case kData:
      return data_packet(kId, a.number, off, std::min(kPacket, kFsize - off));
    case kHeader: {
      HeaderPacket h;
      h.id = kId;
      h.fsize = kFsize;
      h.packet_size = kPacket;
      h.fname = "f.bin";
      std::vector<uint8_t> d(kHeaderPacketSize);
      EXPECT_EQ(write_header_packet(d, h), d.size());
      return d;
    }
    case kTiny:
      return std::vector<uint8_t>(10, 0x77);
    case kLong:  // three packets' worth under one number
      return data_packet(kId, a.number, off, 3 * kPacket);
    case kOtherId:
      return data_packet(kId + 2, a.number, off, kPacket);
    case kTooLong:  // longer than a message's buffer
      return data_packet(kId, a.number, off, 600);
  }
  return {};
}

struct Case {
  const char* name;
  std::vector<Arrival> sent;
  uint32_t next_offset;
  size_t max_slots;
  std::vector<Landing> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Landing kIn = Landing::kInPlace, kMoved = Landing::kMoved, kWhole = Landing::kWhole;

const Case kCases[] = {
    {"InOrder", {{kData, 0}, {kData, 1}, {kData, 2}, {kData, 3}}, 0, 8, {kIn, kIn, kIn, kIn}},
    // Every packet after a lost one lands one slot early.
    {"OneLost", {{kData, 0}, {kData, 1}, {kData, 3}, {kData, 4}}, 0, 8, {kIn, kIn, kMoved, kMoved}},
    // 1 belongs where 2 landed: 2 is taken out before 1 is stored.
    {"StrayBelongsWhereALaterOneLanded", {{kData, 1}, {kData, 2}}, 0, 8, {kMoved, kMoved}},
    {"HeaderInASlot", {{kHeader}, {kData, 0}, {kData, 1}}, 0, 8, {kMoved, kMoved, kMoved}},
    {"LongerThanItsSlot", {{kLong, 0}, {kData, 3}}, 0, 8, {kMoved, kMoved}},
    {"ShorterThanAPacketHeader", {{kTiny}, {kData, 1}}, 0, 8, {kMoved, kIn}},
    {"AnotherTransmission", {{kOtherId, 0}, {kData, 1}}, 0, 8, {kMoved, kIn}},
    {"Repeated", {{kData, 0}, {kData, 0}}, 0, 8, {kIn, kMoved}},
    {"LastPacketShort", {{kData, 8}, {kData, 9}}, 800, 8, {kIn, kIn}},
    {"MoreMessagesThanSlots",
     {{kData, 0}, {kData, 1}, {kData, 2}, {kData, 3}},
     0,
     2,
     {kIn, kIn, kWhole, kWhole}},
    {"CutToItsBuffer", {{kTooLong, 0}, {kData, 1}}, 0, 8, {kMoved, kIn}},
};

// A fresh file under its window, and a datagram socket pair to receive from.
template <class Param>
class DirectFixture : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sock_), 0);
    file_ = open((t_.path() + "/f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file_, 0);
    MappedWindow::Options o;
    o.chunk = 4096;
    o.ahead = 8192;
    ASSERT_TRUE(MappedWindow::open(file_, kFsize, o, nullptr, &window_).ok());
    while (window_->fill_step()) {
    }
  }
  void TearDown() override {
    if (window_) (void)window_->close(kFsize);
    for (int fd : {sock_[0], sock_[1], file_})
      if (fd >= 0) close(fd);
  }

  testing::TempDir t_;
  int sock_[2] = {-1, -1};
  int file_ = -1;
  std::shared_ptr<MappedWindow> window_;
};

class DirectBatchCase : public DirectFixture<Case> {};

TEST_P(DirectBatchCase, EveryDatagramInPlaceOrWholeAndTheFileHoldsWhatWasStored) {
  const Case& c = GetParam();
  std::vector<std::vector<uint8_t>> sent;
  for (const Arrival& a : c.sent) {
    sent.push_back(datagram_of(a));
    ASSERT_EQ(send(sock_[0], sent.back().data(), sent.back().size(), 0),
              ssize_t(sent.back().size()));
  }
  DirectSlot slots[kMessages];
  const size_t planned = plan_direct_slots(
      *window_, kId, kPacket, kFsize, c.next_offset, c.max_slots, [](uint32_t) { return false; },
      slots);
  std::vector<uint8_t> buffers(kMessages * kCapacity);
  mmsghdr msgs[kMessages] = {};
  DirectBatch batch;
  batch.prepare(msgs, buffers.data(), kCapacity, kCapacity, slots, planned, kMessages);
  const int n = recvmmsg(sock_[1], msgs, unsigned(sent.size()), MSG_DONTWAIT, nullptr);
  ASSERT_EQ(n, int(sent.size()));
  size_t moved = batch.settle(msgs, size_t(n));

  // Stored as the receiver would: in place already, or written from the
  // buffer at the packet's offset; the rest dropped.
  std::vector<uint8_t> want(kFsize, 0);
  size_t want_moved = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(batch.landing(size_t(i)), c.want[size_t(i)]) << "message " << i;
    const std::vector<uint8_t>& d = sent[size_t(i)];
    ChannelPacket p;
    if (batch.landing(size_t(i)) == Landing::kInPlace) {
      p = batch.in_place(size_t(i));
      EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), d.begin() + kPacketHeaderSize));
    } else {
      want_moved += batch.landing(size_t(i)) == Landing::kMoved;
      const uint8_t* buf = buffers.data() + size_t(i) * kCapacity;
      const size_t len = msgs[i].msg_len;
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        EXPECT_EQ(len, kCapacity);
        EXPECT_TRUE(std::equal(buf, buf + len, d.begin()));  // cut, but in order
        continue;
      }
      ASSERT_EQ(len, d.size());
      EXPECT_TRUE(std::equal(buf, buf + len, d.begin())) << "message " << i << " not whole";
      if (!parse_channel_packet(std::span<const uint8_t>(buf, len), &p) || p.type != kPacketData ||
          p.id != kId || p.offset + p.length > kFsize)
        continue;
      ASSERT_EQ(pwrite(file_, p.payload.data(), p.length, off_t(p.offset)), ssize_t(p.length));
    }
    std::copy(p.payload.begin(), p.payload.end(), want.begin() + p.offset);
  }
  EXPECT_EQ(moved, want_moved);
  std::vector<uint8_t> have(kFsize);
  ASSERT_EQ(pread(file_, have.data(), kFsize, 0), ssize_t(kFsize));
  for (uint32_t i = 0; i < kFsize; ++i) ASSERT_EQ(have[i], want[i]) << "file byte " << i;
}

// A packet in place that must not stay (it came on another interface) is
// taken back out: whole in its buffer, its slot zero again; in place for a
// train as well.
class DirectTakeOut : public DirectFixture<int> {};

TEST_P(DirectTakeOut, LeavesTheSlotAsItWas) {
  const bool train = GetParam() == 1;
  std::vector<uint8_t> d0 = data_packet(kId, 0, 0, kPacket);
  std::vector<uint8_t> d1 = data_packet(kId, 1, kPacket, kPacket);
  DirectSlot slots[2];
  ASSERT_EQ(plan_direct_slots(
                *window_, kId, kPacket, kFsize, 0, 2, [](uint32_t) { return false; }, slots),
            2u);
  std::vector<uint8_t> buffers(2 * kCapacity), whole(4096);
  if (train) {
    std::vector<uint8_t> t = d0;
    t.insert(t.end(), d1.begin(), d1.end());
    ASSERT_EQ(send(sock_[0], t.data(), t.size(), 0), ssize_t(t.size()));
    msghdr m{};
    DirectTrain tr;
    tr.prepare(&m, buffers.data(), buffers.size(), slots, 2);
    const ssize_t len = recvmsg(sock_[1], &m, MSG_DONTWAIT);
    ASSERT_EQ(tr.settle(size_t(len), d0.size(), false, whole.data()), kIn);
    tr.take_out(size_t(len), whole.data());
    EXPECT_EQ(tr.segments(), 0u);
    EXPECT_TRUE(std::equal(t.begin(), t.end(), whole.begin()));
  } else {
    for (const auto& d : {d0, d1})
      ASSERT_EQ(send(sock_[0], d.data(), d.size(), 0), ssize_t(d.size()));
    mmsghdr msgs[2] = {};
    DirectBatch batch;
    batch.prepare(msgs, buffers.data(), kCapacity, kCapacity, slots, 2, 2);
    ASSERT_EQ(recvmmsg(sock_[1], msgs, 2, MSG_DONTWAIT, nullptr), 2);
    batch.settle(msgs, 2);
    ASSERT_EQ(batch.landing(1), kIn);
    batch.take_out(1);
    EXPECT_EQ(batch.landing(1), kMoved);
    EXPECT_EQ(batch.landing(0), kIn);
    EXPECT_TRUE(std::equal(d1.begin(), d1.end(), buffers.begin() + kCapacity));
  }
  std::vector<uint8_t> have(size_t(2) * kPacket);
  ASSERT_EQ(pread(file_, have.data(), have.size(), 0), ssize_t(have.size()));
  for (uint32_t i = 0; i < 2 * kPacket; ++i) {
    const bool kept = !train && i < kPacket;  // the batch's first packet stays
    ASSERT_EQ(have[i], kept ? d0[kPacketHeaderSize + i] : 0) << "file byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, DirectTakeOut, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Train" : "Batch"; });

INSTANTIATE_TEST_SUITE_P(Arrivals, DirectBatchCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Trains: a UDP_GRO message is the sender's datagrams back to back, all of
// one size but the last; sent here as one datagram of that shape.
struct TrainCase {
  const char* name;
  std::vector<uint32_t> numbers;  // the train's packets, in order
  uint32_t payload;               // bytes per packet (kPacket: the file's)
  uint32_t next_offset;
  size_t max_slots;
  Landing want;
};

void PrintTo(const TrainCase& c, std::ostream* os) { *os << c.name; }

const TrainCase kTrains[] = {
    {"InPlace", {0, 1, 2, 3, 4}, kPacket, 0, 8, kIn},
    {"ShorterThanItsSlots", {0, 1, 2}, kPacket, 0, 8, kIn},
    {"LastSegmentShort", {8, 9}, kPacket, 800, 8, kIn},
    {"APacketLostInside", {0, 1, 3}, kPacket, 0, 8, kMoved},
    {"LongerThanItsSlots", {0, 1, 2, 3, 4}, kPacket, 0, 3, kMoved},
    {"AnotherSegmentSize", {0, 2}, 2 * kPacket, 0, 8, kMoved},
    {"NoSlot", {0, 1}, kPacket, 0, 0, kWhole},
};

class DirectTrainCase : public DirectFixture<TrainCase> {};

TEST_P(DirectTrainCase, InPlaceOrBackTogetherWithItsSlotsZeroed) {
  const TrainCase& c = GetParam();
  std::vector<uint8_t> train;
  size_t seg = 0;
  for (uint32_t n : c.numbers) {
    const uint32_t off = n * kPacket;
    std::vector<uint8_t> d = data_packet(kId, n, off, std::min(c.payload, kFsize - off));
    if (seg == 0) seg = d.size();
    train.insert(train.end(), d.begin(), d.end());
  }
  ASSERT_EQ(send(sock_[0], train.data(), train.size(), 0), ssize_t(train.size()));
  DirectSlot slots[kMessages];
  const size_t planned = plan_direct_slots(
      *window_, kId, kPacket, kFsize, c.next_offset, c.max_slots, [](uint32_t) { return false; },
      slots);
  std::vector<uint8_t> spill(4096), whole(4096);
  msghdr m{};
  DirectTrain t;
  t.prepare(&m, spill.data(), spill.size(), slots, planned);
  const ssize_t len = recvmsg(sock_[1], &m, MSG_DONTWAIT);
  ASSERT_EQ(len, ssize_t(train.size()));
  ASSERT_EQ(t.settle(size_t(len), seg, (m.msg_flags & MSG_TRUNC) != 0, whole.data()), c.want);
  std::vector<uint8_t> want(kFsize, 0);
  if (c.want == kIn) {
    ASSERT_EQ(t.segments(), c.numbers.size());
    for (size_t i = 0; i < t.segments(); ++i) {
      ChannelPacket p = t.in_place(i);
      EXPECT_EQ(p.number, c.numbers[i]);
      std::copy(p.payload.begin(), p.payload.end(), want.begin() + p.offset);
    }
  } else {
    const uint8_t* got = c.want == kMoved ? whole.data() : spill.data();
    EXPECT_TRUE(std::equal(train.begin(), train.end(), got)) << "not back together";
  }
  // Nothing but what landed in place is in the file: the slots a moved
  // train touched hold zeros again.
  std::vector<uint8_t> have(kFsize);
  ASSERT_EQ(pread(file_, have.data(), kFsize, 0), ssize_t(kFsize));
  for (uint32_t i = 0; i < kFsize; ++i) ASSERT_EQ(have[i], want[i]) << "file byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Trains, DirectTrainCase, ::testing::ValuesIn(kTrains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlanDirectSlots, StopsAtTheFirstPacketThatMayNotTakeASlot) {
  testing::TempDir t;
  const int fd = open((t.path() + "/f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  MappedWindow::Options o;
  o.chunk = 4096;
  o.ahead = 4096;
  std::shared_ptr<MappedWindow> w;
  ASSERT_TRUE(MappedWindow::open(fd, 10000, o, nullptr, &w).ok());
  while (w->fill_step()) {
  }
  ASSERT_EQ(w->ready_end(), 4096u);
  struct Row {
    const char* what;
    uint32_t packet, fsize, next;
    std::set<uint32_t> counted;
    std::vector<uint32_t> lengths;
  };
  const Row rows[] = {
      {"up to a counted packet", 100, 950, 0, {3}, {100, 100, 100}},
      {"the last packet shorter", 100, 950, 800, {}, {100, 50}},
      {"not past the file", 100, 950, 950, {}, {}},
      {"off the packet grid", 100, 950, 150, {}, {}},
      {"within the ready part", 1400, 10000, 0, {}, {1400, 1400}},
      {"no packet size", 0, 950, 0, {}, {}},
  };
  for (const Row& r : rows) {
    DirectSlot out[8];
    const size_t n = plan_direct_slots(
        *w, kId, r.packet, r.fsize, r.next, 8, [&](uint32_t k) { return r.counted.count(k) > 0; },
        out);
    ASSERT_EQ(n, r.lengths.size()) << r.what;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].length, r.lengths[i]) << r.what;
      EXPECT_EQ(out[i].offset, r.next + i * r.packet) << r.what;
      EXPECT_EQ(out[i].number, out[i].offset / r.packet) << r.what;
      EXPECT_EQ(out[i].at, w->writable(out[i].offset, out[i].length)) << r.what;
    }
  }
  (void)w->close(0);
  close(fd);
}

}  // namespace
}  // namespace norrel
