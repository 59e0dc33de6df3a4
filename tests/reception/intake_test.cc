// What a header packet may make the station open, and what the .SEQ holds on
// disk while a pass runs: planted objects at the fixed temporary names, names
// that do not fit, packet sizes below the floor, the bound of open records per
// sender, failed opens, and a .SEQ that is true after every batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "fec/fec_encoder.h"
#include "fec/packet_list.h"
#include "reception/block.h"
#include "reception/receiver.h"
#include "reception/rx_block.h"
#include "tests/reception/rx_test_util.h"
#include "tests/support/station_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using rxtest::content;
using rxtest::data_packet;
using rxtest::g_wall;
using rxtest::Header;
using rxtest::header_packet;
using rxtest::kStranger;
using rxtest::kTrusted;
using testing::read_file;
using testing::write_file;

class Intake : public rxtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    mkdir(settings().TempDir, 0700);
  }
  // Log lines at priority pri whose text is exactly text.
  int count(const std::string& text, int pri) {
    int n = 0;
    for (const auto& l : log_.lines()) n += l.text == text && (l.priority & 7) == pri;
    return n;
  }
  int count_prefix(const std::string& text) {
    int n = 0;
    for (const auto& l : log_.lines()) n += l.text.rfind(text, 0) == 0;
    return n;
  }
  // The .SEQ header block that start_block writes for h, as the fixture's
  // clock and uid make it.
  std::string header_block(const Header& h) {
    return "# " + seq_date_text(g_wall.load()) + "\nuid=699055052;\nid=" + std::to_string(h.id) +
           ";\nsegment=0;\nfname=" + h.fname + ";\nfdir=" + h.fdir +
           ";\nfsize=" + std::to_string(h.fsize) +
           ";\npacket_size=" + std::to_string(h.packet_size) +
           ";\nsave_mode=" + std::to_string(h.save_mode) +
           ";\nrcv_flags=" + std::to_string(h.rcv_flags) + ";\npostcmd=;\n# received segments:\n";
  }
  static std::string lines(uint32_t from, uint32_t to, uint32_t len = 1400) {
    std::string s;
    for (uint32_t n = from; n < to; ++n) s += std::to_string(n) + "\t" + std::to_string(len) + "\n";
    return s;
  }
  // Hands datagrams to the receiver as one batch.
  void feed_batch(const std::vector<std::vector<uint8_t>>& ds, uint32_t from = kTrusted) {
    std::vector<Datagram> list;
    for (const auto& d : ds) {
      Datagram x;
      x.data = d.data();
      x.size = d.size();
      x.sender_addr_net = from;
      list.push_back(x);
    }
    rx_->handle_batch(list.data(), list.size());
  }
};

// Whatever is planted at a temporary name is refused with its reason, at
// priority 3, and nothing is written through it, in a new and in a continued
// pass, for the temporary file and for its .SEQ.
TEST_F(Intake, PlantedObjectsAreRefusedWithTheirReason) {
  std::string victim = dir_.dir() + "victim";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string reason;
    bool needs_root;
  } cases[] = {
      {"hard link to a file elsewhere",
       [&](const std::string& p) { link(victim.c_str(), p.c_str()); }, "a file with 2 links",
       false},
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "a FIFO", false},
      {"symbolic link", [&](const std::string& p) { symlink(victim.c_str(), p.c_str()); },
       "a symbolic link", false},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "a directory", false},
      {"file of another user",
       [](const std::string& p) {
         write_file(p, "theirs");
         chown(p.c_str(), 4321, 4321);
       },
       "a file owned by uid 4321", true},
      {"file with a second link",
       [&](const std::string& p) {
         write_file(p, "theirs");
         link(p.c_str(), (dir_.dir() + "second-name").c_str());
       },
       "a file with 2 links", false},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    for (bool seq : {false, true}) {
      for (uint8_t flags : {0, 2}) {
        SCOPED_TRACE(std::string(c.what) + (seq ? " at the .SEQ" : " at the temporary file") +
                     " rcv_flags " + std::to_string(flags));
        write_file(victim, "precious");
        std::filesystem::remove(dir_.dir() + "second-name");
        Header h;
        h.id = id += 2;
        h.rcv_flags = flags;
        h.fname = "f" + std::to_string(h.id);
        std::string temp = temp_file_path(settings(), h.id, 2);
        std::string at = seq ? temp + ".SEQ" : temp;
        if (seq && flags) write_file(temp, std::string(3000, 'k'));  // a pass to continue
        c.plant(at);
        advance(1);  // a second of its own for the refusal line
        struct stat before {};
        ASSERT_EQ(lstat(at.c_str(), &before), 0);
        alarm(20);  // a FIFO opened for writing would block for ever
        feed(header_packet(h));
        send_file(h.id, content(3000), 1400);
        rx_->sweep(true);
        alarm(0);
        EXPECT_EQ(rx_->in_use(), 0u);
        std::string name = at.substr(at.rfind('/') + 1);
        EXPECT_EQ(count("file " + name + " refused (" + c.reason + ") -> ignore transmission " +
                            std::to_string(h.id) + " (start_block)",
                        3),
                  1);
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(exists(root("news/" + h.fname)));
        struct stat after {};
        bool left = lstat(at.c_str(), &after) == 0;
        EXPECT_TRUE(left) << "the planted object was moved away";
        if (left) {  // and left as it was
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
          if (S_ISREG(after.st_mode) && !seq) {
            EXPECT_EQ(after.st_size, before.st_size);
          }
        }
        std::filesystem::remove_all(at);
        std::filesystem::remove_all(temp);
      }
    }
  }
  EXPECT_EQ(sender_records_held(kTrusted), 0);
}

// A stale temporary file and .SEQ of our own from a pass that is not
// continued are replaced, not written into.
TEST_F(Intake, StaleFilesOfAnEarlierPassAreReplaced) {
  std::string temp = tmp("norrel_10_2.NORREL");
  write_file(temp, std::string(5000, 'o'));
  write_file(temp + ".SEQ", "# old\n# received segments:\n7\t1400\n");
  feed(header_packet(Header{}));
  send_file(10, content(3000), 1400);
  EXPECT_EQ(read_file(root("news/news.txt")), content(3000));
  std::string seq = read_file(root("news/news.txt.SEQ"));
  EXPECT_EQ(seq, header_block(Header{}) + "0\t1400\n1\t1400\n2\t200\n");
}

TEST_F(Intake, EveryFailedOpenIsLogged) {
  // The temporary directory is a plain file: no temporary file can be made.
  ServiceConfig kept = ts_.settings;
  write_file(dir_.dir() + "plain", "x");
  copy_text(ts_.settings.TempDir, dir_.dir() + "plain/");
  restart();
  feed(header_packet(Header{}));
  EXPECT_EQ(rx_->in_use(), 0u);
  EXPECT_EQ(count("file norrel_10_2.NORREL: open failed (Not a directory) -> ignore "
                  "transmission 10 (start_block)",
                  3),
            1);
  ts_.settings = kept;
  restart();

  // Out of descriptors, for the temporary file and then for its .SEQ.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    Header h;
    h.id = 20 + uint32_t(spare) * 2;
    int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest) + spare;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    feed(header_packet(h));
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rx_->in_use(), 0u);
    std::string name = "norrel_" + std::to_string(h.id) + "_2.NORREL" + (spare ? ".SEQ" : "");
    EXPECT_EQ(count("file " + name + ": open failed (Too many open files) -> ignore transmission " +
                        std::to_string(h.id) + " (start_block)",
                    3),
              1);
    EXPECT_FALSE(exists(temp_file_path(settings(), h.id, 2)));
  }
}

// A temporary name and its .SEQ/.NAK companions must fit the 255-character
// path area whole; a cut name would be another file.
TEST_F(Intake, TemporaryPathsThatDoNotFitAreRefused) {
  const size_t base = std::string(settings().TempDir).size();
  struct Case {
    size_t dir_length;
    uint32_t id;
    bool taken;
  } cases[] = {
      {233, 10, true},  // norrel_10_2.NORREL.SEQ ends at character 255
      {234, 10, false},
      {236, 100, false},         // temporary and .SEQ name were cut to one name
      {216, 4294967294u, true},  // the room temp_dir_leaves_room asks for
  };
  ServiceConfig kept = ts_.settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir_length);
    // TempDir/ddd.../ of the wanted length, in components of at most 200.
    std::string dir = kept.TempDir;
    while (dir.size() < c.dir_length) {
      size_t left = c.dir_length - dir.size();
      size_t n = std::min<size_t>(200, left - 1);
      if (left - (n + 1) == 1) --n;  // never leave room for "/" alone
      dir += std::string(n, 'd') + "/";
    }
    ASSERT_EQ(dir.size(), c.dir_length);
    ASSERT_GT(c.dir_length, base);
    copy_text(ts_.settings.TempDir, dir);
    restart();
    EXPECT_EQ(temp_dir_leaves_room(settings().TempDir), c.dir_length <= 216);
    Header h;
    h.id = c.id;
    h.fname = "long" + std::to_string(c.dir_length);
    feed(header_packet(h));
    EXPECT_EQ(rx_->in_use(), c.taken ? 1u : 0u);
    send_file(c.id, content(3000), 1400);
    rx_->sweep(true);
    std::string delivered = root("news/" + h.fname);
    if (c.taken) {
      EXPECT_EQ(read_file(delivered), content(3000));
      EXPECT_EQ(read_file(delivered + ".SEQ"), header_block(h) + "0\t1400\n1\t1400\n2\t200\n");
    } else {
      EXPECT_FALSE(exists(delivered));
      std::string temp = dir + "norrel_" + std::to_string(c.id) + "_2.NORREL";
      EXPECT_EQ(count("create_block: temporary path " + temp +
                          ".SEQ longer than 255 characters -> ignore transmission " +
                          std::to_string(c.id),
                      3),
                1);
      EXPECT_FALSE(exists(dir));  // nothing was made for it
    }
    ts_.settings = kept;
    restart();
  }
  EXPECT_TRUE(temp_dir_leaves_room(std::string(216, 'd').c_str()));
  EXPECT_FALSE(temp_dir_leaves_room(std::string(217, 'd').c_str()));
}

TEST_F(Intake, PacketSizeBelowTheFloorIsRefused) {
  struct Case {
    uint32_t packet_size;
    bool taken;
  } cases[] = {{0, true}, {1, false}, {63, false}, {64, true}, {1400, true}};
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_size);
    Header h;
    h.id = id += 2;
    h.save_mode = 1;
    h.packet_size = c.packet_size;
    for (int i = 0; i < 3; ++i) feed(header_packet(h));  // repeated: one line
    EXPECT_EQ(find_block(rx_->table(), h.id) != nullptr, c.taken);
    EXPECT_EQ(count("create_block: packet size " + std::to_string(c.packet_size) +
                        " below 64 bytes -> ignore transmission " + std::to_string(h.id),
                    4),
              c.taken ? 0 : 1);
    EXPECT_FALSE(!c.taken && exists(temp_file_path(settings(), h.id, 1)));
    rx_->sweep(true);
  }
}

// One sender address holds at most kRecordsPerSender records over all
// receiver threads; others are not affected, and an ended record frees its
// place. (Of each table, an untrusted sender gets all slots but the one kept
// for trusted senders.)
TEST_F(Intake, OpenRecordsPerSenderAreBounded) {
  const int untrusted_slots = kBlockTableSize - 1;
  const int threads = kRecordsPerSender / untrusted_slots + 2;
  std::vector<std::unique_ptr<Receiver>> rx;
  std::vector<std::vector<uint8_t>> bufs;
  auto header = [&](Receiver& r, uint32_t id, uint32_t from) {
    Header h;
    h.id = id;
    h.fname = "s" + std::to_string(id);
    bufs.push_back(header_packet(h));
    r.handle_datagram(bufs.back().data(), bufs.back().size(), from);
  };
  for (int t = 0; t < threads; ++t) rx.push_back(std::make_unique<Receiver>(station()));
  uint32_t id = 1000;
  for (int t = 0; t < threads; ++t) {
    reset_ignored_header_lines();  // each receiver's thread has its own budget of lines
    for (int i = 0; i < kBlockTableSize; ++i) header(*rx[t], id += 2, kStranger);
  }
  size_t held = 0;
  for (auto& r : rx) held += r->in_use();
  EXPECT_EQ(held, size_t(kRecordsPerSender));
  EXPECT_EQ(sender_records_held(kStranger), kRecordsPerSender);
  EXPECT_EQ(count_prefix("create_block: sender 198.18.0.99 holds 64 open records -> ignore "
                         "transmission "),
            threads * kBlockTableSize - kRecordsPerSender -
                kRecordsPerSender / untrusted_slots);  // full tables refuse with their own line
  for (const auto& l : log_.lines())
    if (l.text.rfind("create_block: sender", 0) == 0) {
      EXPECT_EQ(l.priority & 7, 4);
    }
  // Another sender still gets a record.
  Receiver& last = *rx.back();
  ASSERT_LT(last.in_use(), size_t(kBlockTableSize));
  header(last, 5000, kTrusted);
  EXPECT_NE(find_block(last.table(), 5000), nullptr);
  // The stranger's records of one thread end: new ones are taken again.
  RxBlock* first = &rx[0]->table()[0];
  uint32_t first_id = first->id;
  rx[0]->sweep(true);
  EXPECT_EQ(find_block(rx[0]->table(), first_id), nullptr);
  header(*rx[0], 7000, kStranger);
  EXPECT_NE(find_block(rx[0]->table(), 7000), nullptr);
  rx.clear();  // closing the records gives every place back
  EXPECT_EQ(sender_records_held(kStranger), 0);
  EXPECT_EQ(sender_records_held(kTrusted), 0);
}

// Headers of untrusted senders, from however many addresses, leave one slot
// of every table to the trusted ones; where nobody is trusted, none is kept.
TEST_F(Intake, ASlotOfEveryTableIsKeptForTrustedSenders) {
  for (bool trusting : {true, false}) {
    SCOPED_TRACE(trusting);
    copy_text(ts_.settings.TrustedSenders, trusting ? "198.18.0.1" : "");
    restart();
    uint32_t id = 3000;
    auto header = [&](uint32_t from) {
      Header h;
      h.id = id += 2;
      h.fname = "k";
      h.fname += std::to_string(h.id);
      feed(header_packet(h), from);
      return h.id;
    };
    for (uint32_t i = 0; i < uint32_t(kBlockTableSize); ++i) header(htonl(0xC6120100 + i));
    EXPECT_EQ(rx_->in_use(), size_t(trusting ? kBlockTableSize - 1 : kBlockTableSize));
    const uint32_t theirs = header(kTrusted);
    EXPECT_EQ(find_block(rx_->table(), theirs) != nullptr, trusting);
    rx_->sweep(true);
  }
}

// Open records over all threads: untrusted senders from any number of
// addresses hold their share of MaxWorkers x 8 at most; a trusted header
// still gets its record (and its descriptors).
TEST_F(Intake, OpenRecordsKeepAShareForTrustedSenders) {
  ts_.settings.MaxWorkers = 2;  // 16 records, 2 kept
  restart();
  std::vector<std::unique_ptr<Receiver>> rx;
  for (int t = 0; t < 3; ++t) rx.push_back(std::make_unique<Receiver>(station()));
  std::vector<std::vector<uint8_t>> bufs;
  uint32_t id = 8000;
  auto header = [&](Receiver& r, uint32_t from) {
    Header h;
    h.id = id += 2;
    h.fname = "r";
    h.fname += std::to_string(h.id);
    bufs.push_back(header_packet(h));
    r.handle_datagram(bufs.back().data(), bufs.back().size(), from);
    return h.id;
  };
  uint32_t from = 0xC6120200;
  for (auto& r : rx)
    for (int i = 0; i < kBlockTableSize; ++i) header(*r, htonl(from++));
  size_t held = 0;
  for (auto& r : rx) held += r->in_use();
  EXPECT_EQ(held, 14u);
  EXPECT_EQ(open_records_held(), 14u);
  EXPECT_EQ(count_prefix("create_block: 14 records open of 16, 2 kept for TrustedSenders -> "
                         "ignore transmission "),
            kBlockTableSize);  // all of the third table's
  EXPECT_NE(find_block(rx[2]->table(), header(*rx[2], kTrusted)), nullptr);
  EXPECT_NE(find_block(rx[2]->table(), header(*rx[2], kTrusted)), nullptr);
  EXPECT_EQ(open_records_held(), 16u);
  rx.clear();
  EXPECT_EQ(open_records_held(), 0u);
}

// A receiver counts as holding work (and so never gives its place to a
// trusted start) only once a record has a quarter of its file: a few bytes
// of a large announced file are no progress.
TEST_F(Intake, ProgressIsAShareOfTheFileNotAnyByte) {
  Header big;
  big.id = 70;
  big.fsize = 256u << 20;
  feed(header_packet(big), kStranger);
  EXPECT_FALSE(rx_->holds_progress());
  feed(data_packet(big.id, 0, 0, "four"), kStranger);
  EXPECT_FALSE(rx_->holds_progress());
  Header small;
  small.id = 72;
  small.fsize = 5600;
  feed(header_packet(small), kStranger);
  feed(data_packet(small.id, 0, 0, content(1399)), kStranger);
  EXPECT_FALSE(rx_->holds_progress());
  feed(data_packet(small.id, 1, 1399, content(1)), kStranger);
  EXPECT_TRUE(rx_->holds_progress());  // 1400 of 5600
  rx_->sweep(true);
  EXPECT_FALSE(rx_->holds_progress());
}

// With AcceptFrom set, headers and data of other sources are not taken, not
// even for a record of an accepted sender.
TEST_F(Intake, OnlySendersInAcceptFromAreTaken) {
  copy_text(ts_.settings.AcceptFrom, "198.18.0.0/31");
  restart();
  Header h;
  h.id = 60;
  h.fsize = 2800;
  feed(header_packet(h), kStranger);
  EXPECT_EQ(find_block(rx_->table(), h.id), nullptr);
  feed(header_packet(h), kTrusted);
  RxBlock* b = find_block(rx_->table(), h.id);
  ASSERT_NE(b, nullptr);
  feed(data_packet(h.id, 0, 0, std::string(1400, 'S')), kStranger);
  EXPECT_EQ(b->bytes_received, 0u);
  feed(data_packet(h.id, 0, 0, content(1400)), kTrusted);
  EXPECT_EQ(b->bytes_received, 1400u);
  rx_->sweep(true);
}

// After every handled batch the .SEQ on disk already holds the header block
// and a line for every counted packet, each of whose bytes is in the file.
TEST_F(Intake, SeqOnDiskIsCompleteAfterEveryBatch) {
  const uint32_t packets = 40;
  std::string bytes = content(packets * 1400);
  for (size_t batch : {1, 3, 16}) {
    SCOPED_TRACE(batch);
    Header h;
    h.id = 30 + uint32_t(batch) * 2;
    h.fsize = uint32_t(bytes.size());
    h.fname = "b" + std::to_string(batch);
    std::string temp = temp_file_path(settings(), h.id, 2);
    feed(header_packet(h));
    EXPECT_EQ(read_file(temp + ".SEQ"), header_block(h));
    // Packet 5 comes late: counted and listed when it comes.
    std::vector<uint32_t> order;
    for (uint32_t n = 0; n < packets; ++n)
      if (n != 5) order.push_back(n);
    order.insert(order.begin() + 12, 5);
    std::string want = header_block(h);
    for (size_t at = 0; at < order.size(); at += batch) {
      std::vector<std::vector<uint8_t>> ds;
      for (size_t k = at; k < std::min(order.size(), at + batch); ++k) {
        uint32_t n = order[k];
        ds.push_back(data_packet(h.id, n, n * 1400, bytes.substr(n * 1400, 1400)));
        want += std::to_string(n) + "\t1400\n";
      }
      feed_batch(ds);
      if (!find_block(rx_->table(), h.id)) {
        EXPECT_GE(at + batch, order.size()) << "ended before its last packet";
        break;  // complete: delivered with its .SEQ
      }
      ASSERT_EQ(read_file(temp + ".SEQ"), want) << "after datagram " << at;
      std::string file = read_file(temp);
      for (size_t k = 0; k < std::min(order.size(), at + batch); ++k) {
        uint32_t n = order[k];
        ASSERT_EQ(file.substr(n * 1400, 1400), bytes.substr(n * 1400, 1400)) << n;
      }
    }
    rx_->sweep(true);
  }
}

// The reproduction: a pass is killed early. Its .SEQ holds the header block
// and a line for every packet on disk, and the pass that continues it
// delivers a .SEQ that lists both passes.
TEST_F(Intake, PassKilledEarlyLeavesATrueSeq) {
  const uint32_t packets = 1500, first = 129;
  std::string bytes = content(packets * 1400);
  Header h;
  h.fsize = uint32_t(bytes.size());
  std::string temp = tmp("norrel_10_2.NORREL");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    feed(header_packet(h));
    for (uint32_t n = 0; n < first; n += 8) {
      std::vector<std::vector<uint8_t>> ds;
      for (uint32_t k = n; k < std::min(first, n + 8); ++k)
        ds.push_back(data_packet(10, k, k * 1400, bytes.substr(k * 1400, 1400)));
      feed_batch(ds);
    }
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::string kept = read_file(temp + ".SEQ");
  EXPECT_EQ(kept, header_block(h) + lines(0, first));
  EXPECT_EQ(read_file(temp).substr(0, first * 1400), bytes.substr(0, first * 1400));

  Header again = h;
  again.rcv_flags = 2;
  g_wall += 60;
  feed(header_packet(again));
  for (uint32_t n = first; n < packets; ++n)
    feed(data_packet(10, n, n * 1400, bytes.substr(n * 1400, 1400)));
  rx_->sweep(true);  // the pass counted only its own packets: it times out
  EXPECT_EQ(read_file(root("news/news.txt")), bytes);
  EXPECT_EQ(read_file(root("news/news.txt.SEQ")),
            kept + header_block(again) + lines(first, packets));
}

// The repair opens the pair's other files and writes the .NAK at fixed names
// too: a planted link or FIFO there is refused with a line, and the repair
// ends.
TEST_F(Intake, RepairCompanionsAreOpenedOnlyWhenOurOwn) {
  const uint32_t psz = 1024, size = 10 * psz - 100;
  std::string bytes = content(size);
  std::string src = dir_.dir() + "src.bin";
  write_file(src, bytes);
  ASSERT_EQ(fec_encode_file(src.c_str(), (dir_.dir() + "src.fec").c_str(), psz, 10, 12), 0);
  std::string fec = read_file(dir_.dir() + "src.fec");
  std::string victim = dir_.dir() + "victim";
  struct Case {
    const char* what;
    uint32_t id;  // the pass that ends: 12 data file, 13 FEC file
    const char* fifo;
    std::string line;
  } cases[] = {
      {"FIFO as the FEC file's .SEQ", 12, "norrel_13_3.NORREL.SEQ",
       "file norrel_13_3.NORREL.SEQ refused (a FIFO) (read_packet_list)"},
      {"FIFO as the data file's .SEQ", 13, "norrel_12_3.NORREL.SEQ",
       "file norrel_12_3.NORREL.SEQ refused (a FIFO) (norreldRepairFile)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkfifo(tmp(c.fifo).c_str(), 0600), 0);
    Header h;
    h.id = c.id;
    h.save_mode = 3;
    h.seg0 = 1;
    h.packet_size = psz;
    const std::string& body = c.id == 12 ? bytes : fec;
    h.fsize = uint32_t(body.size());
    feed(header_packet(h));
    send_file(c.id, body, psz, {3});
    rx_->sweep(true);
    wait_repairs();  // a FIFO opened for reading would hold the repair for ever
    EXPECT_TRUE(log_.contains(c.line));
    EXPECT_FALSE(exists(root("news/news.txt")));
    for (const auto& e : std::filesystem::directory_iterator(settings().TempDir))
      std::filesystem::remove(e.path());
  }
  // A .NAK written where a link to another file was put.
  write_file(victim, "precious");
  std::string data = tmp("norrel_20_3.NORREL");
  write_file(data, bytes);
  write_file(data + ".SEQ", "# received segments:\n0\t1024\n");
  ASSERT_EQ(link(victim.c_str(), (data + ".NAK").c_str()), 0);
  write_nak_list(data.c_str(), (data + ".SEQ").c_str(), (data + ".NAK").c_str(), size, psz);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(
      log_.contains("file norrel_20_3.NORREL.NAK refused (a file with 2 links) (write_nak_list)"));
}

}  // namespace
}  // namespace norrel
