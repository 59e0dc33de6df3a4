#include "fec/fecdec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fec/fec_encoder.h"
#include "fec/repair_pool.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Shape {
  uint32_t psz, k, n, fsz;
};

// A received file pair in a temporary directory: the data file with some
// packets lost (overwritten with garbage, as a receiver's earlier pass might
// have left them), its FEC file with some packets lost, and both .SEQ files
// listing what arrived.
class Pair {
 public:
  Pair(const TempDir& dir, Shape s, int32_t mtime = 0, uint32_t seed = 1) : s_(s) {
    base_ = dir.dir();
    std::mt19937 rng(seed);
    orig_.resize(s.fsz);
    for (char& c : orig_) c = static_cast<char>(rng());
    write_file(base_ + "orig", orig_);
    FecEncodeOptions opt;
    opt.name = "d.bin";
    opt.mtime_from_file = false;
    opt.mtime = mtime;
    EXPECT_EQ(fec_encode_file((base_ + "orig").c_str(), fec().c_str(), s.psz, s.k, s.n, opt), 0);
    fec_bytes_ = read_file(fec());
    header_ = s.psz < 1024 ? 1024 : s.psz;
    EXPECT_EQ(header_ % s.psz, 0u) << "test shapes keep the header a whole number of packets";
  }

  std::string data() const { return base_ + "d.bin"; }
  std::string data_seq() const { return base_ + "d.bin.SEQ"; }
  std::string fec() const { return base_ + "d.FEC"; }
  std::string fec_seq() const { return base_ + "d.FEC.SEQ"; }
  std::string fecdir() const { return base_ + "cache/"; }
  const std::string& orig() const { return orig_; }

  uint32_t data_packets() const { return (s_.fsz + s_.psz - 1) / s_.psz; }
  uint32_t blocks() const { return (s_.fsz + s_.psz * s_.k - 1) / (s_.psz * s_.k); }
  // FEC-file packet number of parity packet i (k <= i < n) of block j.
  uint32_t parity(uint32_t j, uint32_t i) const {
    return header_ / s_.psz + j * (s_.n - s_.k) + (i - s_.k);
  }
  // Data packet number of source position c of block j.
  uint32_t source(uint32_t j, uint32_t c) const { return j * s_.k + c; }

  // Writes the received state. truncate_at < fsz leaves the data file short.
  void receive(const std::set<uint32_t>& lost_data, const std::set<uint32_t>& lost_fec,
               uint32_t truncate_at = UINT32_MAX) {
    std::string d = orig_, seq = header_block();
    for (uint32_t p = 0; p < data_packets(); ++p) {
      uint32_t len = std::min(s_.psz, s_.fsz - p * s_.psz);
      if (lost_data.count(p))
        std::fill_n(d.begin() + p * s_.psz, len, '\xee');
      else
        seq += std::to_string(p) + "\t" + std::to_string(len) + "\n";
    }
    if (truncate_at < d.size()) d.resize(truncate_at);
    write_file(data(), d);
    write_file(data_seq(), seq);

    std::string f = fec_bytes_, fseq = header_block();
    for (uint32_t p = 0; p * s_.psz < f.size(); ++p) {
      uint32_t len = std::min<uint32_t>(s_.psz, static_cast<uint32_t>(f.size()) - p * s_.psz);
      if (lost_fec.count(p))
        std::fill_n(f.begin() + p * s_.psz, len, '\xee');
      else
        fseq += std::to_string(p) + "\t" + std::to_string(len) + "\n";
    }
    write_file(fec(), f);
    write_file(fec_seq(), fseq);
    std::filesystem::create_directories(fecdir());
  }

  int repair(uint32_t packet_size, uint32_t file_size, const FecdecOptions& options = {}) const {
    return fecdec(data().c_str(), data_seq().c_str(), fec().c_str(), fec_seq().c_str(), packet_size,
                  fecdir().c_str(), file_size, options);
  }
  int repair() const { return repair(s_.psz, s_.fsz); }
  bool intact() const { return read_file(data()) == orig_; }
  std::string report() const {
    std::string s = read_file(data_seq());
    size_t at = s.find("# packets repaired: \n");
    return at == std::string::npos ? "" : s.substr(at);
  }

 private:
  std::string header_block() const {
    return "# Fri Dec 18 10:00:00 2026\nuid=1;\nid=12;\nsegment=0;\nfname=d.bin;\nfdir=/x/;\n"
           "fsize=" +
           std::to_string(s_.fsz) + ";\npacket_size=" + std::to_string(s_.psz) +
           ";\nsave_mode=3;\nrcv_flags=0;\npostcmd=;\n# received segments:\n";
  }
  Shape s_;
  std::string base_, orig_, fec_bytes_;
  uint32_t header_;
};

time_t mtime_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void set_times(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::vector<std::string> lines_at(const LogCapture& log, int priority) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.priority == priority) out.push_back(l.text);
  return out;
}

constexpr Shape k8n12_20000{1024, 8, 12, 20000};

TEST(Fecdec, NoFecPath) {
  struct Case {
    const char* name;
    bool data_complete;
    bool fec_file;   // FEC file present (with content)
    bool fec_empty;  // present but 0 bytes
    bool fec_first;  // FEC .SEQ lists packet 0
    int want;
  } cases[] = {
      {"complete, no FEC file", true, false, false, false, 1},
      {"incomplete, no FEC file", false, false, false, false, 0},
      {"incomplete, empty FEC file", false, true, true, true, 0},
      {"incomplete, FEC packet 0 lost", false, true, false, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Pair pair(dir, k8n12_20000);
    pair.receive(tc.data_complete ? std::set<uint32_t>{} : std::set<uint32_t>{3},
                 tc.fec_first ? std::set<uint32_t>{} : std::set<uint32_t>{0});
    if (!tc.fec_file) std::remove(pair.fec().c_str());
    if (tc.fec_empty) write_file(pair.fec(), "");
    set_times(pair.data(), 1234567);
    LogCapture log;
    EXPECT_EQ(pair.repair(), tc.want);
    if (tc.want == 1) {
      EXPECT_TRUE(log.texts().empty());
    } else {
      EXPECT_EQ(lines_at(log, 11),
                std::vector<std::string>{"fecdec: cannot repair d.bin - fec info missing"});
    }
    EXPECT_EQ(mtime_of(pair.data()), 1234567);
  }
  // Nothing received and nothing to receive: complete.
  TempDir dir;
  EXPECT_EQ(fecdec((dir.dir() + "x").c_str(), (dir.dir() + "x.SEQ").c_str(),
                   (dir.dir() + "y").c_str(), (dir.dir() + "y.SEQ").c_str(), 0, nullptr, 0),
            1);
}

TEST(Fecdec, MissingDataFileIsCreatedAndRebuiltFromParity) {
  TempDir dir;
  Pair pair(dir, {1024, 8, 16, 8192});
  pair.receive({0, 1, 2, 3, 4, 5, 6, 7}, {});
  std::remove(pair.data().c_str());
  EXPECT_EQ(pair.repair(), 1);
  EXPECT_TRUE(pair.intact());
}

TEST(Fecdec, UnreadableFecFileStillCreatesDataFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  Pair pair(dir, k8n12_20000);
  pair.receive({3}, {});
  std::remove(pair.data().c_str());
  chmod(pair.fec().c_str(), 0);
  LogCapture log;
  EXPECT_EQ(pair.repair(), 0);
  EXPECT_TRUE(log.contains("fecdec: cannot open fecfile d.FEC (option rb)"));
  struct stat st;
  ASSERT_EQ(stat(pair.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(Fecdec, DataFileBehindSymlinkIsNotWritten) {
  TempDir dir;
  Pair pair(dir, k8n12_20000);
  pair.receive({3}, {});
  const std::string elsewhere = dir.dir() + "elsewhere";
  std::rename(pair.data().c_str(), elsewhere.c_str());
  ASSERT_EQ(symlink(elsewhere.c_str(), pair.data().c_str()), 0);
  const std::string before = read_file(elsewhere);
  LogCapture log;
  EXPECT_EQ(pair.repair(), 0);
  EXPECT_TRUE(log.contains("fecdec: cannot open orifile d.bin (option w+b/r+b)"));
  EXPECT_EQ(read_file(elsewhere), before);
}

TEST(Fecdec, TwentyThousandBytesWithShortTail) {
  // 3 blocks of 8192, 8192 and 3616 bytes; the last has 4 data packets (the
  // fourth 544 bytes) and 4 zero positions. The last packet never arrived, so
  // the data file ends at 19456.
  TempDir dir;
  Pair pair(dir, k8n12_20000);
  pair.receive({3, 16, 19}, {pair.parity(2, 9)}, 19 * 1024);
  LogCapture log;
  EXPECT_EQ(pair.repair(), 1);
  EXPECT_TRUE(pair.intact());  // also exactly 20000 bytes: positions past the data not written
  EXPECT_EQ(lines_at(log, 15),
            (std::vector<std::string>{
                "generate vdm matrix with k=8, n=12, GF_SIZE=65535",
                "write vdm matrix to file " + pair.fecdir() + "fec_matrix8x12.VDM",
                "file d.bin block 0 repair successful for 1 packets (max 4)",
                "file d.bin block 2 repair successful for 2 packets (max 4)",
            }));
  // A missing entry is as long as the one before it.
  EXPECT_EQ(pair.report(), "# packets repaired: \n3\t1024\n16\t1024\n19\t1024\n");
  // Read again, nothing is missing any more.
  LogCapture again;
  EXPECT_EQ(pair.repair(), 1);
  EXPECT_TRUE(again.texts().empty());
}

TEST(Fecdec, FullLastBlockTwoSourceAndOneParityLost) {
  TempDir dir;
  Pair pair(dir, {1024, 8, 12, 16384});
  pair.receive({pair.source(1, 2), pair.source(1, 7)}, {pair.parity(1, 8)});
  LogCapture log;
  EXPECT_EQ(pair.repair(), 1);
  EXPECT_TRUE(pair.intact());
  EXPECT_TRUE(log.contains("file d.bin block 1 repair successful for 2 packets (max 4)"));
}

TEST(Fecdec, ThreePlusTwoFailsOtherBlocksStillRebuilt) {
  TempDir dir;
  Pair pair(dir, k8n12_20000, 1000000000);
  pair.receive({0, 1, 2, 9}, {pair.parity(0, 8), pair.parity(0, 11)});
  set_times(pair.data(), 1234567);
  LogCapture log;
  EXPECT_EQ(pair.repair(), 0);
  EXPECT_EQ(lines_at(log, 14),
            std::vector<std::string>{
                "file d.bin block 0 repair failed: 3+2 of max 4 lost packets (fecdec)"});
  EXPECT_TRUE(log.contains(
      "file d.bin repair failed for 1 blocks (d.bin) (not enough fec packets) (fecdec)"));
  EXPECT_TRUE(log.contains("file d.bin block 1 repair successful for 1 packets (max 4)"));
  std::string now = read_file(pair.data());
  EXPECT_EQ(now.substr(8192), pair.orig().substr(8192));      // block 1 rebuilt
  EXPECT_EQ(now.substr(0, 1024), std::string(1024, '\xee'));  // block 0 untouched
  EXPECT_EQ(pair.report(),
            "# packets repaired: \n"
            "# could not repair packet: \t0\t1024\n"
            "# could not repair packet: \t1\t1024\n"
            "# could not repair packet: \t2\t1024\n"
            "9\t1024\n");
  EXPECT_NE(mtime_of(pair.data()), 1000000000);  // not complete: no header time
}

TEST(Fecdec, RunsOfWhollyMissingBlocks) {
  TempDir dir;
  Pair pair(dir, {1024, 8, 12, 11 * 8192});
  std::set<uint32_t> lost;
  for (uint32_t j : {5u, 6u, 7u, 9u})
    for (uint32_t c = 0; c < 8; ++c) lost.insert(pair.source(j, c));
  // Block 8 fails on its own between the two runs.
  for (uint32_t c = 0; c < 5; ++c) lost.insert(pair.source(8, c));
  pair.receive(lost, {});
  LogCapture log;
  EXPECT_EQ(pair.repair(), 0);
  EXPECT_EQ(lines_at(log, 14),
            (std::vector<std::string>{
                "file d.bin block 8 repair failed: 5+0 of max 4 lost packets (fecdec)",
                "file d.bin blocks 5..7 not received: 24 lost packets (fecdec)",
                "file d.bin blocks 9..9 not received: 8 lost packets (fecdec)",
            }));
  EXPECT_TRUE(log.contains(
      "file d.bin repair failed for 5 blocks (d.bin) (not enough fec packets) (fecdec)"));
}

TEST(Fecdec, LostParityAloneLeavesBlockAlone) {
  TempDir dir;
  Pair pair(dir, k8n12_20000);
  pair.receive({}, {pair.parity(0, 8), pair.parity(0, 9), pair.parity(0, 10), pair.parity(0, 11),
                    pair.parity(1, 8)});
  LogCapture log;
  EXPECT_EQ(pair.repair(), 1);
  EXPECT_TRUE(log.texts().empty());  // no code was fetched
  EXPECT_TRUE(std::filesystem::is_empty(pair.fecdir()));
  EXPECT_EQ(pair.report(), "");
}

TEST(Fecdec, DataFileTimesFromHeader) {
  for (int32_t mtime : {1000000000, 0}) {
    SCOPED_TRACE(mtime);
    TempDir dir;
    Pair pair(dir, k8n12_20000, mtime);
    // Without a header time the file is not written, so its time stays.
    pair.receive(mtime ? std::set<uint32_t>{5} : std::set<uint32_t>{}, {});
    set_times(pair.data(), 1234567);
    EXPECT_EQ(pair.repair(), 1);
    struct stat st;
    ASSERT_EQ(stat(pair.data().c_str(), &st), 0);
    if (mtime) {
      EXPECT_EQ(st.st_mtime, mtime);
      EXPECT_EQ(st.st_atime, mtime);
    } else {
      EXPECT_EQ(st.st_mtime, 1234567);
    }
  }
}

TEST(Fecdec, BadHeaderIsRejected) {
  struct Case {
    const char* name;
    const char* head;  // replaces the first 16 bytes, "FEC0001;Psz:1024"
    uint32_t file_size;
    const char* why;
  } cases[] = {
      {"odd packet size", "FEC0001;Psz:1023", 20000, "Psz is odd"},
      {"no separators", "FEC0001 Psz 1024", 20000, "no ';' after the magic"},
      {"size of another file", "FEC0001;Psz:1024", 30000, "Fsz differs from the file size"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Pair pair(dir, k8n12_20000);
    pair.receive({3}, {});
    std::string f = read_file(pair.fec());
    f.replace(0, 16, tc.head);
    if (std::string(tc.head).find(';') == std::string::npos)
      std::replace(f.begin(), f.begin() + 1024, ';', ' ');
    write_file(pair.fec(), f);
    LogCapture log;
    EXPECT_EQ(pair.repair(1024, tc.file_size), 0);
    EXPECT_EQ(
        lines_at(log, 11),
        std::vector<std::string>{
            std::string("fecdec: cannot repair d.bin - bad fec info in d.FEC (") + tc.why + ")"});
  }
}

// Encode, lose n−k packets of every block (chosen at random among all n, or
// the worst cases), repair, compare.
TEST(Fecdec, RoundTrips) {
  const Shape shapes[] = {
      {1024, 8, 12, 20000}, {1400, 64, 80, 3 * 64 * 1400 - 777}, {512, 3, 5, 4000}, {2, 1, 2, 5},
      {1024, 4, 4, 5000},  // no parity: nothing lost, nothing to do
  };
  std::mt19937 rng(7);
  for (const Shape& s : shapes) {
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(::testing::Message()
                   << "psz " << s.psz << " k " << s.k << " n " << s.n << " trial " << trial);
      TempDir dir;
      Pair pair(dir, s, 0, trial + 1);
      std::set<uint32_t> lost_data, lost_fec;
      const uint32_t last_len = s.fsz - (pair.blocks() - 1) * s.psz * s.k;
      for (uint32_t j = 0; j < pair.blocks(); ++j) {
        const uint32_t data_in_block = j + 1 < pair.blocks() ? s.k : (last_len + s.psz - 1) / s.psz;
        std::vector<uint32_t> pos(s.n);
        std::iota(pos.begin(), pos.end(), 0);
        if (trial == 0) {
          // Worst case: the first n−k source packets.
        } else if (trial == 1) {
          // The last source packets that hold data, then parity from the front.
          std::reverse(pos.begin(), pos.begin() + data_in_block);
        } else {
          std::shuffle(pos.begin(), pos.end(), rng);
        }
        for (uint32_t t = 0; t < s.n - s.k; ++t) {
          uint32_t p = pos[t];
          if (p < data_in_block)
            lost_data.insert(pair.source(j, p));
          else if (p >= s.k)
            lost_fec.insert(pair.parity(j, p));
        }
      }
      pair.receive(lost_data, lost_fec);
      // Odd trials let the lists find the packet size from their lines (which
      // needs some data lines to survive).
      EXPECT_EQ(pair.repair(trial % 2 && s.k > 1 ? 0 : s.psz, s.fsz), 1);
      EXPECT_TRUE(pair.intact());
    }
  }
}

TEST(Fecdec, LargeCodesRebuildRunsOfMoreThanIovMaxPackets) {
  // Every lost source packet of a run is written by one gathered write; runs
  // longer than the kernel's 1024 pieces per call used to fail the block.
  struct Case {
    Shape shape;
    uint32_t lost;  // the first source packets of the block
  } cases[] = {
      {{64, 1030, 2060, 1030 * 64}, 1030},
      {{64, 1448, 2896, 1448 * 64}, 1447},
      {{64, 1100, 2200, 1100 * 64 - 10}, 1099},
      {{64, 1024, 2048, 1024 * 64}, 1024},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << tc.shape.k << " n " << tc.shape.n);
    TempDir dir;
    Pair pair(dir, tc.shape);
    std::set<uint32_t> lost;
    for (uint32_t p = 0; p < tc.lost; ++p) lost.insert(p);
    pair.receive(lost, {});
    LogCapture log;
    EXPECT_EQ(pair.repair(), 1);
    EXPECT_TRUE(pair.intact());
    EXPECT_TRUE(log.contains("file d.bin block 0 repair successful for " + std::to_string(tc.lost) +
                             " packets (max " + std::to_string(tc.shape.n - tc.shape.k) + ")"));
  }
}

TEST(Fecdec, ThreadsChangeNeitherBytesNorLinesNorReport) {
  // Six hundred blocks, several windows of work: most rebuilt, some failing
  // with too many losses, runs of wholly missing blocks between them.
  const Shape shape{64, 8, 12, 600 * 8 * 64 - 100};
  std::mt19937 rng(99);
  std::set<uint32_t> lost_data, lost_fec;
  TempDir layout_dir;
  Pair layout(layout_dir, shape);
  for (uint32_t j = 0; j < layout.blocks(); ++j) {
    const uint32_t kind = rng() % 10;
    const uint32_t sources = kind == 0 ? 8 : kind == 1 ? 3 + rng() % 3 : rng() % 4;
    for (uint32_t c = 0; c < sources; ++c) lost_data.insert(layout.source(j, c));
    if (kind == 1)
      for (uint32_t i = 8; i < 10; ++i) lost_fec.insert(layout.parity(j, i));
  }
  struct Outcome {
    int result;
    std::string data, seq;
    std::vector<std::pair<int, std::string>> lines;
  };
  auto repaired = [&](int threads) {
    TempDir dir;
    Pair pair(dir, shape);
    pair.receive(lost_data, lost_fec);
    LogCapture log;
    FecdecOptions options;
    options.threads = threads;
    Outcome out;
    out.result = pair.repair(shape.psz, shape.fsz, options);
    out.data = read_file(pair.data());
    out.seq = read_file(pair.data_seq());
    for (const auto& l : log.lines()) {
      // The cache file's path names the test's own directory.
      if (l.text.rfind("write vdm matrix to file ", 0) == 0) continue;
      out.lines.emplace_back(l.priority, l.text);
    }
    return out;
  };
  const Outcome one = repaired(1);
  EXPECT_EQ(one.result, 0);
  auto count = [&one](const char* text) {
    return std::count_if(one.lines.begin(), one.lines.end(), [text](const auto& l) {
      return l.second.find(text) != std::string::npos;
    });
  };
  ASSERT_GT(count("successful"), 300);
  ASSERT_GT(count("not received"), 10);
  for (int threads : {2, 4, 7}) {
    SCOPED_TRACE(threads);
    const Outcome many = repaired(threads);
    EXPECT_EQ(many.result, one.result);
    EXPECT_TRUE(many.data == one.data);
    EXPECT_EQ(many.seq, one.seq);
    EXPECT_EQ(many.lines, one.lines);
  }
  EXPECT_EQ(repair_threads_in_use(), 0);
}

TEST(FecdecDeathTest, BlocksWhoseRebuiltPacketsCannotBeWrittenFail) {
  // A file size limit of 8192 bytes: block 0's packet goes in, the packets of
  // blocks 1 and 2 cannot be written, whichever thread writes them. Run in a
  // child, which alone gets the limit.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    Pair pair(dir, k8n12_20000);
    pair.receive({3, 10, 17}, {});
    auto child = [&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {8192, 8192};
      setrlimit(RLIMIT_FSIZE, &limit);
      LogCapture log;
      FecdecOptions options;
      options.threads = threads;
      const int result = pair.repair(1024, 20000, options);
      const std::vector<std::string> want = {
          "file d.bin block 0 repair successful for 1 packets (max 4)",
          "file d.bin block 1 repair failed: decoding error (fecdec)",
          "file d.bin block 2 repair failed: decoding error (fecdec)",
          "file d.bin repair failed for 2 blocks (d.bin) (not enough fec packets) (fecdec)"};
      std::vector<std::string> got;
      for (const std::string& t : log.texts())
        if (t.rfind("file d.bin", 0) == 0) got.push_back(t);
      const std::string data = read_file(pair.data());
      const bool ok =
          result == 0 && got == want && data.substr(0, 8192) == pair.orig().substr(0, 8192) &&
          pair.report().find("# could not repair packet: \t10\t1024\n") != std::string::npos;
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(Fecdec, CodesTooCostlyForTheirPacketSizeAreRefused) {
  struct Case {
    uint32_t k, n, psz;
    bool affordable;
  } cases[] = {
      {64, 80, 1400, true},    {16, 32, 512, true},    {255, 510, 512, true},
      {255, 16448, 512, true}, {300, 400, 256, true},  {1, 2, 2, true},
      {1030, 2060, 64, true},  {1448, 2896, 64, true}, {1448, 2896, 46, true},
      {1448, 2896, 44, false}, {1448, 2896, 2, false}, {64, 65536, 2, true},
      {200, 400, 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fecdec_code_affordable(c.k, c.n, c.psz), c.affordable)
        << c.k << " " << c.n << " " << c.psz;
  }

  // Two blocks of k 1448, n 2896 in 2-byte packets: a matrix of two million
  // elements for every 2896 bytes.
  const Shape shape{2, 1448, 2896, 2 * 2896};
  TempDir dir;
  Pair pair(dir, shape);
  std::set<uint32_t> lost;
  for (uint32_t c = 0; c < 700; ++c) lost.insert(pair.source(0, c));
  for (uint32_t c = 0; c < 1448; c += 2) lost.insert(pair.source(1, c));
  pair.receive(lost, {});
  const std::string before = read_file(pair.data());
  LogCapture log;
  EXPECT_EQ(pair.repair(), 0);
  EXPECT_EQ(lines_at(log, 11), std::vector<std::string>{
                                   "file d.bin repair refused: k 1448 n 2896 needs 2096704 matrix "
                                   "elements per block of 2896 bytes (fecdec)"});
  EXPECT_EQ(lines_at(log, 15), std::vector<std::string>{
                                   "file d.bin repair failed for 2 blocks (d.bin) (not enough fec "
                                   "packets) (fecdec)"});
  EXPECT_TRUE(lines_at(log, 14).empty());
  EXPECT_EQ(read_file(pair.data()), before);
  EXPECT_TRUE(std::filesystem::is_empty(pair.fecdir()));  // no code was built
  EXPECT_NE(pair.report().find("# could not repair packet: \t0\t2\n"), std::string::npos);

  // Nothing to rebuild: the same code costs nothing and the file is complete.
  TempDir whole_dir;
  Pair whole(whole_dir, shape);
  whole.receive({}, {});
  LogCapture quiet;
  EXPECT_EQ(whole.repair(), 1);
  EXPECT_TRUE(quiet.texts().empty());
}

TEST(AssignParityPackets, TakesPresentParityInOrder) {
  struct Case {
    std::vector<int32_t> index;
    std::vector<int32_t> want;
    uint32_t assigned;
  } cases[] = {
      {{0, -1, 2, -1, 4, -1, 6, 7}, {0, 4, 2, 6, 4, -1, 6, 7}, 2},  // k 4, n 8: 5 lost
      {{-1, -1, -1, 3}, {3, 3, 3, 3}, 3},   // k 3, n 4: n−1 when none left
      {{0, 1, -1, -1}, {0, 1, -1, -1}, 0},  // k 2: nothing lost
  };
  const uint32_t ks[] = {4, 3, 2};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::vector<int32_t> index = cases[i].index;
    EXPECT_EQ(assign_parity_packets(index.data(), ks[i], static_cast<uint32_t>(index.size())),
              cases[i].assigned);
    EXPECT_EQ(index, cases[i].want);
  }
}

}  // namespace
}  // namespace norrel
