// Datagram layouts of the control channel and of the data channels, with
// bounds-checked readers and the matching writers (for norrel-send and tests).
//
// Every integer is little-endian. Texts are fixed areas read up to their first
// NUL or their end. A reader takes nothing from bytes that were not received:
// a packet too short for its fields is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace norrel {

// ---- control channel ----------------------------------------------------

inline constexpr size_t kControlMessageMax = 384;
inline constexpr size_t kCtlType = 0, kCtlUid = 4, kCtlPayload = 8;
inline constexpr size_t kCtlGroup = 8, kCtlPort = 12, kCtlStartSize = 16;
inline constexpr size_t kCtlCommand = 8, kCtlCommandWidth = 128, kCtlArguments = 136,
                        kCtlArgumentsWidth = kControlMessageMax - kCtlArguments;
inline constexpr size_t kCtlInfo = 8, kCtlInfoWidth = kControlMessageMax - kCtlInfo;
static_assert(kCtlArguments + kCtlArgumentsWidth == 384 && kCtlArgumentsWidth == 248);

inline constexpr uint32_t kUidAll = 0xFFFFFFFFu;

// Dispatch is on byte 0 alone.
inline constexpr uint8_t kControlStart = 2, kControlCommand = 3, kControlInfo = 4;

// One control datagram, parsed, owning its texts (each thread gets a copy).
struct ControlMessage {
  uint8_t type = 0;  // byte 0
  uint32_t uid = 0;
  // type 2: group as a number whose high byte is the first dotted component.
  uint32_t group = 0;
  uint32_t port = 0;  // only the low 16 bits count
  // type 3 (command, arguments) and type 4 (info); NUL-terminated.
  char command[kCtlCommandWidth + 1] = {};
  char arguments[kCtlArgumentsWidth + 1] = {};
  char info[kCtlInfoWidth + 1] = {};
  // The datagram as received (at most kControlMessageMax bytes).
  uint8_t raw[kControlMessageMax] = {};
  size_t raw_size = 0;
};

// Fills *m from a received datagram (bytes past kControlMessageMax are not
// looked at). False when the datagram is too short for its type's fields:
// fewer than 8 bytes, or a transmission start shorter than 16. Unknown types
// parse (type and uid only); the listener ignores them.
bool parse_control_message(std::span<const uint8_t> datagram, ControlMessage* m);

// True when a message with this uid is meant for receiver_uid.
inline bool control_addressed_to(uint32_t uid, uint32_t receiver_uid) {
  return uid == kUidAll || uid == receiver_uid;
}

// Writers; each returns the datagram size, or 0 when out is too small.
// group_host: the group as a number, e.g. 0xEF000412 for 239.0.4.18.
size_t write_transmission_start(std::span<uint8_t> out, uint32_t uid, uint32_t group_host,
                                uint32_t port);
// Command text cut to 127 characters, arguments to 247; NUL-terminated.
size_t write_command_message(std::span<uint8_t> out, uint32_t uid, std::string_view command,
                             std::string_view arguments);
// Text cut to 375 characters; NUL-terminated.
size_t write_online_info(std::span<uint8_t> out, uint32_t uid, std::string_view text);

// ---- data channels --------------------------------------------------------

inline constexpr size_t kChannelPacketMax = 16500;
inline constexpr size_t kPktType = 0, kPktId = 4, kPktNumber = 8, kPktOffset = 12, kPktLength = 16,
                        kPacketHeaderSize = 20;
inline constexpr size_t kMaxPayload = kChannelPacketMax - kPacketHeaderSize;  // 16480

inline constexpr uint32_t kPacketHeader = 0, kPacketData = 1;

inline constexpr size_t kHdrFsize = 20, kHdrSaveMode = 24, kHdrSegment = 28, kHdrWeek = 29,
                        kHdrSegmentHigh = 30, kHdrRcvFlags = 31, kHdrPacketSize = 32, kHdrFdir = 36,
                        kHdrFname = 164, kHdrPostcmd = 292, kTextField = 128;
// Header packet sizes and length fields without and with the post-command.
inline constexpr size_t kHeaderPacketSize = kHdrPostcmd, kHeaderPacketSizeWithPostcmd = 420;
inline constexpr uint32_t kHeaderLength = 272, kHeaderLengthWithPostcmd = 400;
static_assert(kHdrFname + kTextField == kHdrPostcmd);
static_assert(kHdrPostcmd + kTextField == kHeaderPacketSizeWithPostcmd);
static_assert(kHeaderPacketSize - kPacketHeaderSize == kHeaderLength);

// Data packet offsets are signed 32-bit file positions on the receiver.
inline constexpr uint32_t kMaxPacketOffset = 0x7FFFFFFFu;

// rcv_flags bits.
inline constexpr uint8_t kRcvFlagKeepForCarousel = 1;  // unrepairable: keep, write .NAK
inline constexpr uint8_t kRcvFlagContinue = 2;         // reopen temp file, append to .SEQ

// Save modes.
inline constexpr int8_t kSaveModeSecure = 0;  // "ISSECURE": incomplete files are deleted
inline bool save_mode_has_seq(int8_t m) { return m >= 2; }
inline bool save_mode_checks_clock(int8_t m) { return m > 2; }
inline bool save_mode_repairs(int8_t m) { return m == 3 || m == 4; }

// The description of one file. Texts are views into the received datagram
// and are valid only as long as it is.
struct HeaderPacket {
  uint32_t id = 0;
  uint32_t fsize = 0;
  int8_t save_mode = 0;
  uint16_t segment16 = 0;  // the 16 bits at the segment offset, as received
  uint8_t segment = 0;     // save_mode > 2: the 8-bit segment number
  int8_t week = 0;         // save_mode > 2: server's week, 0 = no clock check
  uint8_t segment_high = 0;
  uint8_t rcv_flags = 0;
  uint32_t packet_size = 0;               // 0: not given
  std::string_view fdir, fname, postcmd;  // postcmd empty unless length > 272
  bool has_postcmd = false;               // length > 272
};

// segment_high * 65536 + segment number; a 16-bit number (save_mode 2 or
// less) counts as signed.
uint32_t segment_value(const HeaderPacket& h);
// save_mode 3/4: the repair waits for the next segment.
inline bool waits_for_next_segment(const HeaderPacket& h) {
  return h.segment == 0 && h.segment_high != 0;
}

struct ChannelPacket {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t number = 0;  // data packets
  uint32_t offset = 0;  // data packets
  uint32_t length = 0;
  std::span<const uint8_t> payload;  // data packets: view into the datagram
  HeaderPacket header;               // header packets
};

// Fills *p from a received datagram. False (the packet is dropped) for a
// type other than 0 or 1, fewer than 20 bytes, a header packet shorter than
// its fields (292 bytes, or 420 when length > 272), a data packet whose length
// exceeds the bytes received after the packet header, or one whose offset is
// 2^31 or more.
bool parse_channel_packet(std::span<const uint8_t> datagram, ChannelPacket* p);

// Writes a header packet: 292 bytes, or 420 when h.has_postcmd or postcmd is
// not empty. Segment bytes by save_mode: segment16 for 2 or less, segment and
// week for more. Texts cut to 127 characters. 0 when out is too small.
size_t write_header_packet(std::span<uint8_t> out, const HeaderPacket& h);
// The 20-byte packet header of a data packet (for scatter sends).
size_t write_data_packet_header(std::span<uint8_t> out, uint32_t id, uint32_t number,
                                uint32_t offset, uint32_t length);
// A whole data packet; 0 when out is too small or payload exceeds kMaxPayload.
size_t write_data_packet(std::span<uint8_t> out, uint32_t id, uint32_t number, uint32_t offset,
                         std::span<const uint8_t> payload);

// ---- file pairs -------------------------------------------------------------

// Data file under an even id, its FEC file under the next odd one; the FEC
// file's name is the data file's plus a four-character suffix.
inline constexpr size_t kFecNameSuffixLength = 4;
inline bool is_fec_id(uint32_t id) { return (id & 1u) != 0; }
inline uint32_t pair_id(uint32_t id) { return id & ~1u; }

// The server's week number at time t: the low 8 bits of the whole weeks since
// 1 January 2003 00:00 local time (0 before then), as a signed byte.
int8_t server_week_number(time_t t);

}  // namespace norrel
