#include "reception/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>

#include "core/config.h"
#include "core/health.h"
#include "core/log.h"
#include "core/text.h"
#include "fec/fec_info.h"
#include "fec/fecdec.h"
#include "fec/packet_list.h"
#include "platform/owned_file.h"
#include "reception/delivered_files.h"
#include "reception/delivery.h"
#include "reception/file_names.h"

namespace norrel {
namespace {

// Pairs with a repair in progress, so that two repairs never race on one pair.
struct PairRegistry {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::string> busy;  // data file paths; guarded by mu
};
PairRegistry& pairs() {
  static auto* r = new PairRegistry;  // never destroyed: detached workers
  return *r;
}

class PairLock {
 public:
  PairLock(const std::string& key, const std::stop_token& stop) : key_(key) {
    PairRegistry& r = pairs();
    std::unique_lock<std::mutex> lock(r.mu);
    while (r.busy.count(key_)) {
      if (stop.stop_requested()) return;
      r.freed.wait_for(lock, std::chrono::milliseconds(100));
    }
    r.busy.insert(key_);
    held_ = true;
  }
  ~PairLock() {
    if (!held_) return;
    PairRegistry& r = pairs();
    std::lock_guard<std::mutex> lock(r.mu);
    r.busy.erase(key_);
    r.freed.notify_all();
  }
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void remove_files(const RepairNames& n) {
  unlink(n.data.c_str());
  unlink(n.data_seq.c_str());
  unlink(n.fec.c_str());
  unlink(n.fec_seq.c_str());
}

// The pair's outcome, counted once for the data file: its packets as the
// repair found them, or as the record's pass counted them when the repair
// did not get that far.
class PairOutcome {
 public:
  PairOutcome(const Station& st, const RxBlock& copy, const RepairNames& n) : health_(st.health()) {
    if (!health_) return;
    r_ = pass_record_of(st.settings(), copy);
    r_.repair = true;
    r_.id = n.pair_id;
    r_.name = n.display;
    r_.destination = n.destination;
    if (copy.id & 1u) {  // the FEC file's pass says nothing of the data file's packets or size
      r_.packets_expected = r_.packets_received = 0;
      r_.size = 0;
    }
  }
  // The data file's size, which a FEC file's record does not carry.
  void sized(uint32_t size) { r_.size = size; }
  void found(const FecdecCounts& c, const std::string& destination) {
    r_.destination = destination;
    if (c.packets == 0) return;
    r_.packets_expected = c.packets;
    r_.packets_received = c.packets - c.lost;
    r_.packets_rebuilt = c.rebuilt;
  }
  void count(FileOutcome outcome, DeleteReason reason = DeleteReason::kNone) {
    if (!health_) return;
    r_.outcome = outcome;
    r_.reason = reason;
    health_->pass_finished(std::move(r_));
    health_ = nullptr;
  }

 private:
  Health* health_;
  PassRecord r_;
};

// The pair as a file; without its size only its other fields count.
FileIdentity pair_identity(const RxBlock& copy, bool size_known, uint32_t size) {
  FileIdentity f = file_identity(copy);
  f.fec = !size_known;
  f.size = size_known ? size : 0;
  return f;
}

}  // namespace

RepairNames repair_names(const ServiceConfig& settings, RxBlock& copy) {
  RepairNames n;
  n.pair_id = copy.id & ~1u;
  n.display = display_name(copy.fname, copy.id);
  n.destination = destination_path(settings, copy.fdir) + n.display;
  n.data = temp_file_path(settings, n.pair_id, copy.save_mode);
  n.data_seq = n.data + ".SEQ";
  n.fec = temp_file_path(settings, n.pair_id + 1, copy.save_mode);
  n.fec_seq = n.fec + ".SEQ";
  n.nak = n.data + ".NAK";
  return n;
}

bool repair_file_size(const RxBlock& copy, const RepairNames& names, uint32_t* size) {
  if ((copy.id & 1u) == 0) {
    *size = copy.fsize;
    return true;
  }
  // Both lie in TempDir at fixed names: a planted FIFO must not hold the
  // repair, nor a link lead it to another file.
  OwnedFile list = open_owned(names.data_seq.c_str(), O_RDONLY);
  FILE* seq = list.fd >= 0 ? fdopen(list.fd, "rb") : nullptr;
  if (!seq && list.fd >= 0) close(list.fd);
  const bool found = seq && read_seq_fsize(seq, size);
  if (seq) fclose(seq);
  if (found) return true;
  OwnedFile fec = open_owned(names.fec.c_str(), O_RDONLY);
  for (const OwnedFile* f : {&list, &fec})
    if (f->outcome == OwnedFile::kRefused)
      log_write(kLogErr, "file %s refused (%s) (norreldRepairFile)",
                base_name(f == &list ? names.data_seq : names.fec).c_str(), f->reason.c_str());
  int fd = fec.fd;
  if (fd < 0) return false;
  FecInfo info{};
  const char* fault = "unread";
  fec_read_info(fd, &info, &fault);
  close(fd);
  if (fault) return false;
  *size = static_cast<uint32_t>(info.Fsz);
  return true;
}

void norreldRepairFile(Station& st, std::stop_token stop, RxBlock copy) {
  const ServiceConfig& settings = st.settings();
  RepairNames n = repair_names(settings, copy);
  std::string data_name = base_name(n.data), fec_name = base_name(n.fec);
  unlink(n.nak.c_str());
  if (copy.segment == 0 && copy.segment_high != 0) {
    log_write(kLogInfo, "file %s seg %i(%i) -> wait for next seg (norreldRepairFile)",
              base_name(copy.temp_path).c_str(), static_cast<int>(copy.segment),
              static_cast<int>(copy.segment_high));
    st.status().notify();
    return;
  }
  PairLock lock(n.data, stop);
  if (!lock.held()) return;  // shutdown while waiting: the files stay for a later pass
  const std::string& other = (copy.id & 1u) ? n.data : n.fec;
  if (temp_path_held(other.c_str())) {
    log_write(kLogDebug,
              "file %s: %s still being received -> repair left to its end (norreldRepairFile)",
              base_name(copy.temp_path).c_str(), base_name(other).c_str());
    st.status().notify();
    return;
  }
  // The destination is planned from the name it is delivered under (the
  // data file's, also for the FEC file's record).
  Destination dest;
  const bool with_seq = copy.save_mode == 4;
  DestinationFault fault = plan_destination(settings, copy.fdir, n.display, with_seq, &dest,
                                            st.trusts(copy.sender_addr));
  if (fault == DestinationFault::kNone && copy.path_refused)
    fault = copy.path_refused == static_cast<int32_t>(DestinationFault::kTooLong)
                ? DestinationFault::kTooLong
                : DestinationFault::kUnsafe;
  const std::string both = data_name + " (+" + fec_name + ")";
  PairOutcome outcome(st, copy, n);
  if (fault != DestinationFault::kNone) {
    remove_files(n);
    log_destination_refused(fault, both, n.destination, "norreldRepairFile");
    st.status().post("");
    outcome.count(FileOutcome::kDeleted, DeleteReason::kUnsafeDestination);
    return;
  }
  if (!exists(n.data) && !exists(n.data_seq)) {
    FileIdentity pair = file_identity(copy);
    pair.fec = true;  // whatever its size
    if ((copy.rcv_flags & 1) && !delivered_whole(pair)) {
      // The data file's header was missed: the next pass may bring it, and
      // these parity packets count then.
      log_write(kLogInfo,
                "file %s: no data file yet, %s kept for the next pass (norreldRepairFile)",
                data_name.c_str(), fec_name.c_str());
      st.status().notify();
      if (uint32_t size = 0; repair_file_size(copy, n, &size)) outcome.sized(size);
      outcome.count(FileOutcome::kKept);
      return;
    }
    // Delivered (or deleted) by an earlier repair of this pair.
    unlink(n.fec.c_str());
    unlink(n.fec_seq.c_str());
    log_write(kLogDebug, "file %s: nothing to deliver (norreldRepairFile)", data_name.c_str());
    st.status().notify();
    return;
  }
  if (settings.FecDir[0]) make_parent_dirs(settings.FecDir);
  uint32_t size = 0;
  bool size_known = repair_file_size(copy, n, &size);
  if (size_known) outcome.sized(size);
  int result = 0;
  FecdecCounts counts;
  FecdecOptions options;
  options.max_repairs = settings.MaxRepairs;
  options.counts = &counts;
  if (size_known)
    result = fecdec(n.data.c_str(), n.data_seq.c_str(), n.fec.c_str(), n.fec_seq.c_str(),
                    copy.packet_size, settings.FecDir, size, options);
  outcome.found(counts, dest.path);
  DeliveryDir dir;
  if ((result != 0 || (!(copy.rcv_flags & 1) && copy.save_mode == 4)) &&
      open_destination_dir(settings, dest, with_seq, &dir) == DirResult::kUnsafe) {
    remove_files(n);
    log_destination_refused(DestinationFault::kUnsafe, both, n.destination, "norreldRepairFile");
    st.status().post("");
    outcome.count(FileOutcome::kDeleted, DeleteReason::kUnsafeDestination);
    return;
  }
  n.destination = dest.path;
  const DeliveryDir* target = dir.ok() ? &dir : nullptr;
  if (result != 0) {
    DeliveryMove m = move_file_and_seq(n.data.c_str(), nullptr, target, dest.leaf, true, stop);
    if (m.outcome == DeliveryOutcome::kStopped) {
      log_kept_for_later_pass(data_name, "norreldRepairFile");
      st.status().notify();
      outcome.count(FileOutcome::kKept);
      return;
    }
    if (m.outcome != DeliveryOutcome::kMoved) {
      remove_files(n);
      log_write(kLogErr, "file %s (+%s) deleted (move failed to %s) (norreldRepairFile)",
                data_name.c_str(), fec_name.c_str(), n.destination.c_str());
      st.status().set("");
      outcome.count(FileOutcome::kDeleted, DeleteReason::kMoveFailed);
    } else {
      sync_dir(dir);
      remember_delivered_whole(pair_identity(copy, size_known, size));
      outcome.count(counts.rebuilt ? FileOutcome::kRepaired : FileOutcome::kDelivered);
      log_write(kLogInfo, "file %s successfully moved to %s (norreldRepairFile)", data_name.c_str(),
                n.destination.c_str());
      unlink(n.data_seq.c_str());
      unlink(n.fec.c_str());
      unlink(n.fec_seq.c_str());
      if (copy.postcmd[0])
        run_post_command(st, post_command_line(copy.postcmd, "OK", n.destination, n.pair_id),
                         copy.sender_addr, "norreldRepairFile");
      st.status().set("ok " + n.display + "->" + copy.fdir);
    }
  } else if ((copy.rcv_flags & 2) && delivered_whole(pair_identity(copy, size_known, size))) {
    // A repeat that fell short: the whole file delivered before stays, and
    // nothing of the repeat waits for a pass that will not come.
    remove_files(n);
    log_write(kLogInfo, "file %s (+%s) deleted (%s delivered whole before) (norreldRepairFile)",
              data_name.c_str(), fec_name.c_str(), n.destination.c_str());
    st.status().set("");
    outcome.count(FileOutcome::kDeleted, DeleteReason::kAlreadyDelivered);
  } else if (copy.rcv_flags & 1) {
    write_nak_list(n.data.c_str(), n.data_seq.c_str(), n.nak.c_str(), size, copy.packet_size);
    log_write(kLogInfo, "file %s left in carussel with NAK (%s) (norreldRepairFile)",
              data_name.c_str(), n.destination.c_str());
    st.status().set("");
    outcome.count(FileOutcome::kKept);
  } else if (copy.save_mode == 4) {
    std::string seq_dest = n.destination + ".SEQ";
    start_writeback(n.data_seq.c_str());  // its sync then joins the file's journal commit
    DeliveryMove m =
        move_file_and_seq(n.data.c_str(), n.data_seq.c_str(), target, dest.leaf, true, stop);
    if (m.outcome == DeliveryOutcome::kStopped) {
      log_kept_for_later_pass(data_name, "norreldRepairFile");
      st.status().notify();
      outcome.count(FileOutcome::kKept);
      return;
    }
    remove_files(n);
    if (m.outcome == DeliveryOutcome::kMoved) sync_dir(dir);
    if (m.outcome != DeliveryOutcome::kMoved) {
      // Never report a delivery that did not happen; a lone file without its
      // list of errors is not delivered either.
      if (m.outcome == DeliveryOutcome::kSeqFailed) unlinkat(dir.fd(), dest.leaf.c_str(), 0);
      log_write(kLogErr, "file %s (+%s) deleted (move failed to %s) (norreldRepairFile)",
                data_name.c_str(), fec_name.c_str(), n.destination.c_str());
      st.status().set("");
      outcome.count(FileOutcome::kDeleted, DeleteReason::kMoveFailed);
    } else {
      outcome.count(FileOutcome::kWithErrors);
      log_write(kLogInfo, "file %s (+SEQ) (with errors) moved to %s (norreldRepairFile)",
                data_name.c_str(), seq_dest.c_str());
      if (copy.postcmd[0])
        run_post_command(st, post_command_line(copy.postcmd, "ERR", seq_dest, n.pair_id),
                         copy.sender_addr, "norreldRepairFile");
      st.status().set("w/ errors " + n.display + "->" + copy.fdir);
    }
  } else {
    remove_files(n);
    log_write(kLogErr, "file %s (+%s) deleted (repair failed for %s) (norreldRepairFile)",
              data_name.c_str(), fec_name.c_str(), n.destination.c_str());
    st.status().set("");
    outcome.count(FileOutcome::kDeleted, DeleteReason::kRepairFailed);
  }
  st.status().notify();
}

}  // namespace norrel
