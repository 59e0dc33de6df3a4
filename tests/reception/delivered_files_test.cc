// The memory of files delivered whole: what makes two headers or records the
// same file, and what makes the station forget one.
#include "reception/delivered_files.h"

#include <gtest/gtest.h>

#include <string>

#include "reception/rx_block.h"
#include "reception/wire.h"
#include "tests/reception/rx_test_util.h"

namespace norrel {
namespace {

using rxtest::g_mono;

Clock& clock() { return rxtest::test_clock(); }

class DeliveredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mono = 1000;
    forget_all_delivered();
  }
  void TearDown() override { forget_all_delivered(); }
  static HeaderPacket header(uint32_t id, std::string_view fname, int8_t mode = 3,
                             uint32_t size = 5000) {
    HeaderPacket h;
    h.id = id;
    h.fsize = size;
    h.save_mode = mode;
    h.segment = 1;
    h.segment16 = 1;
    h.fdir = "news";
    h.fname = fname;
    h.rcv_flags = 3;
    return h;
  }
};

TEST_F(DeliveredFiles, HeadersAndRecordsOfOneFileAreOneIdentity) {
  FileIdentity data = file_identity(header(12, "a.txt"));
  EXPECT_EQ(data.id, 12u);
  EXPECT_EQ(data.name, "news/a.txt");
  EXPECT_EQ(data.size, 5000u);
  EXPECT_FALSE(data.fec);

  // The FEC file of the pair stands for its data file, whose size it lacks.
  FileIdentity fec = file_identity(header(13, "a.txt.fec", 3, 1234));
  EXPECT_EQ(fec.id, 12u);
  EXPECT_EQ(fec.name, "news/a.txt");
  EXPECT_TRUE(fec.fec);
  // Outside the pair modes an odd id is a file of its own.
  FileIdentity odd = file_identity(header(13, "a.txt.fec", 1));
  EXPECT_EQ(odd.id, 13u);
  EXPECT_EQ(odd.name, "news/a.txt.fec");

  // A record, whatever its fdir's separators became on the way.
  RxBlock b;
  b.id = 12;
  b.fsize = 5000;
  b.save_mode = 3;
  b.segment = 1;
  for (const char* fdir : {"news\\", "news/", "news"}) {
    copy_text(b.fdir, fdir);
    copy_text(b.fname, "a.txt");
    FileIdentity r = file_identity(b);
    EXPECT_EQ(r.name, data.name) << fdir;
    EXPECT_EQ(r.segment, data.segment) << fdir;
  }
}

TEST_F(DeliveredFiles, RememberedUntilADayHasPassedOrItsSizeChanges) {
  FileIdentity f = file_identity(header(12, "a.txt"));
  EXPECT_FALSE(delivered_whole(f, clock()));
  remember_delivered_whole(f, clock());
  EXPECT_TRUE(delivered_whole(f, clock()));
  EXPECT_TRUE(delivered_whole(file_identity(header(13, "a.txt.fec", 3, 1)), clock()));
  FileIdentity other = file_identity(header(12, "b.txt"));
  EXPECT_FALSE(delivered_whole(other, clock()));

  g_mono += kDeliveredRememberedSeconds - 1;
  EXPECT_TRUE(delivered_whole(f, clock()));
  g_mono += 1;
  EXPECT_FALSE(delivered_whole(f, clock()));
  EXPECT_EQ(delivered_remembered(), 0u);

  // The data file with another size is another file: the old one is gone,
  // also for the FEC file's header.
  remember_delivered_whole(f, clock());
  EXPECT_FALSE(delivered_whole(file_identity(header(12, "a.txt", 3, 5001)), clock()));
  EXPECT_FALSE(delivered_whole(file_identity(header(13, "a.txt.fec", 3, 1)), clock()));

  remember_delivered_whole(f, clock());
  forget_delivered(file_identity(header(13, "a.txt.fec", 3, 1)));
  EXPECT_FALSE(delivered_whole(f, clock()));
  // Nothing is remembered from a FEC file's header alone.
  remember_delivered_whole(file_identity(header(13, "a.txt.fec", 3, 1)), clock());
  EXPECT_EQ(delivered_remembered(), 0u);
}

TEST_F(DeliveredFiles, TheOldestIsForgottenBeyondTheBound) {
  for (uint32_t i = 0; i <= kDeliveredRemembered; ++i) {
    remember_delivered_whole(file_identity(header(2 * i, "f" + std::to_string(i))), clock());
    ++g_mono;
  }
  EXPECT_EQ(delivered_remembered(), kDeliveredRemembered);
  EXPECT_FALSE(delivered_whole(file_identity(header(0, "f0")), clock()));
  EXPECT_TRUE(delivered_whole(file_identity(header(2, "f1")), clock()));
  EXPECT_TRUE(delivered_whole(
      file_identity(header(2 * kDeliveredRemembered, "f" + std::to_string(kDeliveredRemembered))),
      clock()));
}

}  // namespace
}  // namespace norrel
