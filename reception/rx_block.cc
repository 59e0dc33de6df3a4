#include "reception/rx_block.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "core/config.h"
#include "reception/disk_guard.h"

namespace norrel {
namespace {

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
time_t wall_seconds() { return time(nullptr); }

std::atomic<int64_t (*)()> g_monotonic{steady_seconds};
std::atomic<time_t (*)()> g_wall{wall_seconds};
std::atomic<uint32_t (*)()> g_uid_source{nullptr};

struct Registry {
  std::mutex mu;
  std::set<std::string> held;  // guarded by mu
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: detached workers
  return *r;
}

}  // namespace

RxBlock* find_block(RxBlock* table, uint32_t id) {
  for (int i = 0; i < kBlockTableSize; ++i)
    if (table[i].in_use == 1 && table[i].id == id) return &table[i];
  return nullptr;
}

std::string temp_file_path(uint32_t id, int8_t save_mode) {
  char buf[kPathArea + 64];
  snprintf(buf, sizeof buf, "%snorrel_%u_%u.NORREL", g_config.TempDir, id,
           static_cast<uint32_t>(static_cast<int32_t>(save_mode)));
  return buf;
}

void block_release(RxBlock* b) {
  if (b->started == 1 && b->temp_file >= 0 && !b->close_failed) {
    if (close(b->temp_file) == 0) unlink(b->temp_path);
  }
  if (b->save_mode >= 2 && b->seq_file) {
    if (fclose(b->seq_file) == 0) unlink(b->seq_path);
  }
  if (b->temp_registered) {
    temp_space_release(b->temp_path);
    temp_path_unclaim(b->temp_path);
  }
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

bool write_seq_header(FILE* f, const RxBlock& b, time_t when) {
  int n = fprintf(f,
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
                  seq_date_text(when).c_str(), current_receiver_uid(), b.id,
                  segment_value(b.segment, b.segment_high), b.fname, b.fdir,
                  static_cast<long>(static_cast<int32_t>(b.fsize)), b.packet_size,
                  static_cast<int>(b.save_mode), static_cast<int>(b.rcv_flags), b.postcmd);
  return n > 0;
}

bool temp_path_claim(const char* path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.held.insert(path).second;
}

void temp_path_unclaim(const char* path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.held.erase(path);
}

bool temp_path_held(const char* path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.held.count(path) != 0;
}

void set_reception_clock(ReceptionClock clock) {
  g_monotonic.store(clock.monotonic ? clock.monotonic : steady_seconds);
  g_wall.store(clock.wall ? clock.wall : wall_seconds);
}
int64_t reception_monotonic_now() { return g_monotonic.load()(); }
time_t reception_wall_now() { return g_wall.load()(); }

void set_receiver_uid_source(uint32_t (*source)()) { g_uid_source.store(source); }
uint32_t current_receiver_uid() {
  uint32_t (*source)() = g_uid_source.load();
  return source ? source() : 0;
}

}  // namespace norrel
