#include "reception/block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/text.h"
#include "core/trust.h"
#include "core/workers.h"
#include "platform/clock.h"
#include "platform/owned_file.h"
#include "reception/delivered_files.h"
#include "reception/delivery.h"
#include "reception/disk_guard.h"
#include "reception/file_names.h"
#include "reception/repair.h"

namespace norrel {
namespace {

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

bool ignored_line_wanted(const Station& st, int reason, uint32_t id) {
  auto& [seen, next, second, lines] = t_ignored;
  const int64_t now = st.clock().monotonic_seconds();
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
void log_open_failure(const Station& st, const RxBlock* b, const char* path, const OwnedFile& f,
                      int reason) {
  if (!ignored_line_wanted(st, reason, b->id)) return;
  if (f.outcome == OwnedFile::kRefused)
    log_write(kLogErr, "file %s refused (%s) -> ignore transmission %u (start_block)",
              base_name(path).c_str(), f.reason.c_str(), b->id);
  else
    log_write(kLogErr, "file %s: open failed (%s) -> ignore transmission %u (start_block)",
              base_name(path).c_str(), f.reason.c_str(), b->id);
}

// A header that no record takes: control characters in its texts, a packet
// size too small, or a temporary path (temp) too long for the path areas.
// Logged, throttled.
bool header_refused(const Station& st, const HeaderPacket& h, const std::string& temp) {
  if (has_control_chars(h.fdir) || has_control_chars(h.fname) || has_control_chars(h.postcmd)) {
    if (ignored_line_wanted(st, kIgnoredControlChars, h.id))
      log_write(kLogWarning, "create_block: control characters in header -> ignore transmission %u",
                h.id);
    return true;
  }
  if (h.packet_size != 0 && h.packet_size < kMinPacketSize) {
    if (ignored_line_wanted(st, kIgnoredPacketSize, h.id))
      log_write(kLogWarning,
                "create_block: packet size %u below %u bytes -> ignore transmission %u",
                h.packet_size, kMinPacketSize, h.id);
    return true;
  }
  // A cut name would be another file: the temporary name and its .SEQ fell
  // together once.
  if (!temp_path_fits(temp)) {
    if (ignored_line_wanted(st, kIgnoredPathLength, h.id))
      log_write(kLogErr,
                "create_block: temporary path %s.SEQ longer than %zu characters -> ignore "
                "transmission %u",
                temp.c_str(), kPathArea - 1, h.id);
    return true;
  }
  return false;
}

// Fills b from the header h, in use and created, with temp as its temporary
// path (whose folder is made).
void fill_record(const Station& st, const HeaderPacket& h, const std::string& temp,
                 uint32_t sender_addr_net, bool trusted, RxBlock* b) {
  *b = RxBlock{};
  copy_text(b->fdir, h.fdir);
  size_t dl = strlen(b->fdir);
  if (dl > 0 && b->fdir[dl - 1] != '\\' && b->fdir[dl - 1] != '/') append_text(b->fdir, "\\");
  copy_text(b->fname, h.fname);
  copy_text(b->postcmd, h.postcmd.substr(0, kPostcmdMax));
  b->id = h.id;
  b->fsize = h.fsize;
  b->packet_size = h.packet_size;
  b->save_mode = h.save_mode;
  b->rcv_flags = static_cast<int8_t>(h.rcv_flags);
  b->segment = static_cast<int16_t>(h.segment16);
  b->segment_high = h.segment_high;
  // The low byte is the segment; the high one the server's week.
  if (b->save_mode > 2) b->segment = static_cast<int16_t>(h.segment16 & 0xFF);
  b->in_use = 1;
  b->created_time = st.clock().monotonic_seconds();
  b->sender_addr = sender_addr_net;
  b->path_refused = static_cast<int32_t>(
      record_destination_fault(st.settings(), b->fdir, b->fname, b->id, b->save_mode, trusted));
  copy_text(b->temp_path, temp);
  make_parent_dirs(b->temp_path);
}

// What a started record holds while it receives: its temporary path, its
// place among its sender's records and among all open records, and room on
// TempDir. False when one is refused (logged, throttled); what b claimed
// until then is marked in it for block_release.
bool claim_record(const Station& st, RxBlock* b, bool trusted) {
  // Two records never write one file: another channel or thread may hold it.
  if (!temp_path_claim(b->temp_path)) {
    if (ignored_line_wanted(st, kIgnoredBeingReceived, b->id))
      log_write(kLogWarning, "create_block: %s is being received -> ignore transmission %u",
                base_name(b->temp_path).c_str(), b->id);
    return false;
  }
  b->temp_registered = 1;
  // Trusted senders are bounded by their threads; a flood from anyone else
  // must not hold thousands of temporary files open.
  const bool counted = !trusted;
  if (counted && !sender_record_claim(b->sender_addr)) {
    if (ignored_line_wanted(st, kIgnoredSenderBound, b->id))
      log_write(kLogWarning,
                "create_block: sender %s holds %d open records -> ignore transmission %u",
                ipv4_text(b->sender_addr).c_str(), kRecordsPerSender, b->id);
    return false;
  }
  b->sender_counted = counted;
  const TrustShare records = trust_share(records_bound(st.settings()), st.trusts_anyone());
  if (!open_record_claim(trusted, records)) {
    if (ignored_line_wanted(st, kIgnoredRecordShare, b->id))
      log_write(kLogWarning,
                "create_block: %llu records open of %llu, %llu kept for TrustedSenders -> ignore "
                "transmission %u",
                static_cast<unsigned long long>(open_records_held()),
                static_cast<unsigned long long>(records.bound),
                static_cast<unsigned long long>(records.reserve), b->id);
    return false;
  }
  b->record_counted = trusted ? 1 : 2;
  const RoomClaim claim{trusted, st.trusts_anyone()};
  return temp_space_admit(st, st.live().get()->MinFreeMB, b->id, b->fsize, b->temp_path,
                          (b->rcv_flags & 2) != 0, claim, &b->more_room_at);
}

// A pass whose temporary file failed to close: its bytes may not have
// reached the disk. The pass is discarded, the descriptor never touched again.
void discard_unclosed(const Station& st, RxBlock* b) {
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
}

}  // namespace

bool server_in_sync(int8_t week, time_t now) {
  if (week == 0) return true;
  struct tm tm {};
  tm.tm_year = 2003 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  double reference = double(mktime(&tm)) + double(week) * 604800.0;
  double difference = std::fabs(double(now) - reference);
  uint32_t weeks = static_cast<uint32_t>(static_cast<uint64_t>(difference / 604800.0) & 0xFF);
  // 255: the week count has wrapped and this clock is a little behind the
  // server's at a week boundary; one week behind is as good as one ahead.
  return weeks == 0 || weeks == 1 || weeks == 255;
}

void reset_ignored_header_lines() { t_ignored = IgnoredLines{}; }

void log_no_free_slot(const Station& st, uint32_t id, bool table_full) {
  if (!ignored_line_wanted(st, kIgnoredNoSlot, id)) return;
  if (table_full)
    log_write(kLogWarning, "create_block: all %d slots receiving -> ignore transmission %u",
              kBlockTableSize, id);
  else
    log_write(kLogWarning,
              "create_block: the slots of untrusted senders all receiving -> ignore "
              "transmission %u",
              id);
}

bool pass_already_delivered(const Station& st, const HeaderPacket& header) {
  FileIdentity f = file_identity(header);
  // A fresh pass begins the file anew: what was delivered may be replaced.
  // Its data file's header says so; the FEC file's may come after this very
  // pass has delivered the file.
  if (!(header.rcv_flags & 2)) {
    if (!f.fec) forget_delivered(f);
    return false;
  }
  if (!delivered_whole(f, st.clock())) return false;
  if (ignored_line_wanted(st, kIgnoredDelivered, header.id))
    log_write(kLogInfo,
              "create_block: %s delivered whole -> skip continued pass of transmission %u",
              f.name.c_str(), header.id);
  return true;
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
  const bool trusted = st.trusts(sender_addr_net);
  RxBlock* b = nullptr;
  for (int i = 0; i < kBlockTableSize && !b; ++i)
    if (table[i].in_use == 0) b = &table[i];
  if (!table_admits(st, table, sender_addr_net)) return nullptr;
  std::string temp = temp_file_path(st.settings(), header.id, header.save_mode);
  if (header_refused(st, header, temp)) return nullptr;
  fill_record(st, header, temp, sender_addr_net, trusted, b);
  if (b->save_mode > 2 &&
      !server_in_sync(static_cast<int8_t>(header.segment16 >> 8), st.clock().wall_seconds())) {
    if (ignored_line_wanted(st, kIgnoredOutOfSync, b->id))
      log_write(kLogWarning, "create_block: server out of sync -> ignore transmission %u", b->id);
    block_release(b);
    return nullptr;
  }
  if (!claim_record(st, b, trusted)) {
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
    if (ignored_line_wanted(st, kIgnoredNoMemory, b->id))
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
  // Read and write: its payloads may be received through a shared mapping.
  if (temp.outcome == OwnedFile::kMissing) temp = create_owned(b->temp_path, O_RDWR, 0644);
  if (temp.outcome != OwnedFile::kOpened) {
    log_open_failure(st, b, b->temp_path, temp, kIgnoredTempOpen);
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
      log_open_failure(st, b, b->seq_path, seq, kIgnoredSeqOpen);
      block_release(b);
      return 0;
    }
    b->seq_file = seq.fd;
    if (reopened) cut_partial_line(b->seq_file);
    // The header block is on disk before the first line of its pass.
    // A .SEQ without its header block is read as one without packets.
    (void)write_seq_header(b->seq_file, *b, st.clock().wall_seconds(), st.receiver_uid());
    log_write(kLogDebug, "file %s start: %s%s, %u bytes (start_block)",
              base_name(b->temp_path).c_str(), b->fdir, b->fname, b->fsize);
  }
  return 1;
}

int block_clear_file(Station& st, RxBlock* b) {
  double duration = double(b->last_packet_time - b->created_time);
  if (duration < 1) duration = 1;
  std::string name = base_name(b->temp_path);
  if (close(b->temp_file) != 0) {
    log_write(kLogErr, "block_clear_file: fclose %m, %s", name.c_str());
    discard_unclosed(st, b);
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
      b->save_mode != 4 && delivered_whole(file_identity(*b), st.clock())) {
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
