// Data-channel datagrams: a parsed packet never points outside what arrived,
// and a parsed header packet survives a write and a second parse unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reception/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norrel::ChannelPacket p;
  if (!norrel::parse_channel_packet({data, size}, &p)) return 0;
  if (p.type == norrel::kPacketData) {
    if (p.payload.size() != p.length) __builtin_trap();
    if (p.payload.data() < data || p.payload.data() + p.payload.size() > data + size)
      __builtin_trap();
    if (p.offset > norrel::kMaxPacketOffset) __builtin_trap();
    return 0;
  }
  const norrel::HeaderPacket& h = p.header;
  auto inside = [&](std::string_view t) {
    return t.empty() || (reinterpret_cast<const uint8_t*>(t.data()) >= data &&
                         reinterpret_cast<const uint8_t*>(t.data()) + t.size() <= data + size);
  };
  if (!inside(h.fdir) || !inside(h.fname) || !inside(h.postcmd)) __builtin_trap();
  (void)norrel::segment_value(h);
  std::vector<uint8_t> out(norrel::kHeaderPacketSizeWithPostcmd);
  size_t n = norrel::write_header_packet(out, h);
  norrel::ChannelPacket q;
  if (n == 0 || !norrel::parse_channel_packet({out.data(), n}, &q)) return 0;
  if (q.header.fsize != h.fsize || q.header.save_mode != h.save_mode ||
      q.header.fname.substr(0, 127) != h.fname.substr(0, 127))
    __builtin_trap();
  return 0;
}
