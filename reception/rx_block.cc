#include "reception/rx_block.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "core/config.h"
#include "platform/file_io.h"
#include "platform/thread_annotations.h"
#include "reception/disk_guard.h"

namespace norrel {
namespace {

struct Registry {
  Mutex mu;
  std::map<uint32_t, int> per_sender GUARDED_BY(mu);  // no zero entries
  uint64_t records GUARDED_BY(mu) = 0;                // open in all
  uint64_t untrusted_records GUARDED_BY(mu) = 0;      // of those
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: detached workers
  return *r;
}

// write_all leaves errno alone when the file takes no more bytes.
Status write_whole(int fd, const char* p, size_t n) {
  errno = 0;
  if (write_all(fd, reinterpret_cast<const uint8_t*>(p), n)) return Status::Ok();
  return Status::Error("write", errno != 0 ? errno : ENOSPC);
}

}  // namespace

RxBlock* find_block(RxBlock* table, uint32_t id) {
  for (int i = 0; i < kBlockTableSize; ++i)
    if (table[i].in_use == 1 && table[i].id == id) return &table[i];
  return nullptr;
}

std::string temp_file_path(const ServiceConfig& settings, uint32_t id, int8_t save_mode) {
  char name[64];
  snprintf(name, sizeof name, "norrel_%u_%u.NORREL", id,
           static_cast<uint32_t>(static_cast<int32_t>(save_mode)));
  return std::string(settings.TempDir) + name;
}

bool temp_path_fits(const std::string& path) {
  return path.size() + sizeof(".SEQ") - 1 < kPathArea;
}

void block_release(RxBlock* b) {
  if (b->started == 1 && b->temp_file >= 0 && !b->close_failed) {
    if (close(b->temp_file) == 0) unlink(b->temp_path);
  }
  if (b->save_mode >= 2 && b->seq_file >= 0) {
    if (close(b->seq_file) == 0) unlink(b->seq_path);
  }
  if (b->temp_registered) {
    temp_space_release(b->temp_path);
    temp_path_unclaim(b->temp_path);
  }
  if (b->sender_counted) sender_record_unclaim(b->sender_addr);
  if (b->record_counted) open_record_unclaim(b->record_counted == 1);
  *b = RxBlock{};
}

std::string seq_date_text(time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  localtime_r(&when, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7],
           kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           tm.tm_year + 1900);
  return buf;
}

uint32_t segment_value(int16_t segment, int16_t segment_high) {
  return static_cast<uint32_t>(int32_t(segment_high) * 65536 + int32_t(segment));
}

Status write_seq_header(int fd, const RxBlock& b, time_t when, uint32_t receiver_uid) {
  // fname, fdir and postcmd are bounded by their areas: the block fits.
  char buf[2 * kPathArea + kPostcmdMax + 512];
  int n = snprintf(buf, sizeof buf,
                   "# %s\n"
                   "uid=%u;\n"
                   "id=%u;\n"
                   "segment=%u;\n"
                   "fname=%s;\n"
                   "fdir=%s;\n"
                   "fsize=%ld;\n"
                   "packet_size=%u;\n"
                   "save_mode=%i;\n"
                   "rcv_flags=%i;\n"
                   "postcmd=%s;\n"
                   "# received segments:\n",
                   seq_date_text(when).c_str(), receiver_uid, b.id,
                   segment_value(b.segment, b.segment_high), b.fname, b.fdir,
                   static_cast<long>(static_cast<int32_t>(b.fsize)), b.packet_size,
                   static_cast<int>(b.save_mode), static_cast<int>(b.rcv_flags), b.postcmd);
  if (n <= 0 || size_t(n) >= sizeof buf) return Status::Error("snprintf", EOVERFLOW);
  return write_whole(fd, buf, size_t(n));
}

namespace {

// "%d" of v at p; returns the end. Per datagram: no stdio here.
char* put_signed(char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) *p++ = digits[--n];
  return p;
}

}  // namespace

void seq_add_line(RxBlock* b, uint32_t number, uint32_t length) {
  if (b->seq_file < 0) return;
  // Two numbers of at most 11 characters, a tab and a line feed.
  // A failed write drops the waiting lines, never this one.
  if (kSeqLineBuffer - b->seq_pending < 24) (void)seq_flush(b);
  char* p = b->seq_lines + b->seq_pending;
  p = put_signed(p, static_cast<int32_t>(number));
  *p++ = '\t';
  p = put_signed(p, static_cast<int32_t>(length));
  *p++ = '\n';
  b->seq_pending = uint32_t(p - b->seq_lines);
}

Status seq_flush(RxBlock* b) {
  uint32_t n = b->seq_pending;
  b->seq_pending = 0;
  if (n == 0 || b->seq_file < 0) return Status::Ok();
  return write_whole(b->seq_file, b->seq_lines, n);
}

bool sender_record_claim(uint32_t sender_addr_net) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  int& n = r.per_sender[sender_addr_net];
  if (n >= kRecordsPerSender) return false;
  ++n;
  return true;
}

void sender_record_unclaim(uint32_t sender_addr_net) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.per_sender.find(sender_addr_net);
  if (it != r.per_sender.end() && --it->second <= 0) r.per_sender.erase(it);
}

int sender_records_held(uint32_t sender_addr_net) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.per_sender.find(sender_addr_net);
  return it == r.per_sender.end() ? 0 : it->second;
}

uint64_t records_bound(const ServiceConfig& settings) {
  static const uint64_t by_descriptors = [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    const uint64_t spare = 512;
    return lim.rlim_cur > spare ? (uint64_t(lim.rlim_cur) - spare) / 2 : 0;
  }();
  const uint64_t tables = settings.MaxWorkers > 0 ? uint64_t(settings.MaxWorkers) * kBlockTableSize
                                                  : UINT64_MAX;  // no bound on the threads
  return std::max<uint64_t>(std::min(tables, by_descriptors), kBlockTableSize);
}

bool open_record_claim(bool trusted, const TrustShare& share) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  if (!share.admits(r.records, r.untrusted_records, 1, trusted)) return false;
  ++r.records;
  r.untrusted_records += !trusted;
  return true;
}

void open_record_unclaim(bool trusted) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  if (r.records > 0) --r.records;
  if (!trusted && r.untrusted_records > 0) --r.untrusted_records;
}

uint64_t open_records_held() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  return r.records;
}

}  // namespace norrel
