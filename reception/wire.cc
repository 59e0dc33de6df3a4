#include "reception/wire.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"

namespace norrel {
namespace {

template <size_t N>
void copy_field(char (&dst)[N], std::string_view s) {
  size_t n = std::min(s.size(), N - 1);
  if (n > 0) std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// Writers leave room for the NUL that ends every text.
std::string_view cut(std::string_view s, size_t width) {
  return s.substr(0, std::min(s.size(), width - 1));
}

}  // namespace

bool parse_control_message(std::span<const uint8_t> datagram, ControlMessage* m) {
  *m = ControlMessage{};
  std::span<const uint8_t> d = datagram.first(std::min(datagram.size(), kControlMessageMax));
  ByteReader r(d);
  uint8_t type;
  if (d.size() < kCtlPayload || !r.U8(kCtlType, &type) || !r.U32(kCtlUid, &m->uid)) return false;
  m->type = type;
  switch (type) {
    case kControlStart:
      if (!r.U32(kCtlGroup, &m->group) || !r.U32(kCtlPort, &m->port)) return false;
      break;
    case kControlCommand:
      copy_field(m->command, r.Text(kCtlCommand, kCtlCommandWidth));
      copy_field(m->arguments, r.Text(kCtlArguments, kCtlArgumentsWidth));
      break;
    case kControlInfo:
      copy_field(m->info, r.Text(kCtlInfo, kCtlInfoWidth));
      break;
    default:
      break;
  }
  std::memcpy(m->raw, d.data(), d.size());
  m->raw_size = d.size();
  return true;
}

size_t write_transmission_start(std::span<uint8_t> out, uint32_t uid, uint32_t group_host,
                                uint32_t port) {
  if (out.size() < kCtlStartSize) return 0;
  ByteWriter w(out);
  w.U32(kCtlType, kControlStart);
  w.U32(kCtlUid, uid);
  w.U32(kCtlGroup, group_host);
  w.U32(kCtlPort, port);
  return kCtlStartSize;
}

size_t write_command_message(std::span<uint8_t> out, uint32_t uid, std::string_view command,
                             std::string_view arguments) {
  std::string_view args = cut(arguments, kCtlArgumentsWidth);
  size_t size = kCtlArguments + args.size() + 1;
  if (out.size() < size) return 0;
  ByteWriter w(out);
  w.U32(kCtlType, kControlCommand);
  w.U32(kCtlUid, uid);
  w.Text(kCtlCommand, kCtlCommandWidth, cut(command, kCtlCommandWidth));
  w.Text(kCtlArguments, args.size() + 1, args);
  return size;
}

size_t write_online_info(std::span<uint8_t> out, uint32_t uid, std::string_view text) {
  std::string_view t = cut(text, kCtlInfoWidth);
  size_t size = kCtlInfo + t.size() + 1;
  if (out.size() < size) return 0;
  ByteWriter w(out);
  w.U32(kCtlType, kControlInfo);
  w.U32(kCtlUid, uid);
  w.Text(kCtlInfo, t.size() + 1, t);
  return size;
}

uint32_t segment_value(const HeaderPacket& h) {
  uint32_t high = uint32_t(h.segment_high) << 16;
  if (save_mode_checks_clock(h.save_mode)) return high + h.segment;
  return high + static_cast<uint32_t>(int32_t(static_cast<int16_t>(h.segment16)));
}

bool parse_channel_packet(std::span<const uint8_t> datagram, ChannelPacket* p) {
  *p = ChannelPacket{};
  ByteReader r(datagram);
  if (!r.U32(kPktType, &p->type) || !r.U32(kPktId, &p->id) || !r.U32(kPktNumber, &p->number) ||
      !r.U32(kPktOffset, &p->offset) || !r.U32(kPktLength, &p->length))
    return false;
  if (p->type == kPacketData) {
    if (p->length > datagram.size() - kPacketHeaderSize || p->offset > kMaxPacketOffset)
      return false;
    p->payload = r.Bytes(kPacketHeaderSize, p->length);
    return true;
  }
  if (p->type != kPacketHeader) return false;

  HeaderPacket& h = p->header;
  h.id = p->id;
  h.has_postcmd = p->length > kHeaderLength;
  size_t need = h.has_postcmd ? kHeaderPacketSizeWithPostcmd : kHeaderPacketSize;
  if (datagram.size() < need) return false;
  uint8_t save_mode = 0, segment_high = 0, rcv_flags = 0;  // all inside `need`
  r.U32(kHdrFsize, &h.fsize);
  r.U8(kHdrSaveMode, &save_mode);
  r.U16(kHdrSegment, &h.segment16);
  r.U8(kHdrSegmentHigh, &segment_high);
  r.U8(kHdrRcvFlags, &rcv_flags);
  r.U32(kHdrPacketSize, &h.packet_size);
  h.save_mode = static_cast<int8_t>(save_mode);
  h.segment_high = segment_high;
  h.rcv_flags = rcv_flags;
  if (save_mode_checks_clock(h.save_mode)) {
    h.segment = static_cast<uint8_t>(h.segment16 & 0xFF);
    h.week = static_cast<int8_t>(h.segment16 >> 8);
  }
  h.fdir = r.Text(kHdrFdir, kTextField);
  h.fname = r.Text(kHdrFname, kTextField);
  if (h.has_postcmd) h.postcmd = r.Text(kHdrPostcmd, kTextField);
  return true;
}

size_t write_header_packet(std::span<uint8_t> out, const HeaderPacket& h) {
  bool with_postcmd = h.has_postcmd || !h.postcmd.empty();
  size_t size = with_postcmd ? kHeaderPacketSizeWithPostcmd : kHeaderPacketSize;
  if (out.size() < size) return 0;
  std::memset(out.data(), 0, size);
  ByteWriter w(out);
  w.U32(kPktType, kPacketHeader);
  w.U32(kPktId, h.id);
  w.U32(kPktLength, with_postcmd ? kHeaderLengthWithPostcmd : kHeaderLength);
  w.U32(kHdrFsize, h.fsize);
  w.U8(kHdrSaveMode, static_cast<uint8_t>(h.save_mode));
  if (save_mode_checks_clock(h.save_mode)) {
    w.U8(kHdrSegment, h.segment);
    w.U8(kHdrWeek, static_cast<uint8_t>(h.week));
  } else {
    w.U16(kHdrSegment, h.segment16);
  }
  w.U8(kHdrSegmentHigh, h.segment_high);
  w.U8(kHdrRcvFlags, h.rcv_flags);
  w.U32(kHdrPacketSize, h.packet_size);
  w.Text(kHdrFdir, kTextField, cut(h.fdir, kTextField));
  w.Text(kHdrFname, kTextField, cut(h.fname, kTextField));
  if (with_postcmd) w.Text(kHdrPostcmd, kTextField, cut(h.postcmd, kTextField));
  return size;
}

size_t write_data_packet_header(std::span<uint8_t> out, uint32_t id, uint32_t number,
                                uint32_t offset, uint32_t length) {
  if (out.size() < kPacketHeaderSize) return 0;
  ByteWriter w(out);
  w.U32(kPktType, kPacketData);
  w.U32(kPktId, id);
  w.U32(kPktNumber, number);
  w.U32(kPktOffset, offset);
  w.U32(kPktLength, length);
  return kPacketHeaderSize;
}

size_t write_data_packet(std::span<uint8_t> out, uint32_t id, uint32_t number, uint32_t offset,
                         std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload || out.size() < kPacketHeaderSize + payload.size()) return 0;
  write_data_packet_header(out, id, number, offset, uint32_t(payload.size()));
  ByteWriter(out).Bytes(kPacketHeaderSize, payload);
  return kPacketHeaderSize + payload.size();
}

int8_t server_week_number(time_t t) {
  struct tm tm {};
  tm.tm_year = 2003 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  time_t start = mktime(&tm);
  if (t < start) return 0;
  uint64_t weeks = uint64_t(t - start) / 604800u;
  return static_cast<int8_t>(static_cast<uint8_t>(weeks & 0xFF));
}

}  // namespace norrel
