#include "reception/block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/file_io.h"
#include "platform/owned_file.h"
#include "reception/delivered_files.h"
#include "reception/delivery.h"
#include "reception/disk_guard.h"
#include "reception/file_names.h"
#include "reception/repair.h"

namespace norrel {
namespace {

// The fields of a header packet that a record takes.
struct HeaderView {
  uint32_t id;
  uint32_t fsize;
  int8_t save_mode;
  uint16_t segment16;  // the 16 bits at the segment offset, as received
  uint8_t segment_high;
  int8_t rcv_flags;
  uint32_t packet_size;
  std::string_view fdir, fname, postcmd;  // postcmd empty when not present
};

HeaderView view_of(const HeaderPacket& h) {
  HeaderView v{};
  v.id = h.id;
  v.fsize = h.fsize;
  v.save_mode = h.save_mode;
  v.segment16 = h.segment16;
  v.segment_high = h.segment_high;
  v.rcv_flags = static_cast<int8_t>(h.rcv_flags);
  v.packet_size = h.packet_size;
  v.fdir = h.fdir;
  v.fname = h.fname;
  v.postcmd = h.postcmd;
  return v;
}

// A pass ended hard (SIGKILL, power loss) can leave half a packet line at
// the end of its .SEQ; the next header block must not be glued onto it.
void cut_partial_line(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return;
  char buf[256];
  off_t pos = st.st_size;
  while (pos > 0) {
    off_t from = pos > off_t(sizeof buf) ? pos - off_t(sizeof buf) : 0;
    ssize_t n = pread(fd, buf, size_t(pos - from), from);
    if (n <= 0) return;
    for (ssize_t i = n - 1; i >= 0; --i)
      if (buf[i] == '\n') {
        if (from + i + 1 < st.st_size) (void)!ftruncate(fd, from + i + 1);
        return;
      }
    pos = from;
  }
  (void)!ftruncate(fd, 0);
}

}  // namespace

bool server_in_sync(int8_t week) {
  if (week == 0) return true;
  struct tm tm {};
  tm.tm_year = 2003 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  double reference = double(mktime(&tm)) + double(week) * 604800.0;
  double difference = std::fabs(double(reception_wall_now()) - reference);
  uint32_t weeks = static_cast<uint32_t>(static_cast<uint64_t>(difference / 604800.0) & 0xFF);
  // 255: the week count has wrapped and this clock is a little behind the
  // server's at a week boundary; one week behind is as good as one ahead.
  return weeks == 0 || weeks == 1 || weeks == 255;
}

namespace {

// An ignored header comes again with every repeat of it, and a hostile sender
// can invent new ones at line rate: each (reason, id) is logged once a minute,
// and a channel thread writes at most kIgnoredPerSecond such lines a second.
constexpr int kIgnoredPerSecond = 20;
constexpr int kIgnoredRemembered = 64;
// The reasons, each with its own once-a-minute slot per id.
enum IgnoredReason {
  kIgnoredControlChars,
  kIgnoredOutOfSync,
  kIgnoredBeingReceived,
  kIgnoredPacketSize,
  kIgnoredPathLength,
  kIgnoredSenderBound,
  kIgnoredRecordShare,
  kIgnoredTempOpen,
  kIgnoredSeqOpen,
  kIgnoredNoSlot,
  kIgnoredDelivered,
  kIgnoredNoMemory,
};

// Header packets with a smaller packet_size describe no real carousel; their
// packet lists would be mostly line feeds.
constexpr uint32_t kMinPacketSize = 64;

struct IgnoredLines {
  struct Seen {
    int reason;
    uint32_t id;
    int64_t at;
  } seen[kIgnoredRemembered] = {};
  int next = 0;
  int64_t second = 0;
  int lines = 0;
};
thread_local IgnoredLines t_ignored;

bool ignored_line_wanted(int reason, uint32_t id) {
  auto& [seen, next, second, lines] = t_ignored;
  int64_t now = reception_monotonic_now();
  for (const IgnoredLines::Seen& e : seen)
    if (e.at != 0 && e.reason == reason && e.id == id && now - e.at < 60) return false;
  if (now != second) {
    second = now;
    lines = 0;
  }
  if (++lines > kIgnoredPerSecond) return false;
  seen[next] = {reason, id, now == 0 ? 1 : now};
  next = (next + 1) % kIgnoredRemembered;
  return true;
}

// A temporary file of b was refused or failed to open: says which and why.
void log_open_failure(const RxBlock* b, const char* path, const OwnedFile& f, int reason) {
  if (!ignored_line_wanted(reason, b->id)) return;
  if (f.outcome == OwnedFile::kRefused)
    log_write(kLogErr, "file %s refused (%s) -> ignore transmission %u (start_block)",
              base_name(path).c_str(), f.reason.c_str(), b->id);
  else
    log_write(kLogErr, "file %s: open failed (%s) -> ignore transmission %u (start_block)",
              base_name(path).c_str(), f.reason.c_str(), b->id);
}

}  // namespace

void reset_ignored_header_lines() { t_ignored = IgnoredLines{}; }

void log_no_free_slot(uint32_t id, bool table_full) {
  if (!ignored_line_wanted(kIgnoredNoSlot, id)) return;
  if (table_full)
    log_write(kLogWarning, "create_block: all %d slots receiving -> ignore transmission %u",
              kBlockTableSize, id);
  else
    log_write(kLogWarning,
              "create_block: the slots of untrusted senders all receiving -> ignore "
              "transmission %u",
              id);
}

bool pass_already_delivered(const HeaderPacket& header) {
  FileIdentity f = file_identity(header);
  // A fresh pass begins the file anew: what was delivered may be replaced.
  // Its data file's header says so; the FEC file's may come after this very
  // pass has delivered the file.
  if (!(header.rcv_flags & 2)) {
    if (!f.fec) forget_delivered(f);
    return false;
  }
  if (!delivered_whole(f)) return false;
  if (ignored_line_wanted(kIgnoredDelivered, header.id))
    log_write(kLogInfo,
              "create_block: %s delivered whole -> skip continued pass of transmission %u",
              f.name.c_str(), header.id);
  return true;
}

void count_pass(const Station& st, const RxBlock& b, FileOutcome outcome, DeleteReason reason) {
  Health* health = st.health();
  if (!health) return;
  PassRecord r = pass_record_of(st.settings(), b);
  r.outcome = outcome;
  r.reason = reason;
  health->pass_finished(std::move(r));
}

void log_kernel_drops(const RxBlock& b, const char* op) {
  if (b.kernel_drops == 0) return;
  log_write(kLogWarning,
            "file %s: %s dropped by the kernel (receive buffer full) during its pass (%s)",
            base_name(b.temp_path).c_str(),
            count_text(b.kernel_drops, "datagram", "datagrams").c_str(), op);
}

bool table_admits(const Station& st, const RxBlock* table, uint32_t sender_addr_net,
                  const RxBlock* without) {
  bool free = false;
  uint64_t in_use = 0, untrusted = 0;
  for (int i = 0; i < kBlockTableSize; ++i) {
    if (table[i].in_use == 0 || &table[i] == without) {
      free = true;
      continue;
    }
    ++in_use;
    untrusted += !st.trusts(table[i].sender_addr);
  }
  // A slot of every table is kept for trusted senders: headers from others,
  // from however many addresses, never fill the table of a trusted channel.
  return free && trust_share(kBlockTableSize, st.trusts_anyone())
                     .admits(in_use, untrusted, 1, st.trusts(sender_addr_net));
}

RxBlock* create_block(Station& st, const HeaderPacket& header, RxBlock* table,
                      uint32_t sender_addr_net) {
  const ServiceConfig& settings = st.settings();
  const bool trusted = st.trusts(sender_addr_net);
  RxBlock* b = nullptr;
  for (int i = 0; i < kBlockTableSize && !b; ++i)
    if (table[i].in_use == 0) b = &table[i];
  if (!table_admits(st, table, sender_addr_net)) return nullptr;
  HeaderView h = view_of(header);
  if (has_control_chars(h.fdir) || has_control_chars(h.fname) || has_control_chars(h.postcmd)) {
    if (ignored_line_wanted(kIgnoredControlChars, h.id))
      log_write(kLogWarning, "create_block: control characters in header -> ignore transmission %u",
                h.id);
    return nullptr;
  }
  if (h.packet_size != 0 && h.packet_size < kMinPacketSize) {
    if (ignored_line_wanted(kIgnoredPacketSize, h.id))
      log_write(kLogWarning,
                "create_block: packet size %u below %u bytes -> ignore transmission %u",
                h.packet_size, kMinPacketSize, h.id);
    return nullptr;
  }
  // A cut name would be another file: the temporary name and its .SEQ fell
  // together once.
  std::string temp = temp_file_path(settings, h.id, h.save_mode);
  if (!temp_path_fits(temp)) {
    if (ignored_line_wanted(kIgnoredPathLength, h.id))
      log_write(kLogErr,
                "create_block: temporary path %s.SEQ longer than %zu characters -> ignore "
                "transmission %u",
                temp.c_str(), kPathArea - 1, h.id);
    return nullptr;
  }
  *b = RxBlock{};
  copy_text(b->fdir, h.fdir);
  size_t dl = strlen(b->fdir);
  if (dl > 0 && b->fdir[dl - 1] != '\\' && b->fdir[dl - 1] != '/') append_text(b->fdir, "\\");
  copy_text(b->fname, h.fname);
  copy_text(b->postcmd, h.postcmd.substr(0, kPostcmdMax));
  b->id = h.id;
  b->next_packet = 0;
  b->bytes_received = 0;
  b->fsize = h.fsize;
  b->packet_size = h.packet_size;
  b->save_mode = h.save_mode;
  b->rcv_flags = h.rcv_flags;
  b->segment = static_cast<int16_t>(h.segment16);
  b->segment_high = h.segment_high;
  b->temp_file = -1;
  b->started = 0;
  b->in_use = 1;
  b->created_time = reception_monotonic_now();
  b->sender_addr = sender_addr_net;
  b->path_refused = static_cast<int32_t>(
      record_destination_fault(settings, b->fdir, b->fname, b->id, b->save_mode, trusted));
  copy_text(b->temp_path, temp);
  make_parent_dirs(b->temp_path);
  if (b->save_mode > 2) {
    int8_t week = static_cast<int8_t>(h.segment16 >> 8);
    b->segment = static_cast<int16_t>(h.segment16 & 0xFF);
    if (!server_in_sync(week)) {
      if (ignored_line_wanted(kIgnoredOutOfSync, b->id))
        log_write(kLogWarning, "create_block: server out of sync -> ignore transmission %u", b->id);
      block_release(b);
      return nullptr;
    }
  }
  // Two records never write one file: another channel or thread may hold it.
  if (!temp_path_claim(b->temp_path)) {
    if (ignored_line_wanted(kIgnoredBeingReceived, b->id))
      log_write(kLogWarning, "create_block: %s is being received -> ignore transmission %u",
                base_name(b->temp_path).c_str(), b->id);
    block_release(b);
    return nullptr;
  }
  b->temp_registered = 1;
  // Trusted senders are bounded by their threads; a flood from anyone else
  // must not hold thousands of temporary files open.
  const bool counted = !trusted;
  if (counted && !sender_record_claim(b->sender_addr)) {
    if (ignored_line_wanted(kIgnoredSenderBound, b->id))
      log_write(kLogWarning,
                "create_block: sender %s holds %d open records -> ignore transmission %u",
                ipv4_text(b->sender_addr).c_str(), kRecordsPerSender, b->id);
    block_release(b);
    return nullptr;
  }
  b->sender_counted = counted;
  const TrustShare records = trust_share(records_bound(settings), st.trusts_anyone());
  if (!open_record_claim(trusted, records)) {
    if (ignored_line_wanted(kIgnoredRecordShare, b->id))
      log_write(kLogWarning,
                "create_block: %llu records open of %llu, %llu kept for TrustedSenders -> ignore "
                "transmission %u",
                static_cast<unsigned long long>(open_records_held()),
                static_cast<unsigned long long>(records.bound),
                static_cast<unsigned long long>(records.reserve), b->id);
    block_release(b);
    return nullptr;
  }
  b->record_counted = trusted ? 1 : 2;
  const RoomClaim claim{trusted, st.trusts_anyone()};
  if (!temp_space_admit(st.live().get()->MinFreeMB, b->id, b->fsize, b->temp_path,
                        (b->rcv_flags & 2) != 0, claim, &b->more_room_at)) {
    block_release(b);
    return nullptr;
  }
  st.status().post(std::string("receiving ") + display_name(b->fname, b->id));
  // A refused destination is never written into a .SEQ line either.
  if (b->save_mode >= 2 && !b->path_refused) {
    copy_text(b->seq_path, b->temp_path);
    append_text(b->seq_path, ".SEQ");
  }
  return b;
}

int start_block(Station& st, RxBlock* b) {
  // Every pass counts its packets afresh.
  if (!b->counted.reset(PacketMarks::numbers_for(b->fsize))) {
    if (ignored_line_wanted(kIgnoredNoMemory, b->id))
      log_write(kLogErr,
                "file %s: no memory to count %u packets -> ignore transmission %u "
                "(start_block)",
                base_name(b->temp_path).c_str(), PacketMarks::numbers_for(b->fsize), b->id);
    return 0;
  }
  std::string nak = std::string(b->temp_path) + ".NAK";
  unlink(nak.c_str());
  bool reopened = false;
  b->temp_file = -1;
  OwnedFile temp;
  temp.outcome = OwnedFile::kMissing;
  if (b->rcv_flags & 2) {
    temp = open_owned(b->temp_path, O_RDWR);
    reopened = temp.outcome == OwnedFile::kOpened;
  }
  if (temp.outcome == OwnedFile::kMissing) temp = create_owned(b->temp_path, O_WRONLY, 0644);
  if (temp.outcome != OwnedFile::kOpened) {
    log_open_failure(b, b->temp_path, temp, kIgnoredTempOpen);
    return 0;
  }
  b->temp_file = temp.fd;
  b->bytes_received = 0;
  b->started = 1;
  if (b->save_mode >= 2 && b->seq_path[0]) {
    // Old packet lines may vouch only for bytes that are still in the file.
    OwnedFile seq;
    seq.outcome = OwnedFile::kMissing;
    if (reopened) seq = open_owned(b->seq_path, O_RDWR | O_APPEND);
    if (seq.outcome == OwnedFile::kMissing)
      seq = create_owned(b->seq_path, O_WRONLY | O_APPEND, 0644);
    if (seq.outcome != OwnedFile::kOpened) {
      log_open_failure(b, b->seq_path, seq, kIgnoredSeqOpen);
      block_release(b);
      return 0;
    }
    b->seq_file = seq.fd;
    if (reopened) cut_partial_line(b->seq_file);
    // The header block is on disk before the first line of its pass.
    // A .SEQ without its header block is read as one without packets.
    (void)write_seq_header(b->seq_file, *b, reception_wall_now(), st.receiver_uid());
    log_write(kLogDebug, "file %s start: %s%s, %u bytes (start_block)",
              base_name(b->temp_path).c_str(), b->fdir, b->fname, b->fsize);
  }
  return 1;
}

bool block_packet_fits(const RxBlock& b, const ChannelPacket& pkt) {
  return pkt.offset < 0x80000000u && uint64_t(pkt.offset) + pkt.length <= b.fsize &&
         b.counted.holds(pkt.number);
}

bool block_count_packet(RxBlock* b, const ChannelPacket& pkt) {
  // A repeated packet was counted when it first came, however late that was.
  if (!b->counted.holds(pkt.number) || !b->counted.mark(pkt.number)) return false;
  b->bytes_received += pkt.length;
  if (pkt.number >= b->next_packet) b->next_packet = pkt.number + 1;
  ++b->packets_received;
  b->largest_packet = std::max(b->largest_packet, pkt.length);
  return b->save_mode >= 2 && b->seq_file >= 0;
}

void block_list_packet(RxBlock* b, uint32_t number, uint32_t length) {
  seq_add_line(b, number, length);
}

Status block_write_payloads(RxBlock* b, iovec* iov, int count, off_t offset) {
  if (b->close_failed || b->temp_file < 0) return Status::Error("pwritev", EBADF);
  while (count > 0) {
    ssize_t w = pwritev(b->temp_file, iov, std::min(count, IOV_MAX), offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Status::Error("pwritev", errno);
    size_t left = size_t(w);
    offset += w;
    // Short write: step over what went out, then write the rest.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      // A write that takes nothing more is a full disk.
      if (w == 0 && iov->iov_len > 0) return Status::Error("pwritev", ENOSPC);
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Status::Ok();
}

bool block_room_for_more(Station& st, RxBlock* b) {
  if (b->bytes_received < b->more_room_at) return true;
  if (temp_space_more(st.live().get()->MinFreeMB, b->id, b->fsize, b->temp_path, b->bytes_received,
                      &b->more_room_at))
    return true;
  count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kOther);
  block_release(b);
  return false;
}

int block_write_packet(Station& st, RxBlock* b, const ChannelPacket& pkt) {
  if (b->close_failed || b->temp_file < 0) return 0;
  if (!block_packet_fits(*b, pkt)) return 1;  // dropped, not a failure of the pass
  if (!block_room_for_more(st, b)) return 1;  // the pass is discarded, the record released
  if (!pwrite_all(b->temp_file, pkt.payload.data(), pkt.length, off_t(pkt.offset))) return 0;
  if (block_count_packet(b, pkt)) {
    block_list_packet(b, pkt.number, pkt.length);
    // A line that failed is dropped: the .SEQ then lists less, never more.
    (void)seq_flush(b);
  }
  if (b->bytes_received == b->fsize) block_clear_file(st, b);
  return 1;
}

int block_clear_file(Station& st, RxBlock* b) {
  double duration = double(b->last_packet_time - b->created_time);
  if (duration < 1) duration = 1;
  std::string name = base_name(b->temp_path);
  if (close(b->temp_file) != 0) {
    log_write(kLogErr, "block_clear_file: fclose %m, %s", name.c_str());
    // The bytes may not have reached the disk: discard the pass, never touch
    // the descriptor again.
    b->temp_file = -1;
    b->close_failed = 1;
    unlink(b->temp_path);
    if (b->seq_file >= 0) {
      close(b->seq_file);
      b->seq_file = -1;
      unlink(b->seq_path);
    }
    b->started = 0;
    count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kOther);
    block_release(b);
    return 0;
  }
  b->temp_file = -1;
  if (b->seq_file >= 0) {
    (void)seq_flush(b);
    close(b->seq_file);
    b->seq_file = -1;
  }
  b->started = 0;
  uint32_t kbps = static_cast<uint32_t>(double(b->bytes_received) * 8.0 / (duration * 1024.0));
  bool complete = b->bytes_received == b->fsize;
  if (complete)
    log_write(kLogInfo, "file %s complete: %s%s, %u KB (%u kbps) (block_clear_file)", name.c_str(),
              b->fdir, b->fname, b->bytes_received / 1024, kbps);
  else
    log_write(kLogInfo, "file %s timed out: %s%s, %u of %u KB (%u kbps) (block_clear_file)",
              name.c_str(), b->fdir, b->fname, b->bytes_received / 1024, b->fsize / 1024, kbps);
  log_kernel_drops(*b, "block_clear_file");
  // A repeat cut short never replaces the whole file delivered before it.
  if (!complete && (b->rcv_flags & 2) && b->save_mode != 0 && b->save_mode != 3 &&
      b->save_mode != 4 && delivered_whole(file_identity(*b))) {
    unlink(b->temp_path);
    if (b->seq_path[0]) unlink(b->seq_path);
    log_write(kLogInfo, "file %s deleted (%s%s delivered whole before) (block_clear_file)",
              name.c_str(), b->fdir, b->fname);
    count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kAlreadyDelivered);
    block_release(b);
    return 1;
  }
  switch (b->save_mode) {
    case 0:
      if (complete) {
        block_file_move(st, b);
      } else {
        unlink(b->temp_path);
        log_write(kLogInfo, "file %s deleted (save_mode=ISSECURE) (block_clear_file)",
                  name.c_str());
        count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kSaveMode);
      }
      break;
    case 3:
    case 4:
      start_repair(st, b);
      break;
    default:
      block_file_move(st, b);
      break;
  }
  block_release(b);
  return 1;
}

namespace {

// One delivery of block_file_move: done in the receiver thread, or by a copy
// worker when the destination lies on another file system. It holds the
// claim of its temporary file until it is done.
struct BlockDelivery {
  std::string name;  // base_name(temp_path)
  std::string temp_path;
  std::string seq_path;  // empty: no .SEQ goes along
  Destination dest;
  DeliveryDir dir;  // !ok(): it could not be made, a failed move
  std::string postcmd;
  uint32_t id = 0;
  uint32_t sender = 0;
  bool claimed = false;
  bool whole = false;  // every byte arrived: remembered once delivered
  FileIdentity file;
  Health* health = nullptr;  // counts the outcome into pass
  PassRecord pass;
};

void count_delivery(BlockDelivery& d, FileOutcome outcome, DeleteReason reason) {
  if (!d.health) return;
  d.pass.outcome = outcome;
  d.pass.reason = reason;
  d.health->pass_finished(std::move(d.pass));
}

// Moves the file and then its .SEQ, syncs the directory, logs, runs the
// post-command and posts the status. kMoveNeedsCopy (only without may_copy):
// nothing done yet; kMoveStopped: the files are kept.
int finish_delivery(Station& st, BlockDelivery& d, bool may_copy, const std::stop_token& stop) {
  const char* op = "block_file_move";
  const DeliveryDir* dir = d.dir.ok() ? &d.dir : nullptr;
  bool synced = false;
  if (!may_copy && dir) {
    // The .SEQ is on its way to the disk before the file is synced: one
    // journal commit then covers the pair.
    if (!d.seq_path.empty()) start_writeback(d.seq_path.c_str());
    synced = sync_file(d.temp_path.c_str()).ok() &&
             (d.seq_path.empty() || sync_file(d.seq_path.c_str()).ok());
  }
  DeliveryMove m =
      move_file_and_seq(d.temp_path.c_str(), d.seq_path.empty() ? nullptr : d.seq_path.c_str(), dir,
                        d.dest.leaf, may_copy, stop, synced);
  int result = m.file_result;
  if (m.outcome == DeliveryOutcome::kNeedsCopy) return result;
  if (m.outcome == DeliveryOutcome::kStopped) {
    // Shutdown: the files stay in TempDir for a later pass.
    log_kept_for_later_pass(d.name, op);
    if (d.claimed) temp_path_unclaim(d.temp_path.c_str());
    count_delivery(d, FileOutcome::kKept, DeleteReason::kNone);
    return result;
  }
  if (result != 0) unlink(d.temp_path.c_str());
  // A .SEQ is never delivered without the file it describes.
  if (!d.seq_path.empty() && m.outcome != DeliveryOutcome::kMoved) unlink(d.seq_path.c_str());
  bool seq_failed = m.outcome == DeliveryOutcome::kSeqFailed;
  if (result == 0) sync_dir(d.dir);
  const std::string& dest = d.dest.path;
  if (result == 0)
    log_write(kLogInfo, "file %s successfully moved to %s (%s)", d.name.c_str(), dest.c_str(), op);
  else
    log_write(kLogErr, "file %s deleted (move failed to %s) (%s)", d.name.c_str(), dest.c_str(),
              op);
  if (seq_failed)
    log_write(kLogErr, "file %s deleted (move failed to %s.SEQ) (%s)",
              base_name(d.seq_path).c_str(), dest.c_str(), op);
  if (d.claimed) temp_path_unclaim(d.temp_path.c_str());
  if (result == 0 && d.whole) remember_delivered_whole(d.file);
  if (result == 0)
    count_delivery(d, d.pass.outcome, DeleteReason::kNone);
  else
    count_delivery(d, FileOutcome::kDeleted, DeleteReason::kMoveFailed);
  if (!d.postcmd.empty())
    run_post_command(st, post_command_line(d.postcmd.c_str(), "?", dest, d.id), d.sender, op);
  if (result == 0)
    st.status().post(d.temp_path + " done");
  else
    st.status().post(d.name + " failed");
  return result;
}

void hand_to_copy_worker(Station& st, const std::shared_ptr<BlockDelivery>& d) {
  run_on_copy_worker(
      st.stop(), [&st, d](std::stop_token stop) { finish_delivery(st, *d, true, stop); },
      st.trusts(d->sender));
}

}  // namespace

int block_file_move(Station& st, RxBlock* b) {
  const ServiceConfig& settings = st.settings();
  std::string name = base_name(b->temp_path);
  std::string shown = destination_path(settings, b->fdir) + b->fname;
  bool with_seq = b->save_mode >= 2 && b->seq_path[0];
  auto d = std::make_shared<BlockDelivery>();
  DestinationFault fault = plan_destination(settings, b->fdir, b->fname, b->save_mode >= 2,
                                            &d->dest, st.trusts(b->sender_addr));
  if (fault == DestinationFault::kNone && b->path_refused)
    fault = b->path_refused == static_cast<int32_t>(DestinationFault::kTooLong)
                ? DestinationFault::kTooLong
                : DestinationFault::kUnsafe;
  if (fault == DestinationFault::kNone &&
      open_destination_dir(settings, d->dest, b->save_mode >= 2, &d->dir) == DirResult::kUnsafe)
    fault = DestinationFault::kUnsafe;
  if (fault != DestinationFault::kNone) {
    unlink(b->temp_path);
    if (b->save_mode >= 2 && b->seq_path[0]) unlink(b->seq_path);
    log_destination_refused(fault, name, shown, "block_file_move");
    st.status().post(name + " failed");
    count_pass(st, *b, FileOutcome::kDeleted, DeleteReason::kUnsafeDestination);
    return -1;
  }
  d->name = name;
  d->temp_path = b->temp_path;
  if (with_seq) d->seq_path = b->seq_path;
  d->postcmd = b->postcmd;
  d->id = b->id;
  d->sender = b->sender_addr;
  d->whole = b->bytes_received == b->fsize;
  d->file = file_identity(*b);
  d->health = st.health();
  if (d->health) {
    d->pass = pass_record_of(settings, *b);
    d->pass.destination = d->dest.path;
    d->pass.outcome =
        b->bytes_received == b->fsize ? FileOutcome::kDelivered : FileOutcome::kWithErrors;
  }
  // A copy takes as long as the file is big: never in the receive loop. The
  // worker holds the claim of the temporary file until it is delivered.
  bool copy = d->dir.ok() && on_other_file_system(d->temp_path.c_str(), d->dir);
  int result = copy ? kMoveNeedsCopy : finish_delivery(st, *d, false, std::stop_token());
  if (result != kMoveNeedsCopy) return result;
  d->claimed = b->temp_registered != 0;
  b->temp_registered = 0;
  temp_space_release(b->temp_path);  // written whole: nothing more is promised
  hand_to_copy_worker(st, d);
  return 0;
}

void start_repair(Station& st, const RxBlock* b) {
  // While the pair's other file is still being received, its end starts the
  // repair. Deciding here, before the thread starts, keeps a pair whose
  // records end together (one sweep) from being repaired twice.
  bool waits_for_segment = b->segment == 0 && b->segment_high != 0;
  std::string other = temp_file_path(st.settings(), b->id ^ 1u, b->save_mode);
  if (!waits_for_segment && temp_path_held(other.c_str())) {
    log_write(kLogDebug,
              "file %s: %s still being received -> repair left to its end (norreldRepairFile)",
              base_name(b->temp_path).c_str(), base_name(other).c_str());
    st.status().notify();
    return;
  }
  RxBlock copy = *b;
  // The copy owns no files.
  copy.temp_file = -1;
  copy.seq_file = -1;
  copy.seq_pending = 0;
  copy.temp_registered = 0;
  copy.sender_counted = 0;
  copy.record_counted = 0;
  bool started = worker_start(
      WorkerKind::kRepair, [&st, copy](std::stop_token stop) { norreldRepairFile(st, stop, copy); },
      st.settings().MaxRepairs);
  if (!started) {
    if (st.stop().raised()) {
      log_write(kLogInfo, "file %s kept for a later pass (start_repair)",
                base_name(copy.temp_path).c_str());
      count_pass(st, *b, FileOutcome::kKept, DeleteReason::kNone);
      return;
    }
    // No worker free: repair here rather than leave the pair behind.
    norreldRepairFile(st, std::stop_token(), copy);
  }
}

}  // namespace norrel
