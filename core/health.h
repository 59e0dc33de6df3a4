// Station health: counters of the data channels, the control channel and the
// files, the open receptions, short histories and alarms. Everything that reads
// them goes through one snapshot (HealthSnapshot), a plain value.
//
// Thread contract: every member of Health may be called from any thread. The
// receive path counts through handles (ChannelHandle, ReceptionHandle) with
// relaxed atomics: no lock and no lookup per datagram. Acquiring or releasing
// a handle, finishing a pass, tick() and snapshot() take one internal lock;
// control_message() takes none. Handles must not outlive their Health.
//
// Bounds: at most kMaxChannelSeries channel series (the most recently used;
// the rest count into one "other" series), kMaxReceptions listed open
// receptions, kRecentOutcomes outcomes, kLedgerViewMax passes of the last 24
// hours, and bounded maps for pass numbers and missed files. Nothing that
// arrives from the network can grow a Health without bound.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pass_record.h"
#include "platform/thread_annotations.h"

namespace norrel {

struct ServiceConfig;
class Clock;
class Ledger;

enum class ControlType : uint8_t { kStart, kCommand, kInfo, kOther };
inline constexpr int kControlTypeCount = 4;

enum class ControlResult : uint8_t {
  kAccepted,
  kOtherIdentity,  // addressed to another receiver
  kOutOfSync,
  kUntrusted,  // command from a sender outside TrustedSenders
  kNoWorker,   // no worker slot (MaxWorkers)
  kMalformed,
};
inline constexpr int kControlResultCount = 6;

// Words used in the metrics and the JSON ("start", "command", "info",
// "other"; "accepted", "other_identity", "out_of_sync", "untrusted",
// "no_worker", "malformed").
const char* control_type_name(ControlType type);
const char* control_result_name(ControlResult result);

// Counts of one receive batch; zero fields cost nothing.
struct ChannelBatch {
  uint32_t datagrams = 0;
  uint64_t bytes = 0;
  uint32_t header_packets = 0;
  uint32_t dropped_packets = 0;  // data packets malformed or out of the file's bounds
  uint32_t kernel_drops = 0;     // datagrams the kernel dropped since the last batch
  uint32_t headers_no_slot = 0;  // headers ignored: every slot receiving
  uint32_t passes_skipped = 0;   // continued passes of files delivered whole, not received
  // Data packets that came before their header: held, then stored when it
  // came, or dropped (no header in time, or room needed for newer ones).
  uint32_t early_held = 0;
  uint32_t early_stored = 0;
  uint32_t early_dropped = 0;
};

namespace health_detail {
struct alignas(64) ChannelCounters {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> header_packets{0};
  std::atomic<uint64_t> dropped_packets{0};
  std::atomic<uint64_t> kernel_drops{0};
  std::atomic<uint64_t> early_held{0};
  std::atomic<uint64_t> early_stored{0};
  std::atomic<uint64_t> early_dropped{0};
  std::atomic<uint64_t> receive_buffer{0};  // gauge
  std::atomic<uint64_t> headers_no_slot{0};
  std::atomic<uint64_t> passes_skipped{0};
};
struct ReceptionNode;
}  // namespace health_detail

class Health;

// A receiver thread's counters of one channel, acquired once per channel. The
// series it counts into is never recycled while the handle lives. A default
// handle counts nothing.
class ChannelHandle {
 public:
  ChannelHandle() = default;
  ChannelHandle(ChannelHandle&& o) noexcept { *this = std::move(o); }
  ChannelHandle& operator=(ChannelHandle&& o) noexcept;
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;
  ~ChannelHandle() { release(); }

  // Once per batch.
  void add(const ChannelBatch& b) {
    if (!c_) return;
    constexpr auto r = std::memory_order_relaxed;
    if (b.datagrams) c_->datagrams.fetch_add(b.datagrams, r);
    if (b.bytes) c_->bytes.fetch_add(b.bytes, r);
    if (b.header_packets) c_->header_packets.fetch_add(b.header_packets, r);
    if (b.dropped_packets) c_->dropped_packets.fetch_add(b.dropped_packets, r);
    if (b.kernel_drops) c_->kernel_drops.fetch_add(b.kernel_drops, r);
    if (b.headers_no_slot) c_->headers_no_slot.fetch_add(b.headers_no_slot, r);
    if (b.passes_skipped) c_->passes_skipped.fetch_add(b.passes_skipped, r);
    if (b.early_held) c_->early_held.fetch_add(b.early_held, r);
    if (b.early_stored) c_->early_stored.fetch_add(b.early_stored, r);
    if (b.early_dropped) c_->early_dropped.fetch_add(b.early_dropped, r);
  }
  // The receive buffer the kernel granted to the channel's socket.
  void set_receive_buffer(uint64_t bytes) {
    if (c_) c_->receive_buffer.store(bytes, std::memory_order_relaxed);
  }
  explicit operator bool() const { return c_ != nullptr; }
  // True when the channel counts into the "other" series.
  bool folded() const;
  void release();

 private:
  friend class Health;
  Health* h_ = nullptr;
  int slot_ = -1;
  health_detail::ChannelCounters* c_ = nullptr;
};

// What an open reception is about.
struct ReceptionInfo {
  std::string name;     // as sent: may hold any bytes
  uint32_t sender = 0;  // host byte order
  ChannelKey channel;
  uint32_t id = 0;
  uint64_t size = 0;  // announced size in bytes
};

// Registration of one open reception record; unlisted when it goes. The
// receiver thread stores the byte count (relaxed) once per batch. A default
// handle, or one beyond the listing bound, stores nothing.
class ReceptionHandle {
 public:
  ReceptionHandle() = default;
  ReceptionHandle(ReceptionHandle&& o) noexcept { *this = std::move(o); }
  ReceptionHandle& operator=(ReceptionHandle&& o) noexcept;
  ReceptionHandle(const ReceptionHandle&) = delete;
  ReceptionHandle& operator=(const ReceptionHandle&) = delete;
  ~ReceptionHandle() { release(); }

  void set_bytes(uint64_t bytes);
  explicit operator bool() const { return h_ != nullptr; }
  void release();

 private:
  friend class Health;
  Health* h_ = nullptr;
  health_detail::ReceptionNode* node_ = nullptr;  // null: counted, not listed
};

// Free space of one directory; free_bytes < 0: unknown (or no such setting).
struct DirSpace {
  std::string path;
  int64_t free_bytes = -1;
};

// What the caller measures and passes in, to the snapshot and to tick().
struct HealthGauges {
  uint32_t receivers_active = 0;
  uint32_t repairs_active = 0;
  uint64_t temp_held_bytes = 0;  // reserved by receptions in progress on TempDir
  DirSpace temp_dir;
  DirSpace home_dir;
  DirSpace root_dir;
  std::string version;  // build version
};

struct ChannelStats {
  std::string channel;  // "a.b.c.d:port", or "other"
  ChannelKey key;
  bool other = false;
  uint32_t receivers = 0;  // live handles
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t header_packets = 0;
  uint64_t dropped_packets = 0;
  uint64_t kernel_drops = 0;
  uint64_t early_held = 0;
  uint64_t early_stored = 0;
  uint64_t early_dropped = 0;
  uint64_t receive_buffer_bytes = 0;
  uint64_t headers_no_slot = 0;
  uint64_t passes_skipped = 0;
};

struct PacketTotals {
  uint64_t expected = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t rebuilt = 0;
};

struct ReceptionView {
  std::string name;
  uint32_t sender = 0;
  ChannelKey channel;
  uint32_t id = 0;
  uint64_t bytes = 0;
  uint64_t size = 0;
  double rate_bytes_per_second = 0;  // between snapshots at least a second apart
  int64_t opened_ms = 0;
};

// A file kept in TempDir for a later pass of the carousel.
struct WaitingView {
  uint32_t id = 0;
  std::string name;  // as sent: may hold any bytes
  std::string destination;
  uint64_t size = 0;
  int64_t since_ms = 0;       // the end of its first pass that kept it
  int64_t last_ms = 0;        // the end of its last pass
  uint32_t passes = 0;        // passes that kept it
  uint64_t packets_lost = 0;  // missing after the last one
};

struct AlarmView {
  // "control_silent", "kernel_drops", "low_space", "repair_failed",
  // "delivered_incomplete", "file_missed"
  std::string kind;
  std::string subject;
  std::string text;
  int64_t since_ms = 0;
};

struct ThroughputSample {
  int64_t time_ms = 0;
  uint64_t bytes = 0;  // total bytes received up to then
};

struct HealthSnapshot {
  int64_t time_ms = 0;
  int64_t start_ms = 0;
  HealthGauges gauges;
  std::vector<ChannelStats> channels;  // by channel, the "other" series last
  ChannelStats total;                  // receive_buffer_bytes: of the live channels
  PacketTotals packets;
  uint64_t files[kFileOutcomeCount] = {};
  uint64_t deleted[kDeleteReasonCount] = {};
  uint64_t files_today = 0;  // delivered in any form since 00:00 UTC
  // Distinct files (id, name, destination, size, segment) by the outcome of
  // their first final pass (not kKept) within kFileMemoryMs.
  uint64_t distinct[kFileOutcomeCount] = {};
  std::vector<WaitingView> waiting;  // kept for a later pass, oldest first
  uint64_t control[kControlTypeCount][kControlResultCount] = {};
  int64_t last_control_ms = 0;               // 0: none heard yet
  uint64_t receptions_open = 0;              // listed or not
  std::vector<ReceptionView> receptions;     // oldest first
  std::vector<PassRecord> recent;            // newest first
  std::vector<PassRecord> ledger;            // the last 24 hours, newest first
  std::vector<ThroughputSample> throughput;  // oldest first
  std::vector<AlarmView> alarms;             // oldest first
  // Settings that alert rules compare the figures with.
  uint64_t min_free_bytes = 0;              // MinFreeMB; 0: no check
  uint64_t receive_buffer_asked_bytes = 0;  // RcvBufSize
};

struct HealthOptions {
  int alarm_silence_minutes = 30;  // 0: no silence alarm
  int64_t waiting_max_ms = 0;      // a kept file not seen again for this long goes; 0: never
  uint64_t min_free_bytes = 512ull << 20;  // 0: no space alarm
  std::string ledger_dir;                  // where ledger_N.csv goes; empty: no ledger file
  Clock* clock = nullptr;                  // its wall_ms(); null: system_clock()
  // RcvBufSize, shown beside what the kernel grants.
  uint64_t receive_buffer_asked_bytes = 0;
};

// AlarmSilenceMinutes, MinFreeMB, TempMaxAgeDays, RcvBufSize and LogDir of the settings.
HealthOptions health_options_from(const ServiceConfig& config);

class Health {
 public:
  static constexpr int kMaxChannelSeries = 256;
  static constexpr size_t kMaxReceptions = 4096;
  static constexpr size_t kRecentOutcomes = 100;
  static constexpr size_t kLedgerViewMax = 20000;
  static constexpr int64_t kLedgerViewMs = 24 * 3600 * 1000LL;
  static constexpr size_t kThroughputSamples = 61;  // 10 minutes at 10 s
  static constexpr int64_t kThroughputStepMs = 10000;
  static constexpr size_t kPassMapMax = 4096;
  static constexpr size_t kMissMapMax = 1024;
  static constexpr size_t kFileMapMax = 4096;  // files remembered for the distinct counts
  static constexpr int64_t kFileMemoryMs = 24 * 3600 * 1000LL;
  static constexpr size_t kWaitingMax = 1024;
  static constexpr uint32_t kMissedPassesAlarm = 3;
  static constexpr int64_t kDropAlarmMs = 60000;
  static constexpr int64_t kRepairAlarmMs = 15 * 60000;

  explicit Health(HealthOptions options = {});
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The counters of a channel, for one receiver thread.
  ChannelHandle channel(ChannelKey key);
  // Lists an open reception until the handle goes.
  ReceptionHandle open_reception(const ReceptionInfo& info);
  // Counts a control datagram; also the time of the last one heard.
  void control_message(ControlType type, ControlResult result);
  // Counts a finished pass, keeps it in the views and writes its ledger line.
  // Returns the record with its time, lost packets and pass number filled.
  PassRecord pass_finished(PassRecord record);
  // Evaluates the alarms (a line at priority 4 when one begins, 6 when it
  // ends) and samples the throughput. Called by a periodic task. Alarms: no
  // control datagram for alarm_silence_minutes (counted from the start until
  // the first); kernel drops on a channel seen by a tick in the last minute;
  // free space of a directory in the gauges below min_free_bytes; a repair
  // that failed (deleted for it, or delivered with errors) in the last 15
  // minutes; a file delivered incomplete without a repair (save modes 1, 2,
  // 5 and up, negative) in the last 15 minutes; a file (name and
  // destination) not delivered on 3 passes in a row, until it is.
  void tick(int64_t now_ms, const HealthGauges& gauges);
  void tick(const HealthGauges& gauges) { tick(now_ms(), gauges); }
  // Everything, with the gauges. Without the ledger view it is cheaper.
  HealthSnapshot snapshot(const HealthGauges& gauges, int64_t now_ms, bool with_ledger = true);
  HealthSnapshot snapshot(const HealthGauges& gauges) { return snapshot(gauges, now_ms()); }

  int64_t now_ms() const;

  // AlarmSilenceMinutes and MinFreeMB as a reload left them (min_free_bytes 0:
  // no space alarm); the next tick uses them.
  void set_alarm_thresholds(int alarm_silence_minutes, uint64_t min_free_bytes);

 private:
  friend class ChannelHandle;
  friend class ReceptionHandle;
  struct Slot;
  struct PassKey {
    ChannelKey channel;
    uint32_t id;
    auto operator<=>(const PassKey&) const = default;
  };
  struct PassCount {
    std::string name;
    uint32_t passes = 0;
  };
  struct Missed {
    uint32_t misses = 0;
  };
  // A file: its transmission id, segment, name, destination and size.
  struct FileKey {
    uint32_t id;
    uint32_t segment;
    std::string name, destination;
    uint64_t size;
    auto operator<=>(const FileKey&) const = default;
  };
  struct Alarm {
    std::string kind, subject, text, end_text;
    int64_t since_ms = 0;
  };
  template <class K, class V>
  class Lru;
  using Alarms = std::map<std::string, Alarm>;                // by id
  using LogLines = std::vector<std::pair<int, std::string>>;  // priority, text

  // The parts of tick: the alarms in force at now, then the lines that
  // begin and end alarms, then the throughput sample.
  Alarms alarms_in_force(int64_t now, const HealthGauges& g) REQUIRES(mu_);
  void drop_alarms(int64_t now, Alarms* active) REQUIRES(mu_);
  void space_alarms(const HealthGauges& g, Alarms* active) REQUIRES(mu_);
  void settle_alarms(int64_t now, Alarms active, LogLines* lines) REQUIRES(mu_);
  void sample_throughput(int64_t now) REQUIRES(mu_);

  void release_channel(int slot) EXCLUDES(mu_);
  void release_reception(health_detail::ReceptionNode* node) EXCLUDES(mu_);
  void fold_into_other(Slot& s) REQUIRES(mu_);
  // Counts r's file for the distinct counts and the waiting list.
  void count_file(const PassRecord& r) REQUIRES(mu_);
  void prune_waiting(int64_t now) REQUIRES(mu_);

  HealthOptions opt_;
  std::unique_ptr<Ledger> ledger_;
  int64_t start_ms_;
  std::atomic<uint64_t> control_[kControlTypeCount][kControlResultCount] = {};
  std::atomic<int64_t> last_control_ms_{0};

  mutable Mutex mu_;                               // also guards the alarm thresholds in opt_
  std::unique_ptr<Slot[]> slots_ GUARDED_BY(mu_);  // kMaxChannelSeries + the "other" series
  bool other_used_ GUARDED_BY(mu_) = false;
  uint64_t use_seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<health_detail::ReceptionNode>> receptions_ GUARDED_BY(mu_);
  uint64_t receptions_unlisted_ GUARDED_BY(mu_) = 0;
  PacketTotals packets_ GUARDED_BY(mu_);
  uint64_t files_[kFileOutcomeCount] GUARDED_BY(mu_) = {};
  uint64_t deleted_[kDeleteReasonCount] GUARDED_BY(mu_) = {};
  int64_t today_ GUARDED_BY(mu_) = -1;  // UTC day of files_today_
  uint64_t files_today_ GUARDED_BY(mu_) = 0;
  std::deque<PassRecord> recent_ GUARDED_BY(mu_);
  std::deque<PassRecord> ledger_view_ GUARDED_BY(mu_);
  std::deque<ThroughputSample> throughput_ GUARDED_BY(mu_);
  std::unique_ptr<Lru<PassKey, PassCount>> passes_ GUARDED_BY(mu_);
  std::unique_ptr<Lru<std::pair<std::string, std::string>, Missed>> missed_ GUARDED_BY(mu_);
  std::unique_ptr<Lru<FileKey, int64_t>> finals_
      GUARDED_BY(mu_);  // -> time of the first final pass
  std::unique_ptr<Lru<FileKey, WaitingView>> waiting_ GUARDED_BY(mu_);  // size 0 in the key
  uint64_t distinct_[kFileOutcomeCount] GUARDED_BY(mu_) = {};
  std::map<std::pair<std::string, std::string>, uint32_t> delivered_
      GUARDED_BY(mu_);  // missed files since tick
  int64_t last_repair_failure_ms_ GUARDED_BY(mu_) = 0;
  std::string last_repair_failure_name_ GUARDED_BY(mu_);
  int64_t last_incomplete_ms_ GUARDED_BY(mu_) = 0;
  std::string last_incomplete_name_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> drops_seen_ms_
      GUARDED_BY(mu_);  // channel -> last tick that saw kernel drops
  std::map<std::string, Alarm> alarms_ GUARDED_BY(mu_);  // active, by id
};

}  // namespace norrel
