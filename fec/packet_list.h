// Packet lists: a .SEQ file read into memory, a cursor that walks its bytes,
// the marking of an FEC block's lost positions, the repair report appended to
// the .SEQ file and the .NAK list of packets still missing.
//
// Byte model: the entries of a list follow one another without gaps. A missing
// entry (0) is as long as the nearest received entry before it, or the list's
// packet size when none before it was received.
//
// Thread contract: a list and its cursors belong to one repair; the functions
// keep no other state, so different lists may be used from different threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace norrel {

struct PacketList {
  uint32_t packet_size = 0;       // length of a missing entry with no received entry before it
  std::vector<uint32_t> entries;  // received length per packet number; 0 = not received
  uint32_t count = 0;             // entries.size(), 0 after release
  std::string path;               // the .SEQ file it was read from; the report goes there
};

// A position in the byte model of a list. Invalid while count is 0 or entry
// has passed the last entry.
struct PacketCursor {
  uint32_t count = 0;      // copied from the list at start; 0 = invalid
  uint32_t entry = 0;      // entry the cursor stands on
  uint32_t length = 0;     // length taken for that entry
  uint32_t remaining = 0;  // bytes of the entry not yet consumed
  const PacketList* list = nullptr;
};

// Reads the .SEQ file at path into list (which should be empty). Data lines
// are "<number>\t<length>"; other lines are ignored. packet_size 0 takes the
// largest length among the first three data lines (1 when all are 0). The
// table has file_size / packet size + 2 entries; numbers beyond are ignored.
// Never fails: an unreadable file, a table too large to allocate or one of
// more than 2^24 entries gives a list without entries.
void read_packet_list(const char* path, uint32_t file_size, uint32_t packet_size, PacketList& list);

// The same parse over text already in memory (path is only stored).
void parse_packet_list(const char* text, size_t size, const char* path, uint32_t file_size,
                       uint32_t packet_size, PacketList& list);

// The fsize of the last header block ("fsize=<n>;" lines, n read as a signed
// 32-bit number and kept as its bit pattern) in a .SEQ file open for
// reading, read from where it stands to its end. False when no line has that
// form.
bool read_seq_fsize(std::FILE* seq, uint32_t* fsize);

// Frees the entry table; count becomes 0.
void release_packet_list(PacketList& list);

void packet_cursor_attach(PacketCursor& cursor, const PacketList* list);
// false (cursor stays invalid) when the list is missing or empty; else the
// cursor stands on entry 0.
bool packet_cursor_start(PacketCursor& cursor);
bool packet_cursor_valid(const PacketCursor& cursor);
// false once the cursor has passed the last entry (entry == count then).
bool packet_cursor_next(PacketCursor& cursor);
// Consumes up to bytes bytes; returns how many were consumed.
uint64_t packet_cursor_skip(PacketCursor& cursor, uint64_t bytes);

// Marks positions first..last-1 of a block in index: index[p] = p when present,
// -1 when lost. The positions hold packets of psz bytes that together cover
// `bytes` bytes of the file walked by cursor, which continues where the
// previous block left it. Returns the number of lost packets met (a position
// overlapped by two missing entries counts twice).
uint32_t map_block_positions(int32_t* index, uint32_t first, uint32_t last, uint32_t psz,
                             uint64_t bytes, PacketCursor& cursor);

// Appends the repair report to list.path after a repair: "# packets repaired: \n",
// then "%u\t%u\n" for every missing entry whose blocks all have a nonzero
// length (and marks it received in list), "# could not repair packet: \t%u\t%u\n"
// for the others, and "# lost all packets from position %u ... %u\n" when the
// list ends before file_size. block_lengths has block_count entries (0 = the
// block failed). Entries that lie wholly at or past file_size are not reported.
// Nothing is written when no entry is missing or the file cannot be opened.
void write_repair_report(PacketList& list, const uint32_t* block_lengths, uint32_t block_count,
                         uint64_t block_bytes, uint32_t file_size);

// Writes nak_path: one "%lu\n" line per packet of the data file (in increasing
// order) without a received entry in the .SEQ file at seq_path. file_size 0
// takes the size of data_path; packet_size 0 takes the list's packet size. An
// existing nak_path is emptied first; a new one is created only when a packet
// is missing. At most 65,536 lines: the rest are left out with "file %s NAK
// list cut to %llu of %llu missing packets (write_nak_list)" at priority 4. A
// file of more than 2^24 packets gets no lines. Write errors are not reported.
void write_nak_list(const char* data_path, const char* seq_path, const char* nak_path,
                    uint32_t file_size, uint32_t packet_size);

}  // namespace norrel
