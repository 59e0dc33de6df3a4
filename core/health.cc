#include "core/health.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <list>
#include <type_traits>
#include <utility>

#include "core/config.h"
#include "core/ledger.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/clock.h"

namespace norrel {

namespace health_detail {
struct ReceptionNode {
  std::atomic<uint64_t> bytes{0};
  ReceptionInfo info;
  int64_t opened_ms = 0;
  size_t index = 0;  // in Health::receptions_
  // Rate sample, guarded by Health::mu_.
  int64_t rate_ms = 0;
  uint64_t rate_bytes = 0;
  double rate = 0;
};
}  // namespace health_detail

struct Health::Slot {
  health_detail::ChannelCounters c;
  ChannelKey key;
  bool used = false;
  uint32_t refs = 0;
  uint64_t last_use = 0;
  uint64_t drops_seen = 0;  // kernel_drops at the last tick
};

// A map of bounded size that forgets the least recently touched entry.
template <class K, class V>
class Health::Lru {
 public:
  explicit Lru(size_t cap) : cap_(cap) {}
  V* find(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  V& insert(const K& k) {
    if (V* v = find(k)) return *v;
    if (order_.size() >= cap_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(k, V{});
    index_[k] = order_.begin();
    return order_.front().second;
  }
  void erase(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  template <class F>
  void each(F f) const {
    for (const auto& kv : order_) f(kv.first, kv.second);
  }

 private:
  size_t cap_;
  std::list<std::pair<K, V>> order_;
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

namespace {

constexpr int kOther = Health::kMaxChannelSeries;
constexpr auto kRelaxed = std::memory_order_relaxed;

int64_t utc_day(int64_t ms) { return ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000; }

bool delivered(FileOutcome o) {
  return o == FileOutcome::kDelivered || o == FileOutcome::kRepaired ||
         o == FileOutcome::kWithErrors;
}

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// How a missed file is named in its alarm.
std::string file_label(const std::pair<std::string, std::string>& key) {
  return key.second.empty() ? key.first : key.second;
}

}  // namespace

const char* control_type_name(ControlType t) {
  switch (t) {
    case ControlType::kStart:
      return "start";
    case ControlType::kCommand:
      return "command";
    case ControlType::kInfo:
      return "info";
    case ControlType::kOther:
      return "other";
  }
  return "other";
}

const char* control_result_name(ControlResult r) {
  switch (r) {
    case ControlResult::kAccepted:
      return "accepted";
    case ControlResult::kOtherIdentity:
      return "other_identity";
    case ControlResult::kOutOfSync:
      return "out_of_sync";
    case ControlResult::kUntrusted:
      return "untrusted";
    case ControlResult::kNoWorker:
      return "no_worker";
    case ControlResult::kMalformed:
      return "malformed";
  }
  return "malformed";
}

HealthOptions health_options_from(const ServiceConfig& c) {
  HealthOptions o;
  o.alarm_silence_minutes = c.AlarmSilenceMinutes;
  o.min_free_bytes = c.MinFreeMB > 0 ? static_cast<uint64_t>(c.MinFreeMB) << 20 : 0;
  o.receive_buffer_asked_bytes = c.RcvBufSize > 0 ? static_cast<uint64_t>(c.RcvBufSize) : 0;
  // Kept files older than this are deleted from TempDir.
  o.waiting_max_ms = int64_t(c.TempMaxAgeDays) * 86400000LL;
  o.ledger_dir = c.LogDir;
  return o;
}

// --- handles ---

ChannelHandle& ChannelHandle::operator=(ChannelHandle&& o) noexcept {
  if (this != &o) {
    release();
    h_ = std::exchange(o.h_, nullptr);
    slot_ = std::exchange(o.slot_, -1);
    c_ = std::exchange(o.c_, nullptr);
  }
  return *this;
}

bool ChannelHandle::folded() const { return slot_ == kOther; }

void ChannelHandle::release() {
  if (h_) h_->release_channel(slot_);
  h_ = nullptr;
  slot_ = -1;
  c_ = nullptr;
}

ReceptionHandle& ReceptionHandle::operator=(ReceptionHandle&& o) noexcept {
  if (this != &o) {
    release();
    h_ = std::exchange(o.h_, nullptr);
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

void ReceptionHandle::set_bytes(uint64_t bytes) {
  if (node_) node_->bytes.store(bytes, kRelaxed);
}

void ReceptionHandle::release() {
  if (h_) h_->release_reception(node_);
  h_ = nullptr;
  node_ = nullptr;
}

// --- Health ---

Health::Health(HealthOptions options)
    : opt_(std::move(options)),
      slots_(new Slot[kMaxChannelSeries + 1]),
      passes_(new Lru<PassKey, PassCount>(kPassMapMax)),
      missed_(new Lru<std::pair<std::string, std::string>, Missed>(kMissMapMax)),
      finals_(new Lru<FileKey, int64_t>(kFileMapMax)),
      waiting_(new Lru<FileKey, WaitingView>(kWaitingMax)) {
  if (!opt_.clock) opt_.clock = &system_clock();
  start_ms_ = opt_.clock->wall_ms();
  if (!opt_.ledger_dir.empty()) ledger_ = std::make_unique<Ledger>(opt_.ledger_dir);
}

Health::~Health() = default;

int64_t Health::now_ms() const { return opt_.clock->wall_ms(); }

void Health::set_alarm_thresholds(int alarm_silence_minutes, uint64_t min_free_bytes) {
  MutexLock lock(mu_);
  opt_.alarm_silence_minutes = alarm_silence_minutes;
  opt_.min_free_bytes = min_free_bytes;
}

void Health::fold_into_other(Slot& s) {
  Slot& o = slots_[kOther];
  o.c.datagrams.fetch_add(s.c.datagrams.load(kRelaxed), kRelaxed);
  o.c.bytes.fetch_add(s.c.bytes.load(kRelaxed), kRelaxed);
  o.c.header_packets.fetch_add(s.c.header_packets.load(kRelaxed), kRelaxed);
  o.c.dropped_packets.fetch_add(s.c.dropped_packets.load(kRelaxed), kRelaxed);
  o.c.kernel_drops.fetch_add(s.c.kernel_drops.load(kRelaxed), kRelaxed);
  o.c.headers_no_slot.fetch_add(s.c.headers_no_slot.load(kRelaxed), kRelaxed);
  o.c.passes_skipped.fetch_add(s.c.passes_skipped.load(kRelaxed), kRelaxed);
  o.c.early_held.fetch_add(s.c.early_held.load(kRelaxed), kRelaxed);
  o.c.early_stored.fetch_add(s.c.early_stored.load(kRelaxed), kRelaxed);
  o.c.early_dropped.fetch_add(s.c.early_dropped.load(kRelaxed), kRelaxed);
  // Drops the last tick saw are not news on "other".
  o.drops_seen += s.drops_seen;
  other_used_ = true;
  s.c.datagrams.store(0, kRelaxed);
  s.c.bytes.store(0, kRelaxed);
  s.c.header_packets.store(0, kRelaxed);
  s.c.dropped_packets.store(0, kRelaxed);
  s.c.kernel_drops.store(0, kRelaxed);
  s.c.early_held.store(0, kRelaxed);
  s.c.early_stored.store(0, kRelaxed);
  s.c.early_dropped.store(0, kRelaxed);
  s.c.receive_buffer.store(0, kRelaxed);
  s.c.headers_no_slot.store(0, kRelaxed);
  s.c.passes_skipped.store(0, kRelaxed);
  s.drops_seen = 0;
  s.used = false;
}

ChannelHandle Health::channel(ChannelKey key) {
  MutexLock lock(mu_);
  int idx = -1, free_idx = -1, lru = -1;
  for (int i = 0; i < kMaxChannelSeries; ++i) {
    Slot& s = slots_[i];
    if (!s.used) {
      if (free_idx < 0) free_idx = i;
    } else if (s.key == key) {
      idx = i;
      break;
    } else if (s.refs == 0 && (lru < 0 || s.last_use < slots_[lru].last_use)) {
      lru = i;
    }
  }
  if (idx < 0) {
    if (free_idx < 0 && lru >= 0) {
      fold_into_other(slots_[lru]);
      free_idx = lru;
    }
    if (free_idx >= 0) {
      idx = free_idx;
      slots_[idx].used = true;
      slots_[idx].key = key;
    } else {
      idx = kOther;  // every series is held by a live receiver
      other_used_ = true;
    }
  }
  Slot& s = slots_[idx];
  ++s.refs;
  s.last_use = ++use_seq_;
  ChannelHandle h;
  h.h_ = this;
  h.slot_ = idx;
  h.c_ = &s.c;
  return h;
}

void Health::release_channel(int slot) {
  MutexLock lock(mu_);
  Slot& s = slots_[slot];
  if (s.refs > 0) --s.refs;
  s.last_use = ++use_seq_;
}

ReceptionHandle Health::open_reception(const ReceptionInfo& info) {
  int64_t now = now_ms();
  ReceptionHandle h;
  h.h_ = this;
  MutexLock lock(mu_);
  if (receptions_.size() >= kMaxReceptions) {
    ++receptions_unlisted_;
    return h;
  }
  auto node = std::make_unique<health_detail::ReceptionNode>();
  node->info = info;
  node->opened_ms = now;
  node->rate_ms = now;
  node->index = receptions_.size();
  h.node_ = node.get();
  receptions_.push_back(std::move(node));
  return h;
}

void Health::release_reception(health_detail::ReceptionNode* node) {
  MutexLock lock(mu_);
  if (!node) {
    if (receptions_unlisted_ > 0) --receptions_unlisted_;
    return;
  }
  size_t i = node->index;
  if (i >= receptions_.size() || receptions_[i].get() != node) return;
  if (i + 1 != receptions_.size()) {
    receptions_[i] = std::move(receptions_.back());
    receptions_[i]->index = i;
  }
  receptions_.pop_back();
}

void Health::control_message(ControlType type, ControlResult result) {
  int t = static_cast<int>(type), r = static_cast<int>(result);
  if (t < 0 || t >= kControlTypeCount || r < 0 || r >= kControlResultCount) return;
  control_[t][r].fetch_add(1, kRelaxed);
  last_control_ms_.store(now_ms(), kRelaxed);
}

PassRecord Health::pass_finished(PassRecord r) {
  if (r.time_ms == 0) r.time_ms = now_ms();
  r.packets_lost =
      r.packets_expected > r.packets_received ? r.packets_expected - r.packets_received : 0;
  int o = static_cast<int>(r.outcome), why = static_cast<int>(r.reason);
  if (o < 0 || o >= kFileOutcomeCount) o = static_cast<int>(FileOutcome::kDeleted);
  if (why < 0 || why >= kDeleteReasonCount) why = static_cast<int>(DeleteReason::kOther);
  if (r.outcome == FileOutcome::kDeleted && r.reason == DeleteReason::kNone)
    why = static_cast<int>(DeleteReason::kOther);
  {
    MutexLock lock(mu_);
    // A pass that does not continue an earlier one starts the count again.
    PassCount& pc = passes_->insert(PassKey{r.channel, r.id});
    if (!r.continued || pc.name != r.name) {
      pc.name = r.name;
      pc.passes = 0;
    }
    r.pass = ++pc.passes;

    packets_.expected += r.packets_expected;
    packets_.received += r.packets_received;
    packets_.lost += r.packets_lost;
    packets_.rebuilt += r.packets_rebuilt;
    ++files_[o];
    if (r.outcome == FileOutcome::kDeleted) ++deleted_[why];
    int64_t day = utc_day(r.time_ms);
    if (day != today_) {
      today_ = day;
      files_today_ = 0;
    }
    count_file(r);
    std::pair<std::string, std::string> file{r.name, r.destination};
    // A repeat thrown away beside the whole file delivered before is no miss.
    const bool repeat =
        r.outcome == FileOutcome::kDeleted && r.reason == DeleteReason::kAlreadyDelivered;
    if (delivered(r.outcome)) {
      ++files_today_;
      if (Missed* m = missed_->find(file)) {
        if (m->misses >= kMissedPassesAlarm) delivered_[file] = m->misses;
        missed_->erase(file);
      }
    } else if (!repeat) {
      ++missed_->insert(file).misses;
    }
    // A pass that ran no repair and was delivered short did not fail one.
    if ((r.repair && r.outcome == FileOutcome::kWithErrors) ||
        (r.outcome == FileOutcome::kDeleted && r.reason == DeleteReason::kRepairFailed)) {
      last_repair_failure_ms_ = r.time_ms;
      last_repair_failure_name_ = file_label(file);
    } else if (!r.repair && r.outcome == FileOutcome::kWithErrors) {
      last_incomplete_ms_ = r.time_ms;
      last_incomplete_name_ = file_label(file);
    }

    recent_.push_front(r);
    if (recent_.size() > kRecentOutcomes) recent_.pop_back();
    ledger_view_.push_back(r);
    while (!ledger_view_.empty() && (ledger_view_.size() > kLedgerViewMax ||
                                     ledger_view_.front().time_ms <= r.time_ms - kLedgerViewMs))
      ledger_view_.pop_front();
  }
  if (ledger_) ledger_->write(r);
  return r;
}

void Health::count_file(const PassRecord& r) {
  FileKey waiting{r.id, r.segment, r.name, r.destination, 0};
  if (r.outcome == FileOutcome::kKept) {
    WaitingView& w = waiting_->insert(waiting);
    if (w.passes == 0) {
      w.id = r.id;
      w.name = r.name;
      w.destination = r.destination;
      w.since_ms = r.time_ms;
    }
    w.size = r.size;
    w.last_ms = r.time_ms;
    ++w.passes;
    w.packets_lost = r.packets_lost;
    return;
  }
  waiting_->erase(waiting);
  // Not the file's own outcome: the file was delivered whole before.
  if (r.reason == DeleteReason::kAlreadyDelivered) return;
  FileKey file{r.id, r.segment, r.name, r.destination, r.size};
  int64_t* first = finals_->find(file);
  if (first && r.time_ms - *first < kFileMemoryMs) return;
  finals_->insert(file) = r.time_ms;
  ++distinct_[static_cast<int>(r.outcome)];
}

void Health::prune_waiting(int64_t now) {
  if (opt_.waiting_max_ms <= 0) return;
  std::vector<FileKey> old;
  waiting_->each([&](const FileKey& k, const WaitingView& w) {
    if (now - w.last_ms >= opt_.waiting_max_ms) old.push_back(k);
  });
  for (const FileKey& k : old) waiting_->erase(k);
}

void Health::tick(int64_t now, const HealthGauges& g) {
  LogLines lines;
  {
    MutexLock lock(mu_);
    settle_alarms(now, alarms_in_force(now, g), &lines);
    sample_throughput(now);
  }
  for (const auto& [pri, text] : lines) log_write(pri, "%s", text.c_str());
}

Health::Alarms Health::alarms_in_force(int64_t now, const HealthGauges& g) {
  Alarms active;
  auto raise = [&](std::string id, const char* kind, std::string subject, std::string text,
                   std::string end_text) {
    Alarm a;
    a.kind = kind;
    a.subject = std::move(subject);
    a.text = std::move(text);
    a.end_text = std::move(end_text);
    active.emplace(std::move(id), std::move(a));
  };

  if (opt_.alarm_silence_minutes > 0) {
    int64_t last = std::max(last_control_ms_.load(kRelaxed), start_ms_);
    int64_t silent = now - last;
    if (silent >= int64_t(opt_.alarm_silence_minutes) * 60000)
      raise("silence", "control_silent", "control channel",
            "control channel silent for " +
                count_text(static_cast<unsigned long long>(silent / 60000), "minute", "minutes"),
            "control channel heard again");
  }
  drop_alarms(now, &active);
  space_alarms(g, &active);
  if (last_repair_failure_ms_ != 0 && now - last_repair_failure_ms_ < kRepairAlarmMs)
    raise("repair", "repair_failed", last_repair_failure_name_,
          "repair failed for " + last_repair_failure_name_, "no repair failed for 15 minutes");
  if (last_incomplete_ms_ != 0 && now - last_incomplete_ms_ < kRepairAlarmMs)
    raise("incomplete", "delivered_incomplete", last_incomplete_name_,
          "file " + last_incomplete_name_ + " delivered incomplete",
          "no file delivered incomplete for 15 minutes");
  missed_->each([&](const std::pair<std::string, std::string>& file, const Missed& m) {
    if (m.misses < kMissedPassesAlarm) return;
    std::string label = file_label(file);
    raise("missed:" + file.first + '\n' + file.second, "file_missed", label,
          "file " + label + " missed on " + std::to_string(m.misses) + " passes",
          "file " + label + " no longer followed (too many missed files)");
  });
  return active;
}

// Kernel drops: a channel whose count grew since the last tick, for a minute.
void Health::drop_alarms(int64_t now, Alarms* active) {
  for (int i = 0; i <= kMaxChannelSeries; ++i) {
    Slot& s = slots_[i];
    if (i < kMaxChannelSeries ? !s.used : !other_used_) continue;
    uint64_t v = s.c.kernel_drops.load(kRelaxed);
    if (v <= s.drops_seen) continue;
    s.drops_seen = v;
    std::string name = i == kOther ? "other" : channel_text(s.key);
    // Bounded like the series: channels beyond it are named "other".
    if (!drops_seen_ms_.count(name) && drops_seen_ms_.size() > size_t(kMaxChannelSeries))
      name = "other";
    drops_seen_ms_[name] = now;
  }
  for (auto it = drops_seen_ms_.begin(); it != drops_seen_ms_.end();) {
    if (now - it->second >= kDropAlarmMs) {
      it = drops_seen_ms_.erase(it);
      continue;
    }
    Alarm a;
    a.kind = "kernel_drops";
    a.subject = it->first;
    a.text = "datagrams dropped by the kernel on channel " + it->first +
             " in the last minute (receive buffer full)";
    a.end_text = "no datagrams dropped by the kernel on channel " + it->first + " for a minute";
    active->emplace("drops:" + it->first, std::move(a));
    ++it;
  }
}

void Health::space_alarms(const HealthGauges& g, Alarms* active) {
  if (opt_.min_free_bytes == 0) return;
  const std::pair<const char*, const DirSpace*> dirs[] = {
      {"TempDir", &g.temp_dir}, {"HomeDir", &g.home_dir}, {"RootDir", &g.root_dir}};
  unsigned long long reserve_mb = opt_.min_free_bytes >> 20;
  for (const auto& [key, d] : dirs) {
    if (d->path.empty() || d->free_bytes < 0 ||
        static_cast<uint64_t>(d->free_bytes) >= opt_.min_free_bytes)
      continue;
    Alarm a;
    a.kind = "low_space";
    a.subject = key;
    a.text = printf_text("free space on %s %s is %llu MB, below the MinFreeMB reserve of %llu MB",
                         key, d->path.c_str(), static_cast<unsigned long long>(d->free_bytes >> 20),
                         reserve_mb);
    a.end_text = printf_text("free space on %s %s is back above the MinFreeMB reserve of %llu MB",
                             key, d->path.c_str(), reserve_mb);
    active->emplace(std::string("space:") + key, std::move(a));
  }
}

void Health::settle_alarms(int64_t now, Alarms active, LogLines* lines) {
  for (auto it = alarms_.begin(); it != alarms_.end();) {
    auto now_active = active.find(it->first);
    if (now_active != active.end()) {
      it->second.text = now_active->second.text;  // the figures move on
      it->second.subject = now_active->second.subject;
      ++it;
      continue;
    }
    std::string end = it->second.end_text;
    if (it->second.kind == "file_missed") {
      size_t nl = it->first.find('\n');
      constexpr size_t kPrefix = sizeof "missed:" - 1;
      std::pair<std::string, std::string> file{it->first.substr(kPrefix, nl - kPrefix),
                                               it->first.substr(nl + 1)};
      auto d = delivered_.find(file);
      if (d != delivered_.end())
        end = "file " + file_label(file) + " delivered after " + std::to_string(d->second) +
              " missed passes";
    }
    lines->emplace_back(kLogInfo, "alarm ended: " + end);
    it = alarms_.erase(it);
  }
  delivered_.clear();
  for (auto& [id, a] : active) {
    if (alarms_.count(id)) continue;
    a.since_ms = now;
    lines->emplace_back(kLogWarning, "alarm: " + a.text);
    alarms_.emplace(id, std::move(a));
  }
}

void Health::sample_throughput(int64_t now) {
  if (!throughput_.empty() && now - throughput_.back().time_ms < kThroughputStepMs) return;
  uint64_t total = 0;
  for (int i = 0; i <= kMaxChannelSeries; ++i) total += slots_[i].c.bytes.load(kRelaxed);
  throughput_.push_back({now, total});
  while (throughput_.size() > kThroughputSamples) throughput_.pop_front();
}

HealthSnapshot Health::snapshot(const HealthGauges& g, int64_t now, bool with_ledger) {
  HealthSnapshot s;
  s.time_ms = now;
  s.start_ms = start_ms_;
  s.gauges = g;
  for (int t = 0; t < kControlTypeCount; ++t)
    for (int r = 0; r < kControlResultCount; ++r) s.control[t][r] = control_[t][r].load(kRelaxed);
  s.last_control_ms = last_control_ms_.load(kRelaxed);

  MutexLock lock(mu_);
  s.min_free_bytes = opt_.min_free_bytes;  // a reload may change it
  s.receive_buffer_asked_bytes = opt_.receive_buffer_asked_bytes;
  s.channels.reserve(kMaxChannelSeries + 1);
  s.total.channel = "total";
  for (int i = 0; i <= kMaxChannelSeries; ++i) {
    const Slot& sl = slots_[i];
    if (i < kMaxChannelSeries ? !sl.used : !other_used_) continue;
    ChannelStats c;
    c.other = i == kOther;
    c.key = c.other ? ChannelKey{} : sl.key;
    c.channel = c.other ? "other" : channel_text(sl.key);
    c.receivers = sl.refs;
    c.datagrams = sl.c.datagrams.load(kRelaxed);
    c.bytes = sl.c.bytes.load(kRelaxed);
    c.header_packets = sl.c.header_packets.load(kRelaxed);
    c.dropped_packets = sl.c.dropped_packets.load(kRelaxed);
    c.kernel_drops = sl.c.kernel_drops.load(kRelaxed);
    c.early_held = sl.c.early_held.load(kRelaxed);
    c.early_stored = sl.c.early_stored.load(kRelaxed);
    c.early_dropped = sl.c.early_dropped.load(kRelaxed);
    c.receive_buffer_bytes = sl.c.receive_buffer.load(kRelaxed);
    c.headers_no_slot = sl.c.headers_no_slot.load(kRelaxed);
    c.passes_skipped = sl.c.passes_skipped.load(kRelaxed);
    s.total.receivers += c.receivers;
    s.total.datagrams += c.datagrams;
    s.total.bytes += c.bytes;
    s.total.header_packets += c.header_packets;
    s.total.dropped_packets += c.dropped_packets;
    s.total.kernel_drops += c.kernel_drops;
    s.total.headers_no_slot += c.headers_no_slot;
    s.total.passes_skipped += c.passes_skipped;
    s.total.early_held += c.early_held;
    s.total.early_stored += c.early_stored;
    s.total.early_dropped += c.early_dropped;
    if (c.receivers > 0) s.total.receive_buffer_bytes += c.receive_buffer_bytes;
    s.channels.push_back(std::move(c));
  }
  std::sort(s.channels.begin(), s.channels.end(), [](const ChannelStats& a, const ChannelStats& b) {
    if (a.other != b.other) return b.other;
    return a.key < b.key;
  });

  s.packets = packets_;
  std::copy(std::begin(files_), std::end(files_), std::begin(s.files));
  std::copy(std::begin(deleted_), std::end(deleted_), std::begin(s.deleted));
  s.files_today = utc_day(now) == today_ ? files_today_ : 0;
  std::copy(std::begin(distinct_), std::end(distinct_), std::begin(s.distinct));
  prune_waiting(now);
  waiting_->each([&](const FileKey&, const WaitingView& w) { s.waiting.push_back(w); });
  std::sort(s.waiting.begin(), s.waiting.end(), [](const WaitingView& a, const WaitingView& b) {
    return a.since_ms != b.since_ms ? a.since_ms < b.since_ms : a.id < b.id;
  });

  s.receptions_open = receptions_.size() + receptions_unlisted_;
  s.receptions.reserve(receptions_.size());
  for (auto& n : receptions_) {
    ReceptionView v;
    v.name = n->info.name;
    v.sender = n->info.sender;
    v.channel = n->info.channel;
    v.id = n->info.id;
    v.size = n->info.size;
    v.opened_ms = n->opened_ms;
    v.bytes = n->bytes.load(kRelaxed);
    // Snapshots closer together than a second keep the last rate.
    if (now - n->rate_ms >= 1000) {
      uint64_t got = v.bytes >= n->rate_bytes ? v.bytes - n->rate_bytes : 0;
      n->rate = static_cast<double>(got) * 1000.0 / static_cast<double>(now - n->rate_ms);
      n->rate_ms = now;
      n->rate_bytes = v.bytes;
    }
    v.rate_bytes_per_second = n->rate;
    s.receptions.push_back(std::move(v));
  }
  std::sort(s.receptions.begin(), s.receptions.end(),
            [](const ReceptionView& a, const ReceptionView& b) {
              return a.opened_ms != b.opened_ms ? a.opened_ms < b.opened_ms : a.id < b.id;
            });

  s.recent.assign(recent_.begin(), recent_.end());
  if (with_ledger) {
    s.ledger.reserve(ledger_view_.size());
    for (auto it = ledger_view_.rbegin(); it != ledger_view_.rend(); ++it)
      if (it->time_ms > now - kLedgerViewMs) s.ledger.push_back(*it);
  }
  s.throughput.assign(throughput_.begin(), throughput_.end());
  for (const auto& [id, a] : alarms_) s.alarms.push_back({a.kind, a.subject, a.text, a.since_ms});
  std::stable_sort(s.alarms.begin(), s.alarms.end(),
                   [](const AlarmView& a, const AlarmView& b) { return a.since_ms < b.since_ms; });
  return s;
}

}  // namespace norrel
