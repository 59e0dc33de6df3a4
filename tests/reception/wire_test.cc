#include "reception/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace norrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header_bytes(const HeaderPacket& h) {
  Bytes b(kHeaderPacketSizeWithPostcmd);
  b.resize(write_header_packet(b, h));
  return b;
}

HeaderPacket sample_header() {
  HeaderPacket h;
  h.id = 12;
  h.fsize = 100000;
  h.save_mode = 2;
  h.segment16 = 7;
  h.segment_high = 1;
  h.rcv_flags = kRcvFlagContinue;
  h.packet_size = 1400;
  h.fdir = "news/today";
  h.fname = "news.txt";
  return h;
}

TEST(ControlMessage, TransmissionStartRoundTripAndByteOrder) {
  uint8_t buf[kControlMessageMax];
  size_t n = write_transmission_start(buf, 0x11223344, 0xEF000412, 0x12345);
  ASSERT_EQ(n, 16u);
  const uint8_t group_bytes[] = {0x12, 0x04, 0x00, 0xEF};
  EXPECT_EQ(0, std::memcmp(buf + kCtlGroup, group_bytes, 4));
  ControlMessage m;
  ASSERT_TRUE(parse_control_message(std::span(buf, n), &m));
  EXPECT_EQ(m.type, kControlStart);
  EXPECT_EQ(m.uid, 0x11223344u);
  EXPECT_EQ(m.group, 0xEF000412u);
  EXPECT_EQ(m.port & 0xFFFF, 0x2345u);
  EXPECT_EQ(m.raw_size, 16u);
}

TEST(ControlMessage, TypeIsByteZeroAlone) {
  uint8_t buf[16] = {2, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x04, 0x00, 0xEF, 0x28, 0x23, 0, 0};
  ControlMessage m;
  ASSERT_TRUE(parse_control_message(buf, &m));
  EXPECT_EQ(m.type, kControlStart);
  EXPECT_EQ(m.uid, kUidAll);
  EXPECT_EQ(m.port, 9000u);
}

TEST(ControlMessage, ShortDatagramsRefused) {
  uint8_t buf[16] = {2};
  ControlMessage m;
  EXPECT_FALSE(parse_control_message(std::span(buf, 7), &m));
  EXPECT_FALSE(parse_control_message(std::span(buf, 15), &m));  // start without its port
  buf[0] = 4;
  EXPECT_TRUE(parse_control_message(std::span(buf, 8), &m));  // empty text
  EXPECT_STREQ(m.info, "");
}

TEST(ControlMessage, CommandFieldsStopAtTheirEnds) {
  // 128 characters without a NUL: the arguments are not appended to it.
  Bytes b(kControlMessageMax, 0);
  b[0] = 3;
  std::memset(b.data() + kCtlCommand, 'c', kCtlCommandWidth);
  std::memcpy(b.data() + kCtlArguments, "-x 1", 4);
  ControlMessage m;
  ASSERT_TRUE(parse_control_message(b, &m));
  EXPECT_EQ(std::string(m.command), std::string(128, 'c'));
  EXPECT_STREQ(m.arguments, "-x 1");

  // Arguments reach to the end of the message, also without a NUL.
  std::memset(b.data() + kCtlArguments, 'a', kCtlArgumentsWidth);
  ASSERT_TRUE(parse_control_message(b, &m));
  EXPECT_EQ(std::string(m.arguments), std::string(248, 'a'));

  // A longer datagram is read as its first 384 bytes.
  b.resize(500, 'z');
  ASSERT_TRUE(parse_control_message(b, &m));
  EXPECT_EQ(std::string(m.arguments), std::string(248, 'a'));
  EXPECT_EQ(m.raw_size, kControlMessageMax);

  // A message cut inside a field yields the received part only.
  ASSERT_TRUE(parse_control_message(std::span(b.data(), kCtlCommand + 5), &m));
  EXPECT_STREQ(m.command, "ccccc");
  EXPECT_STREQ(m.arguments, "");
}

TEST(ControlMessage, WritersRoundTrip) {
  uint8_t buf[kControlMessageMax];
  ControlMessage m;
  size_t n = write_command_message(buf, 7, "touch", "/tmp/x y");
  ASSERT_TRUE(parse_control_message(std::span(buf, n), &m));
  EXPECT_EQ(m.type, kControlCommand);
  EXPECT_EQ(m.uid, 7u);
  EXPECT_STREQ(m.command, "touch");
  EXPECT_STREQ(m.arguments, "/tmp/x y");

  n = write_online_info(buf, kUidAll, "channel 1 online");
  ASSERT_TRUE(parse_control_message(std::span(buf, n), &m));
  EXPECT_EQ(m.type, kControlInfo);
  EXPECT_STREQ(m.info, "channel 1 online");

  // Too long texts are cut so that their NUL still fits the field.
  n = write_command_message(buf, 7, std::string(300, 'c'), std::string(300, 'a'));
  EXPECT_EQ(n, kControlMessageMax);
  ASSERT_TRUE(parse_control_message(std::span(buf, n), &m));
  EXPECT_EQ(std::strlen(m.command), 127u);
  EXPECT_EQ(std::strlen(m.arguments), 247u);
  EXPECT_EQ(write_online_info(std::span(buf, 10), 7, "too long for this"), 0u);
}

TEST(ControlMessage, Addressing) {
  EXPECT_TRUE(control_addressed_to(kUidAll, 0x29aabbcc));
  EXPECT_TRUE(control_addressed_to(0x29aabbcc, 0x29aabbcc));
  EXPECT_FALSE(control_addressed_to(0x29aabbcd, 0x29aabbcc));
}

TEST(ChannelPacket, HeaderRoundTrip) {
  HeaderPacket h = sample_header();
  Bytes b = header_bytes(h);
  ASSERT_EQ(b.size(), kHeaderPacketSize);
  ChannelPacket p;
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.type, kPacketHeader);
  EXPECT_EQ(p.length, kHeaderLength);
  EXPECT_EQ(p.header.id, 12u);
  EXPECT_EQ(p.header.fsize, 100000u);
  EXPECT_EQ(p.header.save_mode, 2);
  EXPECT_EQ(p.header.segment16, 7);
  EXPECT_EQ(p.header.rcv_flags, kRcvFlagContinue);
  EXPECT_EQ(p.header.packet_size, 1400u);
  EXPECT_EQ(p.header.fdir, "news/today");
  EXPECT_EQ(p.header.fname, "news.txt");
  EXPECT_EQ(p.header.postcmd, "");
  EXPECT_FALSE(p.header.has_postcmd);

  h.postcmd = "/bin/done";
  b = header_bytes(h);
  ASSERT_EQ(b.size(), kHeaderPacketSizeWithPostcmd);
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.length, kHeaderLengthWithPostcmd);
  EXPECT_EQ(p.header.postcmd, "/bin/done");
}

TEST(ChannelPacket, PostcmdOnlyWhenLengthSaysSo) {
  HeaderPacket h = sample_header();
  h.postcmd = "/bin/done";
  Bytes b = header_bytes(h);
  ByteWriter w(b);
  ChannelPacket p;
  w.U32(kPktLength, 272);  // bytes follow, but the length has no post-command
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.header.postcmd, "");
  w.U32(kPktLength, 273);
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.header.postcmd, "/bin/done");
  // ...and then the post-command's bytes must have arrived.
  EXPECT_FALSE(parse_channel_packet(std::span(b.data(), b.size() - 1), &p));
}

TEST(ChannelPacket, TextFieldOf128WithoutNul) {
  HeaderPacket h = sample_header();
  Bytes b = header_bytes(h);
  std::memset(b.data() + kHdrFdir, 'd', kTextField);
  ChannelPacket p;
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.header.fdir, std::string(128, 'd'));
  EXPECT_EQ(p.header.fname, "news.txt");
}

struct SegmentCase {
  int8_t save_mode;
  uint8_t seg0, seg1, high;
  uint32_t value;
  uint8_t segment;
  int8_t week;
};

TEST(ChannelPacket, SegmentAndWeekBySaveMode) {
  const SegmentCase cases[] = {
      {2, 0x00, 0x80, 1, 32768, 0, 0},  // 16-bit number counts as signed
      {0, 0x01, 0x00, 0, 1, 0, 0},
      {-1, 0xFF, 0xFF, 0, 0xFFFFFFFFu, 0, 0},  // -1, no high part
      {3, 0x05, 0x7F, 2, 131077, 5, 127},
      {4, 0x00, 0x80, 1, 65536, 0, -128},
      {5, 0xFF, 0x01, 0, 255, 255, 1},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "save_mode " << int(c.save_mode) << " bytes " << int(c.seg0)
                                    << "," << int(c.seg1));
    Bytes b = header_bytes(sample_header());
    b[kHdrSaveMode] = uint8_t(c.save_mode);
    b[kHdrSegment] = c.seg0;
    b[kHdrWeek] = c.seg1;
    b[kHdrSegmentHigh] = c.high;
    ChannelPacket p;
    ASSERT_TRUE(parse_channel_packet(b, &p));
    EXPECT_EQ(p.header.save_mode, c.save_mode);
    EXPECT_EQ(segment_value(p.header), c.value);
    EXPECT_EQ(p.header.segment, c.segment);
    EXPECT_EQ(p.header.week, c.week);
    // The writer puts the same bytes back.
    EXPECT_EQ(header_bytes(p.header), b);
  }
}

TEST(ChannelPacket, SegmentWait) {
  HeaderPacket h;
  h.save_mode = 3;
  h.segment = 0;
  h.segment_high = 1;
  EXPECT_TRUE(waits_for_next_segment(h));
  h.segment = 1;
  EXPECT_FALSE(waits_for_next_segment(h));
  h.segment = 0;
  h.segment_high = 0;
  EXPECT_FALSE(waits_for_next_segment(h));
}

TEST(ChannelPacket, DataRoundTrip) {
  Bytes payload(1400);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  Bytes b(kChannelPacketMax);
  b.resize(write_data_packet(b, 13, 5, 7000, payload));
  ASSERT_EQ(b.size(), 1420u);
  ChannelPacket p;
  ASSERT_TRUE(parse_channel_packet(b, &p));
  EXPECT_EQ(p.type, kPacketData);
  EXPECT_EQ(p.id, 13u);
  EXPECT_EQ(p.number, 5u);
  EXPECT_EQ(p.offset, 7000u);
  ASSERT_EQ(p.payload.size(), 1400u);
  EXPECT_EQ(p.payload.data(), b.data() + kPacketHeaderSize);  // no copy
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.payload.begin()));
  Bytes big(kMaxPayload + 1);
  EXPECT_EQ(write_data_packet(b, 1, 0, 0, big), 0u);
}

struct DropCase {
  const char* what;
  Bytes bytes;
};

Bytes raw_packet(uint32_t type, uint32_t offset, uint32_t length, size_t size) {
  Bytes b(size, 0);
  ByteWriter w(b);
  w.U32(kPktType, type);
  w.U32(kPktOffset, offset);
  w.U32(kPktLength, length);
  return b;
}

TEST(ChannelPacket, Dropped) {
  const DropCase cases[] = {
      {"type 256 (bytes 0,1,0,0)", raw_packet(256, 0, 0, 420)},
      {"type 2", raw_packet(2, 0, 0, 420)},
      {"shorter than the packet header", raw_packet(1, 0, 0, 19)},
      {"data length past the datagram", raw_packet(1, 0, 11, 30)},
      {"data length near 2^32", raw_packet(1, 0, 0xFFFFFFF0u, 40)},
      {"data offset 2^31", raw_packet(1, 0x80000000u, 10, 30)},
      {"header shorter than its fields", raw_packet(0, 0, 272, 291)},
      {"header with postcmd shorter than 420", raw_packet(0, 0, 400, 419)},
  };
  for (const DropCase& c : cases) {
    ChannelPacket p;
    EXPECT_FALSE(parse_channel_packet(c.bytes, &p)) << c.what;
  }
  ChannelPacket p;
  EXPECT_TRUE(parse_channel_packet(raw_packet(1, 0x7FFFFFFFu, 10, 30), &p));
  EXPECT_TRUE(parse_channel_packet(raw_packet(1, 0, 0, 20), &p));   // empty payload
  EXPECT_TRUE(parse_channel_packet(raw_packet(0, 0, 0, 292), &p));  // header: length unchecked
}

TEST(FilePairs, Ids) {
  EXPECT_FALSE(is_fec_id(12));
  EXPECT_TRUE(is_fec_id(13));
  EXPECT_EQ(pair_id(13), 12u);
  EXPECT_EQ(pair_id(12), 12u);
}

TEST(ServerWeek, CountsWholeWeeksFrom2003AndWraps) {
  struct tm tm {};
  tm.tm_year = 2003 - 1900;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  time_t start = mktime(&tm);
  EXPECT_EQ(server_week_number(start - 1), 0);
  EXPECT_EQ(server_week_number(start), 0);
  EXPECT_EQ(server_week_number(start + 604800 - 1), 0);
  EXPECT_EQ(server_week_number(start + 604800), 1);
  EXPECT_EQ(server_week_number(start + 128 * 604800), -128);
  EXPECT_EQ(server_week_number(start + 256 * 604800 + 3), 0);
  EXPECT_EQ(server_week_number(start + 257 * 604800), 1);
}

}  // namespace
}  // namespace norrel
