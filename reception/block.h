// One transmission's pass: block start, packet storage, completion and
// delivery by save mode.
//
// Results: the pass's operations give 1/0, the move 0/-1/-2 and
// create_block a record or nullptr, as their callers expect; the helpers that
// write return a Status naming the failed call and its errno.
//
// Thread contract: every operation runs in the receiver thread that owns the
// record (start_repair hands a copy to a repair worker). The station must
// outlive the workers these start.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "core/health.h"
#include "core/station.h"
#include "platform/status.h"
#include "reception/delivery.h"
#include "reception/file_names.h"
#include "reception/rx_block.h"
#include "reception/wire.h"

namespace norrel {

// Claims the first free slot for the parsed header packet and fills it;
// created state. The record keeps copies of its texts, nothing of the
// datagram.
// Returns nullptr when no slot is free (for an untrusted sender: none but the
// one kept for trusted senders), the clock check fails, the header is
// unsafe, its packet_size is below 64 (0 is "not given" and taken), its
// temporary path would not fit the path area, its temporary file is held by
// another record, its sender address holds kRecordsPerSender records
// already, the open records leave none for it (records_bound), or TempDir
// cannot be promised its room (every reason but the first is logged,
// throttled).
RxBlock* create_block(Station& st, const HeaderPacket& header, RxBlock* table,
                      uint32_t sender_addr_net);

// True when the server's week agrees with this clock (0 always does).
bool server_in_sync(int8_t week);

// Opens the temporary file (and the .SEQ from save_mode 2, whose header
// block it writes at once), using only our own plain files; what stands
// there otherwise, and every failed open, is logged. 1 on success; on 0 the
// caller releases the record.
int start_block(Station& st, RxBlock* b);

// Stores the parsed data packet pkt of b at its offset, counts it (once per
// packet number, in any order), and ends the pass when the counted bytes
// reach fsize. A packet that does not fit b (block_packet_fits) is dropped.
// 1 on success, also when the pass was discarded for want of room on TempDir
// (block_room_for_more: b is released then); on 0 (an I/O error) the caller
// releases the record.
int block_write_packet(Station& st, RxBlock* b, const ChannelPacket& pkt);

// Lines about ignored headers are limited per channel thread (once a minute
// per reason and id, at most 20 a second); this forgets what was logged (tests).
void reset_ignored_header_lines();

// The line of a header that found every slot it may take receiving
// (throttled as above): all of them, or (table_full false) those an
// untrusted sender may take.
void log_no_free_slot(uint32_t id, bool table_full);

// True when table has a slot that a header from sender_addr_net may take, as
// create_block takes it; with `without` counted as free.
bool table_admits(const Station& st, const RxBlock* table, uint32_t sender_addr_net,
                  const RxBlock* without = nullptr);

// True when the header begins a continued pass (rcv_flags bit 1) of a file
// this station delivered whole (delivered_files.h): the pass is to be
// skipped, and a line (throttled as above) says so. The data file's header of
// a fresh pass makes the station forget that the file was delivered.
bool pass_already_delivered(const HeaderPacket& header);

// The parts of block_write_packet for a caller that gathers contiguous
// payloads of one record into one write: block_count_packet counts the packet
// (true when it is to be listed in the .SEQ), block_write_payloads writes
// count payloads that lie back to back in the file from offset (the failed
// write and its errno otherwise; EBADF for a record without its file), and
// block_list_packet writes the .SEQ line. A line
// is written only after its bytes, so a .SEQ never vouches for bytes that a
// crash kept from the file.
// True when pkt lies inside b's file and its number is one the file can have
// (one that b counts); anything else would grow the file past fsize or count
// bytes that were never written.
bool block_packet_fits(const RxBlock& b, const ChannelPacket& pkt);
bool block_count_packet(RxBlock* b, const ChannelPacket& pkt);
// Before a packet is stored: an untrusted pass that has received what it was
// promised room for asks for the next window (temp_space_more). False: there
// is none; the pass has been discarded (counted, logged) and b released.
bool block_room_for_more(Station& st, RxBlock* b);
Status block_write_payloads(RxBlock* b, iovec* iov, int count, off_t offset);
void block_list_packet(RxBlock* b, uint32_t number, uint32_t length);

// Ends the pass: closes the files, logs size and throughput, then delivers,
// deletes or hands to a repair thread by save_mode, and frees the slot.
// 0 when the temporary file failed to close (the record is then discarded).
int block_clear_file(Station& st, RxBlock* b);

// Moves the temporary file (and its .SEQ from save_mode 2) to its destination
// and runs the post-command. Result of the move: 0, -1 or -2. A destination on
// another file system than TempDir is handed to a copy worker, which then
// moves, logs, runs the post-command and posts the status (0 is returned);
// the claim of the temporary file passes from b to that worker.
int block_file_move(Station& st, RxBlock* b);

// Hands the pass of b with its outcome to st.health(), when there is one.
void count_pass(const Station& st, const RxBlock& b, FileOutcome outcome, DeleteReason reason);
// The line of the datagrams that the kernel dropped on the channel's socket
// during b's pass, when there were any. op names the caller.
void log_kernel_drops(const RxBlock& b, const char* op);

// Starts a repair worker with a copy of b.
void start_repair(Station& st, const RxBlock* b);

}  // namespace norrel
