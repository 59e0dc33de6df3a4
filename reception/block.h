// One transmission's pass at its ends: the start of a record from its header
// packet (create_block, start_block) and the end of its pass by save mode
// (block_clear_file: delivered through delivery.h, deleted, or handed to a
// repair thread). What comes between, the storage of its data packets, is the
// Receiver's (receiver.h).
//
// Results: the pass's operations give 1/0 and create_block a record or
// nullptr, as their callers expect; predicates give true for what they name.
//
// Thread contract: every operation runs in the receiver thread that owns the
// record (start_repair hands a copy to a repair worker). The station must
// outlive the workers these start.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/station.h"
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

// True when the server's week agrees with a clock that reads now (wall
// seconds); week 0 always does.
bool server_in_sync(int8_t week, time_t now);

// Opens the temporary file (and the .SEQ from save_mode 2, whose header
// block it writes at once), using only our own plain files; what stands
// there otherwise, and every failed open, is logged. 1 on success; on 0 the
// caller releases the record.
int start_block(Station& st, RxBlock* b);

// Lines about ignored headers are limited per channel thread (once a minute
// per reason and id, at most 20 a second, on the station's clock); this
// forgets what was logged (tests).
void reset_ignored_header_lines();

// The line of a header that found every slot it may take receiving
// (throttled as above): all of them, or (table_full false) those an
// untrusted sender may take.
void log_no_free_slot(const Station& st, uint32_t id, bool table_full);

// True when table has a slot that a header from sender_addr_net may take, as
// create_block takes it; with `without` counted as free.
bool table_admits(const Station& st, const RxBlock* table, uint32_t sender_addr_net,
                  const RxBlock* without = nullptr);

// True when the header begins a continued pass (rcv_flags bit 1) of a file
// this station delivered whole (delivered_files.h): the pass is to be
// skipped, and a line (throttled as above) says so. The data file's header of
// a fresh pass makes the station forget that the file was delivered.
bool pass_already_delivered(const Station& st, const HeaderPacket& header);

// Ends the pass: closes the files, logs size and throughput, then delivers
// (block_file_move), deletes or hands to a repair thread by save_mode, and
// frees the slot. 0 when the temporary file failed to close (the record is
// then discarded).
int block_clear_file(Station& st, RxBlock* b);

// The line of the datagrams that the kernel dropped on the channel's socket
// during b's pass, when there were any. op names the caller.
void log_kernel_drops(const RxBlock& b, const char* op);

// Starts a repair worker with a copy of b.
void start_repair(Station& st, const RxBlock* b);

}  // namespace norrel
