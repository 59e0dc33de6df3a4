#include "reception/disk_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "reception/receiver.h"
#include "reception/rx_block.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using rxtest::DispatchFixture;
using testing::LogCapture;
using testing::write_file;

size_t count_containing(const LogCapture& log, const std::string& part) {
  size_t n = 0;
  for (const std::string& t : log.texts()) n += t.find(part) != std::string::npos;
  return n;
}
// A line of that severity (written with facility 8) starting with prefix.
bool has_line(const LogCapture& log, int severity, const std::string& prefix) {
  for (const LogCapture::Line& l : log.lines())
    if (l.priority == (8 | severity) && l.text.rfind(prefix, 0) == 0) return true;
  return false;
}
std::string dump(const LogCapture& log) {
  std::string out;
  for (const std::string& t : log.texts()) out += t + "\n";
  return out;
}

// TempDir on a small tmpfs of its own, in a mount namespace that dies with
// the test process, so that free space and inodes are known exactly.
class DiskGuardTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    static bool unshared = false;
    if (!unshared) {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      unshared = true;
    }
    mkdir(tmp("").c_str(), 0700);
    ASSERT_EQ(mount("tmpfs", tmp("").c_str(), "tmpfs", 0, "size=64m,nr_inodes=200"), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(tmp("").c_str(), MNT_DETACH);
    DispatchFixture::TearDown();
  }
  uint64_t free_mb() {
    struct statvfs v {};
    statvfs(tmp("").c_str(), &v);
    return uint64_t(v.f_bavail) * v.f_frsize >> 20;
  }
  bool mounted_ = false;
};

TEST_F(DiskGuardTest, AnnouncedSizesMustLeaveMinFreeBesideWhatIsPromised) {
  ServiceConfig c = settings();
  c.MinFreeMB = 16;  // 64 MiB disk: 48 MiB may be promised
  const uint64_t mb = 1 << 20;
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 1, 30 * mb, tmp("a").c_str(), false));
  EXPECT_EQ(temp_space_reserved(), 30 * mb);
  const uint64_t free_then = free_mb();
  // Alone it would fit; beside the first it would not.
  EXPECT_FALSE(temp_space_admit(station(), c.MinFreeMB, 2, 20 * mb, tmp("b").c_str(), false));
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 3, 17 * mb, tmp("c").c_str(), false));
  temp_space_release(tmp("a").c_str());
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 2, 20 * mb, tmp("b").c_str(), false));
  for (const char* n : {"b", "c"}) temp_space_release(tmp(n).c_str());
  EXPECT_EQ(temp_space_reserved(), 0u);
  // A continued file needs only what it does not hold yet: 44 MiB are free.
  std::string held = tmp("d");
  write_file(held, std::string(20 * mb, 'x'));
  EXPECT_FALSE(temp_space_admit(station(), c.MinFreeMB, 4, 30 * mb, held.c_str(), false));
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 4, 30 * mb, held.c_str(), true));
  EXPECT_EQ(temp_space_reserved(), 10 * mb);
  temp_space_release(held.c_str());
  // Off: nothing is refused for space or inodes.
  c.MinFreeMB = 0;
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 5, 1000 * mb, tmp("e").c_str(), false));
  temp_space_release(tmp("e").c_str());
  // The second refusal came within 10 s of the first: counted, not logged.
  EXPECT_EQ(count_containing(log_, "ignored: "), 1u);
  EXPECT_TRUE(has_line(log_, 3,
                       "create_block: transmission 2 of 20971520 bytes ignored: " +
                           std::to_string(free_then) + " MB free on " + tmp("") +
                           ", 30 MB promised to receptions in progress, MinFreeMB 16 "
                           "(0 more since)"))
      << dump(log_);
}

// What a pass is promised: a trusted one all it may write at once, an
// untrusted one a window beyond what it has received, asked again half-way.
TEST(RoomGrant, Table) {
  const uint64_t mb = 1 << 20, w = kUntrustedRoomWindow;
  struct {
    uint64_t need, received;
    bool trusted;
    uint64_t amount, more_room_at;
  } cases[] = {
      {5 * mb, 0, true, 5 * mb, UINT64_MAX},
      {256 * mb, 0, true, 256 * mb, UINT64_MAX},
      {256 * mb, 0, false, w, w / 2},
      {256 * mb, w / 2, false, w, w},
      {256 * mb, 100 * mb, false, w, 100 * mb + w / 2},
      {w + mb, w / 2, false, w / 2 + mb, UINT64_MAX},  // the rest fits the window
      {w, 0, false, w, UINT64_MAX},
      {mb, 0, false, mb, UINT64_MAX},
      {0, 0, false, 0, UINT64_MAX},
      {mb, 2 * mb, false, 0, UINT64_MAX},  // more received than announced
  };
  for (const auto& c : cases) {
    RoomGrant g = room_grant(c.need, c.received, c.trusted);
    EXPECT_EQ(g.amount, c.amount) << c.need << " " << c.received << " " << c.trusted;
    EXPECT_EQ(g.more_room_at, c.more_room_at) << c.need << " " << c.received << " " << c.trusted;
  }
}

// Announcements alone cannot promise the disk away: untrusted passes get a
// window each and never the share kept for trusted ones; a window that no
// longer fits ends the pass.
TEST_F(DiskGuardTest, UntrustedPassesArePromisedAWindowWithinTheirShare) {
  ServiceConfig c = settings();
  c.MinFreeMB = 16;  // 64 MiB disk: 48 MiB may be promised, 6 of them kept for trusted passes
  const uint64_t mb = 1 << 20;
  const RoomClaim untrusted{false, true}, trusted{true, true};
  uint64_t more_a = 0, more_b = 0, more_t = 0;
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 1, 256 * mb, tmp("a").c_str(), false,
                               untrusted, &more_a));
  EXPECT_EQ(more_a, kUntrustedRoomWindow / 2);
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 3, 256 * mb, tmp("b").c_str(), false,
                               untrusted, &more_b));
  EXPECT_EQ(temp_space_reserved(), 32 * mb);
  // A third window would reach into the trusted share (32 + 16 > 42).
  EXPECT_FALSE(temp_space_admit(station(), c.MinFreeMB, 5, 256 * mb, tmp("c").c_str(), false,
                                untrusted, nullptr));
  // A trusted file takes what is left, and is promised all of it at once.
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 7, 10 * mb, tmp("t").c_str(), false, trusted,
                               &more_t));
  EXPECT_EQ(more_t, UINT64_MAX);
  EXPECT_EQ(temp_space_reserved(), 42 * mb);
  // Where nobody is trusted, nothing is kept back.
  EXPECT_TRUE(temp_space_admit(station(), c.MinFreeMB, 9, 6 * mb, tmp("d").c_str(), false,
                               RoomClaim{false, false}, nullptr));
  temp_space_release(tmp("d").c_str());
  // Half-way through its window a pass is promised the next one...
  EXPECT_TRUE(
      temp_space_more(station(), c.MinFreeMB, 1, 256 * mb, tmp("a").c_str(), more_a, &more_a));
  EXPECT_EQ(more_a, kUntrustedRoomWindow);
  EXPECT_EQ(temp_space_reserved(), 42 * mb);
  // ...until what is written leaves no room for it.
  write_file(tmp("written"), std::string(20 * mb, 'w'));
  EXPECT_FALSE(
      temp_space_more(station(), c.MinFreeMB, 3, 256 * mb, tmp("b").c_str(), more_b, &more_b));
  EXPECT_TRUE(has_line(log_, 3,
                       "file b: transmission 3 discarded after 8388608 of 268435456 bytes, "
                       "no more room promised: "))
      << dump(log_);
  for (const char* n : {"a", "b", "t"}) temp_space_release(tmp(n).c_str());
  EXPECT_EQ(temp_space_reserved(), 0u);
}

// Through the dispatch: an untrusted pass asks for room as its bytes come,
// and is discarded (its file deleted, its slot free) when there is none; the
// trusted file beside it is received whole.
TEST_F(DiskGuardTest, UntrustedPassWithoutRoomIsDiscarded) {
  advance(60);  // past the throttle of the lines of an earlier case
  ts_.settings.MinFreeMB = 16;
  restart();
  rxtest::Header big;
  big.id = 20;
  big.save_mode = 1;
  big.fsize = 200u << 20;
  feed(rxtest::header_packet(big), rxtest::kStranger);
  ASSERT_NE(find_block(rx_->table(), big.id), nullptr);
  EXPECT_EQ(temp_space_reserved(), kUntrustedRoomWindow);
  rxtest::Header small;
  small.id = 22;
  small.save_mode = 1;
  small.fdir = "";
  small.fname = "trusted.bin";
  const std::string body = rxtest::content(5u << 20);
  small.fsize = uint32_t(body.size());
  feed(rxtest::header_packet(small));
  const uint32_t psz = 16000;
  const std::string chunk = rxtest::content(psz);
  uint32_t number = 0;
  auto stranger_sends = [&](uint64_t bytes) {
    for (uint64_t sent = 0; sent < bytes; sent += psz, ++number)
      feed(rxtest::data_packet(big.id, number, number * psz, chunk), rxtest::kStranger);
  };
  stranger_sends(12u << 20);  // past half its window: a second one is promised
  ASSERT_NE(find_block(rx_->table(), big.id), nullptr);
  write_file(tmp("filler"), std::string(24u << 20, 'f'));  // 64 - 12 - 24: 28 MiB free
  stranger_sends(8u << 20);
  EXPECT_EQ(find_block(rx_->table(), big.id), nullptr);
  EXPECT_FALSE(exists(tmp("norrel_20_1.NORREL")));
  EXPECT_TRUE(has_line(log_, 3, "file norrel_20_1.NORREL: transmission 20 discarded after "))
      << dump(log_);
  send_file(small.id, body, psz);
  wait_repairs();  // HomeDir is on another file system: a copy worker delivers it
  EXPECT_TRUE(testing::read_file(std::string(settings().HomeDir) + "trusted.bin") == body)
      << dump(log_);
  EXPECT_EQ(temp_space_reserved(), 0u);
}

TEST_F(DiskGuardTest, LastInodesAreKeptBack) {
  ServiceConfig c = settings();
  c.MinFreeMB = 1;
  // 200 inodes: the floor is 64, so at most about 135 small files fit.
  int made = 0;
  while (
      temp_space_admit(station(), c.MinFreeMB, uint32_t(made), 10, tmp("probe").c_str(), false)) {
    temp_space_release(tmp("probe").c_str());
    write_file(tmp("f" + std::to_string(made++)), "x");
    ASSERT_LT(made, 200);
  }
  struct statvfs v {};
  statvfs(tmp("").c_str(), &v);
  EXPECT_LT(v.f_favail, 64u);
  EXPECT_GE(v.f_favail, 60u);
  EXPECT_TRUE(
      has_line(log_, 3, "create_block: transmission " + std::to_string(made) + " ignored: "))
      << dump(log_);
}

// A header refused for space leaves nothing behind and frees its slot.
TEST_F(DiskGuardTest, RefusedHeaderStartsNothing) {
  ts_.settings.MinFreeMB = 60;
  restart();
  rxtest::Header h;
  h.fsize = 8 << 20;
  feed(rxtest::header_packet(h));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_FALSE(exists(tmp("norrel_10_2.NORREL")));
  ts_.settings.MinFreeMB = 1;
  restart();
  feed(rxtest::header_packet(h));
  EXPECT_EQ(rx_->in_use(), 1u);
  EXPECT_EQ(temp_space_reserved(), uint64_t(8) << 20);
  rx_->sweep(true);
  EXPECT_EQ(temp_space_reserved(), 0u);
  // A reload's MinFreeMB is the one in force, not the start's.
  ReloadableSettings now = *ts_.station().live().get();
  now.MinFreeMB = 60;
  ts_.station().live().set(now);
  h.id = 11;
  feed(rxtest::header_packet(h));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_FALSE(exists(tmp("norrel_11_2.NORREL")));
}

// Only this station's own temporary files, old, unheld, regular and ours go.
TEST_F(DiskGuardTest, OldTemporaryFilesAreSweptAndNothingElse) {
  ServiceConfig c = settings();
  c.TempMaxAgeDays = 7;
  const time_t now = 1800000000;
  const time_t old = now - 8 * 86400, young = now - 6 * 86400;
  struct {
    const char* name;
    time_t mtime;
    const char* kind;  // "file", "link", "dir", "other-owner"
    bool held;
    bool swept;
  } cases[] = {
      {"norrel_10_3.NORREL", old, "file", false, true},
      {"norrel_10_3.NORREL.SEQ", old, "file", false, true},
      {"norrel_10_3.NORREL.NAK", old, "file", false, true},
      {"norrel_12_3.NORREL", young, "file", false, false},
      {"norrel_14_2.NORREL", old, "file", true, false},
      {"norrel_14_2.NORREL.SEQ", old, "file", true, false},
      {"norrel_16_2.NORREL", old, "link", false, false},
      {"norrel_18_2.NORREL", old, "dir", false, false},
      {"norrel_20_2.NORREL", old, "other-owner", false, false},
      {"norrel_x_2.NORREL", old, "file", false, false},
      {"notes.txt", old, "file", false, false},
      {"norrel_22_2.NORREL.bak", old, "file", false, false},
  };
  for (const auto& c : cases) {
    std::string p = tmp(c.name);
    std::string kind = c.kind;
    if (kind == "link") {
      ASSERT_EQ(symlink("/etc/hostname", p.c_str()), 0);
    } else if (kind == "dir") {
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    } else {
      write_file(p, "x");
    }
    if (kind == "other-owner") {
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    if (c.held) temp_path_claim(tmp("norrel_14_2.NORREL").c_str());
  }
  EXPECT_EQ(sweep_old_temp_files(c, c.TempMaxAgeDays, now), 3);
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(lstat(tmp(c.name).c_str(), &st) != 0, c.swept) << c.name;
  }
  EXPECT_TRUE(has_line(
      log_, 6,
      "file norrel_10_3.NORREL.NAK deleted: not continued for more than 7 days (TempMaxAgeDays)"));
  temp_path_unclaim(tmp("norrel_14_2.NORREL").c_str());
  EXPECT_EQ(sweep_old_temp_files(c, 0, now + 100 * 86400), 0);
}

}  // namespace
}  // namespace norrel
