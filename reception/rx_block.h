// The reception record of one transmission, the block table of a receiver
// thread, the temporary file names, the sequence file (.SEQ), the counts of
// open records and the release of a record.
//
// Results: find_block gives a record or nullptr; the writers of the .SEQ give
// a Status naming the failed call and its errno; claims give false when their
// bound is reached.
//
// Thread contract: a block table and its records belong to one receiver
// thread. The per-sender and open-record counts are process-wide and safe
// from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/config.h"
#include "core/trust.h"
#include "platform/status.h"
#include "reception/packet_marks.h"

namespace norrel {

inline constexpr int kBlockTableSize = 8;
inline constexpr size_t kPathArea = 256;
inline constexpr size_t kPostcmdMax = 128;
// .SEQ lines wait here only until the write of their bytes has returned.
inline constexpr size_t kSeqLineBuffer = 4096;
// Records one data-channel sender address may hold open at once, over all
// receiver threads: a flood of headers from one source cannot hold more
// temporary files (two descriptors each) than this.
inline constexpr int kRecordsPerSender = 64;

struct RxBlock {
  uint32_t bytes_received = 0;
  uint32_t id = 0;
  uint32_t next_packet = 0;
  uint32_t fsize = 0;
  char fname[kPathArea] = {};
  char fdir[kPathArea] = {};
  char temp_path[kPathArea] = {};
  int temp_file = -1;  // descriptor while started, else -1
  int seq_file = -1;   // descriptor, save_mode 2 and above, while open
  char seq_path[kPathArea] = {};
  int32_t started = 0;
  int32_t in_use = 0;
  uint32_t packet_size = 0;
  int16_t segment = 0;
  int16_t segment_high = 0;
  int8_t save_mode = 0;
  int8_t rcv_flags = 0;
  char postcmd[kPostcmdMax + 1] = {};
  int64_t last_packet_time = 0;  // monotonic seconds
  int64_t created_time = 0;      // monotonic seconds
  // Additions of this implementation.
  uint32_t sender_addr = 0;     // header packet's source, network order (post-command trust)
  int32_t path_refused = 0;     // DestinationFault of fdir/fname (0: none)
  int32_t temp_registered = 0;  // temp_path is held in the registry
  int32_t close_failed = 0;     // temp_file failed to close; never touch it again
  int32_t sender_counted = 0;   // counts against sender_addr's kRecordsPerSender
  int32_t record_counted = 0;   // counts among the open records: 1 trusted, 2 untrusted
  // bytes_received at which the pass asks for more room on TempDir
  // (temp_space_more); UINT64_MAX: all it may write is promised.
  uint64_t more_room_at = UINT64_MAX;
  // The channel of the pass, and what it saw beyond its bytes, for the
  // station's Health. Set by the receiver after create_block.
  uint32_t channel_group = 0;  // host byte order
  uint16_t channel_port = 0;
  uint32_t packets_received = 0;  // packets counted in this pass
  uint32_t largest_packet = 0;    // longest payload counted, for a header without packet_size
  uint32_t kernel_drops = 0;      // dropped by the kernel on the channel's socket during the pass
  // The packet numbers counted in this pass (next_packet only tells the highest).
  PacketMarks counted;
  // .SEQ lines of bytes already written, not yet written themselves.
  uint32_t seq_pending = 0;
  char seq_lines[kSeqLineBuffer] = {};
};

// find_block: first slot (index order) in use with that id, or nullptr.
RxBlock* find_block(RxBlock* table, uint32_t id);

// TempDir + "norrel_<id>_<save_mode>.NORREL", save_mode widened with its sign.
// Never cut: the caller checks that it fits (temp_path_fits).
std::string temp_file_path(const ServiceConfig& settings, uint32_t id, int8_t save_mode);
// True when path and its .SEQ/.NAK companions fit a kPathArea area
// (temp_dir_leaves_room in core/config.h tells it for every id at once).
bool temp_path_fits(const std::string& path);

// Closes and deletes the files of a started record (a failed pass), drops the
// claim of its temporary path (disk_guard.h) and its counts and clears every
// field.
void block_release(RxBlock* b);

// Writes the .SEQ header block for b with the local time `when` in line 1
// and the receiver's uid, with one write(). The failed write and its errno
// otherwise (ENOSPC for a write that took nothing).
Status write_seq_header(int fd, const RxBlock& b, time_t when, uint32_t receiver_uid);
// Adds the packet line "%d\t%d\n" to b's pending lines (writing those first
// when the buffer is full). Call only once the packet's bytes are written.
void seq_add_line(RxBlock* b, uint32_t number, uint32_t length);
// Writes b's pending lines to its .SEQ with one write(). On an error, which
// it returns as write_seq_header does, the lines are dropped: a .SEQ may list
// less than the file holds, never more.
Status seq_flush(RxBlock* b);
// Formats "Www Mmm DD hh:mm:ss YYYY" of the local time when.
std::string seq_date_text(time_t when);
// segment_high * 65536 + segment, as the .SEQ file records it.
uint32_t segment_value(int16_t segment, int16_t segment_high);

// Count of open records per data-channel sender address (network order).
// claim fails when the sender holds kRecordsPerSender already.
bool sender_record_claim(uint32_t sender_addr_net);
void sender_record_unclaim(uint32_t sender_addr_net);
int sender_records_held(uint32_t sender_addr_net);

// Records open at once over all receiver threads, two descriptors each:
// every table full (MaxWorkers x kBlockTableSize; MaxWorkers 0, as in tests:
// no bound on the threads), and no more than the
// descriptor limit leaves room for (half of what is left beside 512 for
// sockets, connections and the log). Of them, untrusted senders' records
// together hold at most their share (trust_share), however many addresses
// they come from, so that a trusted record always has its descriptors.
uint64_t records_bound(const ServiceConfig& settings);
// claim fails when share does not admit one more record of that kind.
bool open_record_claim(bool trusted, const TrustShare& share);
void open_record_unclaim(bool trusted);
uint64_t open_records_held();

}  // namespace norrel
