// Delivery of received files through the dispatch: hostile names, planted
// links, the station's own files, failed moves, paths that do not fit,
// copies across file systems, syncing and post-command lines.
#include "reception/delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/beneath.h"
#include "reception/block.h"
#include "reception/disk_guard.h"
#include "reception/file_names.h"
#include "reception/receiver.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::Header;
using rxtest::header_packet;
using testing::read_file;
using testing::write_file;

class Delivery : public rxtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    outside_ = dir_.dir() + "outside";
    mkdir(outside_.c_str(), 0755);
    write_file(outside_ + "/victim", "precious");
    mkdir(settings().HomeDir, 0755);
    mkdir(settings().RootDir, 0755);
  }
  void TearDown() override {
    set_beneath_method(BeneathMethod::kAuto);
    DispatchFixture::TearDown();
  }
  // One whole transmission of 3000 bytes: delivered when its last packet comes.
  void transmit(uint32_t id, const std::string& fdir, const std::string& fname, int8_t mode,
                const std::string& postcmd = "", uint32_t from = rxtest::kTrusted) {
    Header h;
    h.id = id;
    h.fdir = fdir;
    h.fname = fname;
    h.save_mode = mode;
    h.postcmd = postcmd;
    feed(header_packet(h), from);
    send_file(id, content(3000, id), 1400);
    rx_->sweep(true);
  }
  std::string home(const std::string& name) { return std::string(settings().HomeDir) + name; }
  size_t lines_with(const std::string& needle) {
    size_t n = 0;
    for (const std::string& t : log_.texts()) n += t.find(needle) != std::string::npos;
    return n;
  }
  bool outside_untouched() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(outside_)) {
      (void)e;
      ++n;
    }
    return n == 1 && read_file(outside_ + "/victim") == "precious";
  }
  // Files below the test directory whose name holds token, outside home/ and root/.
  std::vector<std::string> strays(const std::string& token) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      std::string p = e.path().string();
      if (e.path().filename().string().find(token) == std::string::npos) continue;
      if (p.rfind(home(""), 0) == 0 || p.rfind(root(""), 0) == 0) continue;
      found.push_back(p);
    }
    return found;
  }
  void expect_temp_empty() {
    for (const auto& e : std::filesystem::directory_iterator(settings().TempDir))
      ADD_FAILURE() << "left in TempDir: " << e.path();
  }

  std::string outside_;
};

TEST_F(Delivery, HostileNamesNeverLeaveTheirBase) {
  struct Case {
    const char* fdir;  // as sent
    const char* fname;
  } cases[] = {
      {"C:..", "tok1"},      {"c:..\\x", "tok2"},  {"C:../", "tok3"},       {"C:..\\..\\", "tok4"},
      {"D:\\..\\", "tok5"},  {"./..", "tok6"},     {"", "a\\..\\..\\tok7"}, {"/news/", "tok8.SEQ"},
      {"news/", "tok9.nak"}, {"", "tok10.NORREL"}, {"", "tok11/"},          {"C:.\\..\\", "tok12"},
  };
  uint32_t id = 40;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fdir) + " | " + c.fname);
    transmit(id += 2, c.fdir, c.fname, 2);
    EXPECT_EQ(lines_with("deleted (unsafe destination"), size_t(++refused));
  }
  EXPECT_EQ(strays("tok"), std::vector<std::string>{});
  // Nothing was delivered either, not even inside.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find("tok"), std::string::npos) << e.path();
  expect_temp_empty();
  for (const auto& l : log_.lines())
    if (l.text.find("unsafe destination") != std::string::npos) {
      EXPECT_EQ(l.priority & 7, 3);
    }
}

// Without RootDir, a trusted sender's absolute directory is where its file
// goes, with the guards of every delivery; anyone else's is refused.
TEST_F(Delivery, AbsoluteDirectoryOfATrustedSenderWithoutRootDir) {
  ts_.settings.RootDir[0] = '\0';
  restart();
  const std::string abs = dir_.dir() + "abs/";
  symlink(outside_.c_str(), (dir_.dir() + "abs-link").c_str());
  mkdir(abs.c_str(), 0755);
  symlink("../outside", (abs + "up").c_str());
  struct Case {
    std::string fdir, fname;
    uint32_t from;
    bool delivered;
  } cases[] = {
      {abs + "news/", "trusted.bin", rxtest::kTrusted, true},
      {abs + "news\\deeper\\", "deeper.bin", rxtest::kTrusted, true},
      {abs + "news/", "stranger.bin", rxtest::kStranger, false},
      {abs + "news/../x/", "dotdot.bin", rxtest::kTrusted, false},
      {settings().TempDir, "own.bin", rxtest::kTrusted, false},  // the station's own place
      {dir_.dir() + "abs-link/", "link.bin", rxtest::kTrusted, false},
      {abs + "up/", "up.bin", rxtest::kTrusted, false},
  };
  uint32_t id = 90;
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fdir + c.fname);
    transmit(id += 2, c.fdir, c.fname, 1, "", c.from);
    std::string fdir = c.fdir;
    std::replace(fdir.begin(), fdir.end(), '\\', '/');
    EXPECT_EQ(exists(fdir + c.fname), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(read_file(fdir + c.fname), content(3000, id));
    }
    refused += !c.delivered;
    EXPECT_EQ(lines_with("deleted (unsafe destination"), refused);
  }
  EXPECT_TRUE(outside_untouched());
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (e.path().extension() == ".bin") found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::string>{abs + "news/deeper/deeper.bin", abs + "news/trusted.bin"}));
  expect_temp_empty();
}

TEST_F(Delivery, PlantedLinksNeverCarryADeliveryOut) {
  for (BeneathMethod method : {BeneathMethod::kOpenat2, BeneathMethod::kWalk}) {
    SCOPED_TRACE(method == BeneathMethod::kWalk ? "walk" : "openat2");
    set_beneath_method(method);
    std::filesystem::remove_all(home(""));
    std::filesystem::remove_all(root(""));
    std::filesystem::create_directories(home("a/b"));
    std::filesystem::create_directories(home("n"));
    std::filesystem::create_directories(root(""));
    ASSERT_EQ(symlink(outside_.c_str(), home("evil").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", home("a/evil").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), home("a/b/evil").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), root("news").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/victim").c_str(), home("n/victim").c_str()), 0);
    size_t before = lines_with("deleted (unsafe destination");
    uint32_t id = 100;
    transmit(id += 2, "evil/", "x", 2);
    transmit(id += 2, "evil/deeper/", "x", 1);
    transmit(id += 2, "a/evil/", "x", 2);
    transmit(id += 2, "a/b/evil/", "x", 1);
    transmit(id += 2, "/news/", "x", 2);
    EXPECT_EQ(lines_with("deleted (unsafe destination") - before, 5u);
    EXPECT_TRUE(outside_untouched());
    // A link as the name itself is replaced, never written through.
    transmit(id += 2, "n/", "victim", 1);
    struct stat st {};
    ASSERT_EQ(lstat(home("n/victim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(home("n/victim")), content(3000, id));
    EXPECT_TRUE(outside_untouched());
    expect_temp_empty();
  }
}

// The program folder as HomeDir, with the settings file, the log, the FEC
// folder (not made yet) and the web root in it.
class StationFiles : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    saved_cwd_ = std::filesystem::current_path();
    prog_ = dir_.dir() + "prog/";
    std::filesystem::create_directories(prog_ + "log");
    std::filesystem::create_directories(prog_ + "web/sub");
    set_program_path(&ts_.settings, (prog_ + "norreld").c_str());
    config_path_ = ts_.settings.config_path;
    write_file(config_path_, "[NORRELD]\nTrustedSenders=\n");
    write_file(prog_ + "web/index.html", "page");
    copy_text(ts_.settings.HomeDir, prog_);
    copy_text(ts_.settings.LogDir, prog_ + "log/");
    copy_text(ts_.settings.FecDir, prog_ + "fec/");
    restart();
    std::filesystem::current_path(prog_);
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    Delivery::TearDown();
  }
  std::filesystem::path saved_cwd_;
  std::string config_path_;
  std::string prog_;
};

TEST_F(StationFiles, AreNeverADestinationWhateverTheNameLooksLike) {
  ASSERT_EQ(symlink("log", (prog_ + "alias").c_str()), 0);  // stays inside HomeDir
  struct Case {
    const char* fdir;
    const char* fname;
  } cases[] = {
      {"", "norreld.conf"},   {"./", "norreld.conf"}, {".//", "norreld.conf"}, {"log/", "x"},
      {"log/sub/", "x"},      {"alias/", "x"},        {"fec/", "x"},           {"fec/a/", "x"},
      {"web/", "index.html"}, {"web/sub/", "x"},      {".//web/", "new"},
  };
  uint32_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fdir) + c.fname);
    size_t before = lines_with("deleted (unsafe destination");
    transmit(id += 2, c.fdir, c.fname, 2);
    EXPECT_EQ(lines_with("deleted (unsafe destination"), before + 1);
  }
  EXPECT_EQ(read_file(config_path_), "[NORRELD]\nTrustedSenders=\n");
  EXPECT_EQ(read_file(prog_ + "web/index.html"), "page");
  EXPECT_FALSE(exists(prog_ + "fec"));  // not even made
  EXPECT_FALSE(exists(prog_ + "log/x"));
  EXPECT_FALSE(exists(prog_ + "log/sub"));
  EXPECT_FALSE(exists(prog_ + "web/new"));
  // Their neighbours are ordinary places.
  transmit(id += 2, "", "news.txt", 2);
  transmit(id += 2, "logs/", "x", 1);
  EXPECT_EQ(read_file(prog_ + "news.txt"), content(3000, id - 2));
  EXPECT_TRUE(exists(prog_ + "news.txt.SEQ"));
  EXPECT_TRUE(exists(prog_ + "logs/x"));
}

TEST_F(StationFiles, BasesInsideThemRefuseEverything) {
  struct Case {
    std::string home, root, temp;
    const char* fdir;
  } cases[] = {
      {prog_ + "log/dl/", "", dir_.dir() + "tmp/", "news/"},
      {prog_ + "web/", "", dir_.dir() + "tmp/", ""},
      {dir_.dir() + "home/", prog_ + "fec/inbox/", dir_.dir() + "tmp/", "/news/"},
      {dir_.dir() + "tmp/dl", "", dir_.dir() + "tmp/", ""},
      {prog_, "", prog_ + "tmp/", "tmp/"},
  };
  uint32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home + " " + c.root + " " + c.fdir);
    copy_text(ts_.settings.HomeDir, c.home);
    copy_text(ts_.settings.RootDir, c.root);
    copy_text(ts_.settings.TempDir, c.temp);
    restart();
    size_t before = lines_with("deleted (unsafe destination");
    transmit(id += 2, c.fdir, "f", 1);
    EXPECT_EQ(lines_with("deleted (unsafe destination"), before + 1);
    EXPECT_FALSE(exists(c.home + "f"));
    EXPECT_FALSE(exists(c.home + "news/f"));
  }
}

// Packaged, the settings beside the program are a link into an etc folder:
// that file is the station's own too, and the link itself stays.
TEST_F(StationFiles, TheFileALinkedSettingsFileNamesIsOwnToo) {
  const std::string etc = dir_.dir() + "etc/";
  std::filesystem::create_directories(etc);
  write_file(etc + "norreld.conf", "[NORRELD]\nTrustedSenders=\n");
  std::filesystem::remove(config_path_);
  ASSERT_EQ(symlink((etc + "norreld.conf").c_str(), config_path_.c_str()), 0);
  copy_text(ts_.settings.HomeDir, etc);
  restart();
  transmit(500, "", "norreld.conf", 1);
  transmit(502, "", "norreld.conf", 2);
  EXPECT_EQ(lines_with("deleted (unsafe destination"), 2u);
  EXPECT_EQ(read_file(etc + "norreld.conf"), "[NORRELD]\nTrustedSenders=\n");
  EXPECT_TRUE(std::filesystem::is_symlink(config_path_));
  transmit(504, "", "other.conf", 1);  // its neighbours are ordinary places
  EXPECT_TRUE(exists(etc + "other.conf"));
}

TEST_F(StationFiles, SharedSystemTempDirProtectsOnlyItself) {
  std::string sys = dir_.dir() + "systmp/";
  std::filesystem::create_directories(sys);
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", sys.c_str(), 1);
  copy_text(ts_.settings.TempDir, sys);
  copy_text(ts_.settings.HomeDir, sys);
  restart();
  transmit(400, "", "f", 1);
  EXPECT_EQ(lines_with("deleted (unsafe destination"), 1u);
  EXPECT_FALSE(exists(sys + "f"));
  transmit(402, "dl/", "f", 1);  // a folder of someone else's in the shared one
  EXPECT_TRUE(exists(sys + "dl/f"));
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(Delivery, FailedMoveDeliversNoLoneSeqAndSeqNamesAreRefused) {
  // A directory of the file's name is in the way: neither file nor .SEQ.
  std::filesystem::create_directories(root("news/news.txt"));
  transmit(10, "/news/", "news.txt", 2);
  EXPECT_TRUE(log_.contains("file norrel_10_2.NORREL deleted (move failed to " +
                            root("news/news.txt") + ") (block_file_move)"));
  EXPECT_FALSE(exists(root("news/news.txt.SEQ")));
  expect_temp_empty();

  // x's .SEQ stays x's: a file named x.SEQ is refused.
  transmit(12, "/news/", "x", 2);
  std::string seq = read_file(root("news/x.SEQ"));
  ASSERT_NE(seq.find("id=12;"), std::string::npos);
  transmit(14, "/news/", "x.SEQ", 1);
  transmit(16, "/news/", "X.seq", 1);
  EXPECT_EQ(read_file(root("news/x.SEQ")), seq);
  EXPECT_FALSE(exists(root("news/X.seq")));
  EXPECT_EQ(lines_with("deleted (unsafe destination " + root("news/")), 2u);
}

TEST_F(Delivery, DestinationThatDoesNotFitIsRefusedNeverCut) {
  // HomeDir + fdir + name: exactly 255 characters fit, one more does not, and
  // a .SEQ beside the file needs four more.
  const size_t room = 100;
  ASSERT_LT(home("").size() + room + 2, kDestinationMax) << "test directory too long";
  std::string d = std::string(kDestinationMax - home("").size() - room - 1, 'd') + "/";
  ASSERT_LE(d.size(), 128u);
  std::string fits(room, 'n');
  std::string longer(room + 1, 'm');
  transmit(20, d, fits, 1);
  EXPECT_TRUE(exists(home(d + fits)));
  EXPECT_EQ(home(d + fits).size(), kDestinationMax);
  transmit(22, d, longer, 1);
  transmit(24, d, longer, 1);  // every transmission says so
  EXPECT_EQ(lines_with("deleted (destination too long " + home(d + longer) + ")"), 2u);
  std::string seq_too_long(room - 3, 's');
  transmit(26, d, seq_too_long, 2);
  EXPECT_EQ(
      lines_with("deleted (destination too long " + home(d + seq_too_long) + ") (block_file_move)"),
      1u);
  EXPECT_FALSE(exists(home(d + seq_too_long)));
  EXPECT_FALSE(exists(home(d + seq_too_long) + ".SEQ"));
  // Nothing under a cut name either.
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home("")))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  expect_temp_empty();
}

TEST_F(Delivery, SyncsFileAndSeqBeforeEitherRenameAndTheDirectoryAfter) {
  struct Seen {
    std::string path;
    bool dest_there, seq_there;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  std::string dest = root("news/news.txt");
  set_delivery_sync_observer([&](int fd) {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(
        {n > 0 ? std::string(buf, size_t(n)) : "?", exists(dest), exists(dest + ".SEQ")});
  });
  transmit(10, "/news/", "news.txt", 2);
  set_delivery_sync_observer(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  std::string temp = std::filesystem::weakly_canonical(tmp("norrel_10_2.NORREL")).string();
  EXPECT_EQ(seen[0].path, temp);
  EXPECT_FALSE(seen[0].dest_there);
  EXPECT_EQ(seen[1].path, temp + ".SEQ");
  EXPECT_FALSE(seen[1].dest_there);  // both before either rename
  EXPECT_FALSE(seen[1].seq_there);
  EXPECT_EQ(seen[2].path, std::filesystem::weakly_canonical(root("news")).string());
  EXPECT_TRUE(seen[2].dest_there && seen[2].seq_there);
}

TEST_F(Delivery, PostCommandExitStatusAndSenderAreLogged) {
  std::string cmd = "sh -c 'exit 7'";
  transmit(10, "/news/", "news.txt", 1, cmd);
  std::vector<std::string> t = log_.texts();
  std::string line = cmd + " -s '?' -f '" + root("news/news.txt") + "' -j 10 ";
  auto at = std::find(t.begin(), t.end(), "postcmd: " + line + " (block_file_move)");
  ASSERT_NE(at, t.end());
  ASSERT_NE(at + 1, t.end());
  EXPECT_EQ(*(at + 1), "postcmd exit 7 from 198.18.0.1 (block_file_move)");
}

// TempDir on tmpfs, HomeDir on the disk: a sparse file is copied, by a worker.
class AcrossFileSystems : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    char shm[] = "/dev/shm/norrel-delivery-XXXXXX";
    if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
    shm_ = shm;
    struct stat a {
    }, b{};
    stat(shm_.c_str(), &a);
    stat(settings().HomeDir, &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the test directory share a file system";
    copy_text(ts_.settings.TempDir, shm_ + "/");
    restart();
  }
  void TearDown() override {
    if (!shm_.empty()) std::filesystem::remove_all(shm_);
    Delivery::TearDown();
  }
  std::string shm_;
};

TEST_F(AcrossFileSystems, SparseFileIsCopiedByAWorkerAndStaysSparse) {
  struct Line {
    std::thread::id thread;
    std::string text;
  };
  std::vector<Line> lines;
  std::mutex mu;
  log_set_observer([&](int, std::string_view m) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back({std::this_thread::get_id(), std::string(m)});
  });
  std::vector<std::string> synced;
  set_delivery_sync_observer([&](int fd) {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    std::lock_guard<std::mutex> lock(mu);
    synced.emplace_back(n > 0 ? std::string(buf, size_t(n)) : "?");
  });
  const uint32_t fsize = 256u << 20;
  const uint32_t offset = 128u << 20;
  std::string payload = content(1400);
  Header h;
  h.fdir = "big/";
  h.fsize = fsize;
  h.save_mode = 2;
  h.postcmd = "true";
  feed(header_packet(h));
  feed(data_packet(10, 0, 0, payload));
  feed(data_packet(10, offset / 1400, offset, payload));  // a hole of 128 MiB before it
  rx_->sweep(true);
  std::thread::id receiver = std::this_thread::get_id();
  wait_repairs();
  log_set_observer(nullptr);
  set_delivery_sync_observer(nullptr);

  std::string dest = home("big/news.txt");
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), offset + payload.size());  // as far as bytes arrived
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 4u << 20) << "the hole was written out";
  int fd = open(dest.c_str(), O_RDONLY);
  std::string first(payload.size(), '\0'), last(payload.size(), '\0'), gap(4096, 'x');
  EXPECT_EQ(pread(fd, first.data(), first.size(), 0), ssize_t(first.size()));
  EXPECT_EQ(pread(fd, last.data(), last.size(), offset), ssize_t(last.size()));
  EXPECT_EQ(pread(fd, gap.data(), gap.size(), offset / 2), ssize_t(gap.size()));
  close(fd);
  EXPECT_EQ(first, payload);
  EXPECT_EQ(last, payload);
  EXPECT_EQ(gap, std::string(4096, '\0'));
  EXPECT_NE(read_file(dest + ".SEQ").find("fsize=268435456;"), std::string::npos);
  EXPECT_FALSE(temp_path_held(tmp("norrel_10_2.NORREL").c_str()));
  expect_temp_empty();
  // The copy, its lines and the post-command ran off the receive loop.
  bool moved = false, post = false;
  for (const Line& l : lines) {
    if (l.text.find("successfully moved to " + dest) != std::string::npos) {
      moved = true;
      EXPECT_NE(l.thread, receiver);
    }
    if (l.text.rfind("postcmd: true ", 0) == 0) {
      post = true;
      EXPECT_NE(l.thread, receiver);
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(post);
  // Each copy is synced under its own name before it is renamed into place,
  // the directory after both.
  std::string big = std::filesystem::weakly_canonical(home("big")).string();
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[0].rfind(big + "/.news.txt.", 0), 0u) << synced[0];
  EXPECT_EQ(synced[1].rfind(big + "/.news.txt.SEQ.", 0), 0u) << synced[1];
  EXPECT_EQ(synced[2], big);
  // Nothing of the copy is left beside the file.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home("big"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(AcrossFileSystems, ShutdownKeepsAQueuedCopyForALaterPass) {
  worker_stop_all(std::chrono::seconds(5));  // no worker starts from now on
  transmit(10, "/news/", "news.txt", 1);
  worker_reset_for_tests();
  EXPECT_TRUE(
      log_.contains("file norrel_10_1.NORREL kept for a later pass (stop) (block_file_move)"));
  EXPECT_TRUE(exists(tmp("norrel_10_1.NORREL")));
  EXPECT_FALSE(exists(root("news/news.txt")));
  EXPECT_FALSE(temp_path_held(tmp("norrel_10_1.NORREL").c_str()));
}

// A .SEQ goes only after its file: whatever keeps the file back keeps the
// .SEQ where it was, and a .SEQ that cannot follow is told apart from a file
// that did not move.
// Copies of untrusted senders' files run on two workers at most: a trusted
// sender's copy finds a worker of its own while they all block.
TEST(CopyWorkers, TrustedCopiesKeepAWorkerOfTheirOwn) {
  StopFlag stop;
  std::atomic<int> running{0}, peak{0}, trusted_ran{0};
  std::atomic<bool> release{false};
  auto slow = [&](std::stop_token) {
    int now = ++running;
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
  };
  for (int i = 0; i < 5; ++i) run_on_copy_worker(stop, slow, false);
  for (int i = 0; i < 5000 && running < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run_on_copy_worker(
      stop, [&](std::stop_token) { ++trusted_ran; }, true);
  for (int i = 0; i < 5000 && trusted_ran == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(trusted_ran.load(), 1);
  EXPECT_EQ(running.load(), 2);
  release = true;
  ASSERT_TRUE(worker_wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(running.load(), 0);
}

TEST(MoveFileAndSeq, SeqFollowsOnlyAMovedFile) {
  struct Case {
    bool file_there, seq_given, seq_there, dir_open;
    DeliveryOutcome outcome;
    int file_result;
  } cases[] = {
      {true, true, true, true, DeliveryOutcome::kMoved, 0},
      {true, false, true, true, DeliveryOutcome::kMoved, 0},
      {true, true, false, true, DeliveryOutcome::kSeqFailed, 0},
      {false, true, true, true, DeliveryOutcome::kFailed, -2},
      {true, true, true, false, DeliveryOutcome::kFailed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    testing::TempDir tmp;
    std::string src = tmp.dir() + "f.NORREL", seq = src + ".SEQ", out = tmp.dir() + "out/";
    mkdir(out.c_str(), 0755);
    if (c.file_there) write_file(src, "data");
    if (c.seq_there) write_file(seq, "lines");
    DeliveryDir dir;
    if (c.dir_open) {
      ASSERT_TRUE(dir.open_path(out).ok());
    }
    DeliveryMove m =
        move_file_and_seq(src.c_str(), c.seq_given ? seq.c_str() : nullptr,
                          c.dir_open ? &dir : nullptr, "f.txt", false, std::stop_token());
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.file_result, c.file_result);
    bool moved = c.file_result == 0;
    EXPECT_EQ(std::filesystem::exists(out + "f.txt"), moved);
    EXPECT_EQ(std::filesystem::exists(out + "f.txt.SEQ"),
              c.outcome == DeliveryOutcome::kMoved && c.seq_given);
    if (c.seq_there) {
      EXPECT_EQ(std::filesystem::exists(seq), !(moved && c.seq_given));
    }
  }
}

}  // namespace
}  // namespace norrel
