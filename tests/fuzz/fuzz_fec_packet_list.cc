// .SEQ parsing and the walks over the list: bytes 0-1 give the file size,
// bytes 4-5 the packet size (0 = from the lines), bytes 6-7 the block shape;
// the rest is the file's text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fec/packet_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norrel;
  if (size < 8) return 0;
  uint32_t file_size = data[0] | data[1] << 8;
  uint32_t packet_size = data[4] | data[5] << 8;
  uint32_t k = 1 + data[6] % 32;
  uint32_t n = k + data[7] % 16;
  PacketList list;
  parse_packet_list(reinterpret_cast<const char*>(data + 8), size - 8, "/dev/null", file_size,
                    packet_size, list);
  if (list.count != list.entries.size() || list.packet_size == 0) abort();

  uint32_t psz = list.packet_size;
  uint64_t block_bytes = uint64_t{psz} * k;
  uint32_t blocks = static_cast<uint32_t>((file_size + block_bytes - 1) / block_bytes);
  if (blocks > 4096) blocks = 4096;
  PacketCursor cursor;
  packet_cursor_attach(cursor, &list);
  packet_cursor_start(cursor);
  std::vector<int32_t> index(n);
  std::vector<uint32_t> lengths(blocks);
  for (uint32_t j = 0; j < blocks; ++j) {
    uint32_t lost = map_block_positions(index.data(), 0, k, psz, block_bytes, cursor);
    for (uint32_t p = 0; p < k; ++p)
      if (index[p] != -1 && index[p] != static_cast<int32_t>(p)) abort();
    lengths[j] = lost % 2 ? 0 : 1;
  }
  PacketCursor skip;
  packet_cursor_attach(skip, &list);
  if (packet_cursor_start(skip) && packet_cursor_skip(skip, file_size) > file_size) abort();
  write_repair_report(list, lengths.data(), blocks, block_bytes, file_size);
  release_packet_list(list);
  return 0;
}
