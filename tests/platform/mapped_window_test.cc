// The window over a file written through a shared mapping: what it hands out
// is reserved first, it follows the writes (ahead, behind, after a jump), a
// reservation that fails stops it without a SIGBUS, and closing leaves the
// file as plain writes would have. On ext4 (the temporary directory) and on
// tmpfs, with MADV_POPULATE_WRITE and with pages touched instead.
#include "platform/mapped_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kPacket = 1400;
constexpr uint64_t kHole = 3 * 65536 + 17;  // a lost run, not on page bounds

uint8_t pattern(uint64_t at) { return uint8_t(at * 7 + (at >> 12)); }

// Writes [0, size) in packets the way a receiver would: through the mapping
// where the window allows it, else with pwrite. Returns the packets that went
// through the mapping.
size_t write_through(MappedWindow& w, int fd, uint64_t size, bool fill_inline) {
  size_t mapped = 0;
  std::vector<uint8_t> packet(kPacket);
  for (uint64_t at = 0; at < size; at += kPacket) {
    const uint64_t len = std::min<uint64_t>(kPacket, size - at);
    for (uint64_t i = 0; i < len; ++i) packet[i] = pattern(at + i);
    if (fill_inline)
      while (w.fill_step()) {
      }
    if (uint8_t* p = w.writable(at, len)) {
      std::memcpy(p, packet.data(), len);
      ++mapped;
    } else {
      EXPECT_EQ(pwrite(fd, packet.data(), len, off_t(at)), ssize_t(len));
    }
    w.advance(at + len);
  }
  return mapped;
}

bool holds_pattern(int fd, uint64_t size) {
  std::vector<uint8_t> buf(size);
  if (pread(fd, buf.data(), size, 0) != ssize_t(size)) return false;
  for (uint64_t i = 0; i < size; ++i)
    if (buf[i] != pattern(i)) return false;
  return true;
}

uint64_t file_size(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return uint64_t(st.st_size);
}

// Where the files are (ext4 under the temporary directory, tmpfs), and
// whether pages are populated by madvise or by touching them.
using Place = std::tuple<std::string, bool>;

class Window : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    const std::string& where = std::get<0>(GetParam());
    if (where == "shm" && !std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    if (where == "shm") {
      char name[] = "/dev/shm/norrel-window-XXXXXX";
      fd_ = mkstemp(name);
      unlink(name);
    } else {
      fd_ = open((t_.path() + "/file").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    ASSERT_GE(fd_, 0);
    o_.chunk = kMiB;
    o_.ahead = 3 * kMiB;
    o_.behind = kMiB;
    o_.touch = std::get<1>(GetParam());
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  std::shared_ptr<MappedWindow> open_window(uint64_t size) {
    std::shared_ptr<MappedWindow> w;
    Status s = MappedWindow::open(fd_, size, o_, nullptr, &w);
    EXPECT_TRUE(s.ok()) << s.text();
    return w;
  }

  TempDir t_;
  int fd_ = -1;
  MappedWindow::Options o_;
};

TEST_P(Window, WritesThroughItLandInTheFileAndCloseLeavesItsSize) {
  const uint64_t size = 10 * kMiB + 123;  // the last page only partly the file's
  auto w = open_window(size);
  ASSERT_TRUE(w);
  const size_t mapped = write_through(*w, fd_, size, true);
  EXPECT_EQ(mapped, (size + kPacket - 1) / kPacket);  // filled inline: never short
  ASSERT_TRUE(w->fill_error().ok()) << w->fill_error().text();
  ASSERT_TRUE(w->close(size).ok());
  EXPECT_EQ(file_size(fd_), size);
  EXPECT_TRUE(holds_pattern(fd_, size));
}

TEST_P(Window, ReadyPartFollowsTheWritesAheadBehindAndAfterAJump) {
  auto w = open_window(16 * kMiB);
  ASSERT_TRUE(w);
  while (w->fill_step()) {
  }
  EXPECT_EQ(w->ready_begin(), 0u);
  EXPECT_EQ(w->ready_end(), 3 * kMiB);  // ahead, in whole chunks
  EXPECT_NE(w->writable(0, kPacket), nullptr);
  EXPECT_EQ(w->writable(3 * kMiB - 10, kPacket), nullptr);  // reaches past the ready part

  w->advance(3 * kMiB + kMiB / 2);
  while (w->fill_step()) {
  }
  EXPECT_EQ(w->ready_end(), 7 * kMiB);
  EXPECT_EQ(w->ready_begin(), 2 * kMiB);  // a chunk kept behind, the rest dropped
  EXPECT_EQ(w->writable(kMiB, kPacket), nullptr);
  EXPECT_NE(w->writable(2 * kMiB, kPacket), nullptr);

  w->advance(12 * kMiB + 5);  // a jump past the ready part: it starts again there
  while (w->fill_step()) {
  }
  EXPECT_EQ(w->ready_begin(), 12 * kMiB);
  EXPECT_EQ(w->ready_end(), 16 * kMiB);
  EXPECT_EQ(w->writable(6 * kMiB, kPacket), nullptr);
  w->advance(kMiB);  // and back
  while (w->fill_step()) {
  }
  EXPECT_EQ(w->ready_begin(), kMiB);
  EXPECT_EQ(w->ready_end(), 4 * kMiB);

  w->advance(16 * kMiB);  // the end: the ready part never passes the file
  while (w->fill_step()) {
  }
  EXPECT_EQ(w->ready_end(), 16 * kMiB);
  EXPECT_TRUE(w->close(0).ok());
  EXPECT_EQ(w->writable(16 * kMiB - kPacket, kPacket), nullptr);  // closed: nothing
}

TEST_P(Window, CloseCutsBackWhatTheWindowAddedButNothingThatWasThere) {
  // A continued file: 5000 bytes of an earlier pass stay whatever this pass
  // writes.
  std::vector<uint8_t> earlier(5000, 0xAB);
  ASSERT_EQ(pwrite(fd_, earlier.data(), earlier.size(), 0), 5000);
  auto w = open_window(8 * kMiB);
  ASSERT_TRUE(w);
  while (w->fill_step()) {
  }
  EXPECT_EQ(file_size(fd_), 8 * kMiB);  // spans the announced size while open
  uint8_t* p = w->writable(100, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0xAB);  // populated, not cleared
  std::memset(p, 0x11, 10);
  ASSERT_TRUE(w->close(3000).ok());
  EXPECT_EQ(file_size(fd_), 5000u);
  uint8_t back[12];
  ASSERT_EQ(pread(fd_, back, sizeof back, 99), ssize_t(sizeof back));
  EXPECT_EQ(back[0], 0xAB);
  EXPECT_EQ(back[1], 0x11);
  EXPECT_EQ(back[10], 0x11);
  EXPECT_EQ(back[11], 0xAB);
  EXPECT_TRUE(w->close(9999).ok());  // a second close does nothing
  EXPECT_EQ(file_size(fd_), 5000u);
}

TEST_P(Window, OneNeverClosedLosesNoByte) {
  auto w = open_window(4 * kMiB);
  ASSERT_TRUE(w);
  write_through(*w, fd_, 4 * kMiB, true);
  w.reset();
  EXPECT_EQ(file_size(fd_), 4 * kMiB);
  EXPECT_TRUE(holds_pattern(fd_, 4 * kMiB));
}

TEST_P(Window, PunchedHoleReadsZeroAndKeepsItsNeighbours) {
  auto w = open_window(4 * kMiB);
  ASSERT_TRUE(w);
  write_through(*w, fd_, 4 * kMiB, true);
  ASSERT_TRUE(w->close(4 * kMiB).ok());
  struct stat before {};
  fstat(fd_, &before);
  // A lost run in the middle of the second MiB, not on page bounds.
  ASSERT_TRUE(punch_hole(fd_, kMiB + 1000, kHole).ok());
  struct stat after {};
  fstat(fd_, &after);
  EXPECT_LT(after.st_blocks, before.st_blocks);
  EXPECT_EQ(uint64_t(after.st_size), 4 * kMiB);
  std::vector<uint8_t> buf(4 * kMiB);
  ASSERT_EQ(pread(fd_, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  for (uint64_t i = 0; i < buf.size(); ++i) {
    const bool in_hole = i >= kMiB + 1000 && i < kMiB + 1000 + kHole;
    ASSERT_EQ(buf[i], in_hole ? 0 : pattern(i)) << "at " << i;
  }
}

// A reservation that fails (here the file-size limit, as a full disk would)
// stops the window; the writer only ever writes what it was handed, so the
// process ends normally instead of dying of SIGBUS, and the failure is told.
// The child's part: the file may grow to a little over 3 MiB only.
[[noreturn]] void write_until_full(int fd, uint64_t size, const MappedWindow::Options& o) {
  (void)signal(SIGXFSZ, SIG_IGN);
  rlimit lim{3 * kMiB + 4096, 3 * kMiB + 4096};
  setrlimit(RLIMIT_FSIZE, &lim);
  std::shared_ptr<MappedWindow> w;
  if (!MappedWindow::open(fd, size, o, nullptr, &w).ok()) _exit(2);
  size_t mapped = 0;
  std::vector<uint8_t> packet(kPacket, 0x5A);
  for (uint64_t at = 0; at + kPacket <= size; at += kPacket) {
    while (w->fill_step()) {
    }
    if (uint8_t* p = w->writable(at, kPacket)) {
      std::memcpy(p, packet.data(), kPacket);
      ++mapped;
    }
    w->advance(at + kPacket);
  }
  Status e = w->fill_error();
  const bool told = !e.ok() && std::string(e.step()) == "fallocate" && e.error() == EFBIG;
  const bool bounded = w->ready_end() <= 3 * kMiB && mapped == 3 * kMiB / kPacket;
  (void)w->close(0);
  _exit(told && bounded ? 0 : 1);
}

// A reservation that fails (here the file-size limit, as a full disk would)
// stops the window; the writer only ever writes what it was handed, so the
// process ends normally instead of dying of SIGBUS, and the failure is told.
TEST_P(Window, FailedReservationStopsTheWindowWithoutASignal) {
  EXPECT_EXIT(write_until_full(fd_, 16 * kMiB, o_), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Places, Window,
                         ::testing::Combine(::testing::Values("tmp", "shm"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "Touch" : "Madvise");
                         });

TEST(WindowOpen, RefusedWhereNothingCanBeReserved) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::shared_ptr<MappedWindow> w;
  Status s = MappedWindow::open(p[1], kMiB, MappedWindow::Options{}, nullptr, &w);
  EXPECT_FALSE(s.ok());
  EXPECT_STREQ(s.step(), "fallocate");
  EXPECT_EQ(w, nullptr);
  close(p[0]);
  close(p[1]);
  TempDir t;
  const int fd = open((t.path() + "/f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  for (uint64_t size : {uint64_t(0), uint64_t(1) << 32}) {
    s = MappedWindow::open(fd, size, MappedWindow::Options{}, nullptr, &w);
    EXPECT_FALSE(s.ok()) << size;
    EXPECT_EQ(w, nullptr);
  }
  close(fd);
}

// Two files filled by one filler thread while the writer writes both in
// turn, and one closed while the filler still runs.
TEST(WindowFiller, FillsAheadOfTwoWritersFromItsOwnThread) {
  TempDir t;
  const uint64_t size = 12 * kMiB + 77;
  WindowFiller filler;
  std::jthread thread([&filler](const std::stop_token& stop) { filler.run(stop); });
  MappedWindow::Options o;
  o.chunk = kMiB;
  o.ahead = 2 * kMiB;
  o.behind = kMiB;
  int fds[2];
  std::shared_ptr<MappedWindow> ws[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = open((t.path() + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fds[i], 0);
    ASSERT_TRUE(MappedWindow::open(fds[i], size, o, &filler, &ws[i]).ok());
    filler.add(ws[i]);
  }
  size_t mapped = 0;
  std::vector<uint8_t> packet(kPacket);
  for (uint64_t at = 0; at < size; at += kPacket) {
    const uint64_t len = std::min<uint64_t>(kPacket, size - at);
    for (uint64_t i = 0; i < len; ++i) packet[i] = pattern(at + i);
    for (int i = 0; i < 2; ++i) {
      if (uint8_t* p = ws[i]->writable(at, len)) {
        std::memcpy(p, packet.data(), len);
        ++mapped;
      } else {
        ASSERT_EQ(pwrite(fds[i], packet.data(), len, off_t(at)), ssize_t(len));
      }
      ws[i]->advance(at + len);
    }
    if (at % (kMiB / 4) < kPacket) std::this_thread::yield();
  }
  EXPECT_GT(mapped, 0u);
  filler.remove(ws[0].get());
  ASSERT_TRUE(ws[0]->close(size).ok());
  ASSERT_TRUE(ws[1]->close(size).ok());  // still in the filler's list: close waits for a step
  thread.request_stop();
  thread.join();
  for (int fd : fds) {
    EXPECT_EQ(file_size(fd), size);
    EXPECT_TRUE(holds_pattern(fd, size));
    close(fd);
  }
}

}  // namespace
}  // namespace norrel
