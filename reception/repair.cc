#include "reception/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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
#include "platform/thread_annotations.h"
#include "reception/delivered_files.h"
#include "reception/delivery.h"
#include "reception/disk_guard.h"
#include "reception/file_names.h"

namespace norrel {
namespace {

// Pairs with a repair in progress, so that two repairs never race on one pair.
struct PairRegistry {
  Mutex mu;
  std::condition_variable_any freed;
  std::set<std::string> busy GUARDED_BY(mu);  // data file paths
};
PairRegistry& pairs() {
  static auto* r = new PairRegistry;  // never destroyed: detached workers
  return *r;
}

class PairLock {
 public:
  PairLock(const std::string& key, const std::stop_token& stop) : key_(key) {
    PairRegistry& r = pairs();
    MutexLock lock(r.mu);
    while (r.busy.count(key_)) {
      if (stop.stop_requested()) return;
      r.freed.wait_for(r.mu, std::chrono::milliseconds(100));
    }
    r.busy.insert(key_);
    held_ = true;
  }
  ~PairLock() {
    if (!held_) return;
    PairRegistry& r = pairs();
    MutexLock lock(r.mu);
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

namespace {

// The repair of one pair, step by step: each step either passes the pair on
// to the next or ends the repair, with its lines, status and count.
class PairRepair {
 public:
  PairRepair(Station& st, const std::stop_token& stop, RxBlock& copy)
      : st_(st),
        settings_(st.settings()),
        stop_(stop),
        copy_(copy),
        n_(repair_names(settings_, copy)),
        data_name_(base_name(n_.data)),
        fec_name_(base_name(n_.fec)),
        both_(data_name_ + " (+" + fec_name_ + ")"),
        with_seq_(copy.save_mode == 4) {}

  void run() {
    unlink(n_.nak.c_str());
    if (waits_for_next_segment()) return;
    PairLock lock(n_.data, stop_);
    if (!lock.held()) return;  // shutdown while waiting: the files stay for a later pass
    if (other_still_received()) return;
    PairOutcome outcome(st_, copy_, n_);
    outcome_ = &outcome;
    if (!destination_planned() || data_file_missing()) return;
    const int result = rebuild();
    if (!destination_opened(result)) return;
    n_.destination = dest_.path;
    bool told;
    if (result != 0)
      told = deliver_repaired();
    else if ((copy_.rcv_flags & 2) &&
             delivered_whole(pair_identity(copy_, size_known_, size_), st_.clock()))
      told = drop_short_repeat();
    else if (copy_.rcv_flags & 1)
      told = leave_in_carousel();
    else if (copy_.save_mode == 4)
      told = deliver_with_errors();
    else
      told = give_up();
    if (told) st_.status().notify();
  }

 private:
  bool waits_for_next_segment() {
    if (!(copy_.segment == 0 && copy_.segment_high != 0)) return false;
    log_write(kLogInfo, "file %s seg %i(%i) -> wait for next seg (norreldRepairFile)",
              base_name(copy_.temp_path).c_str(), static_cast<int>(copy_.segment),
              static_cast<int>(copy_.segment_high));
    st_.status().notify();
    return true;
  }

  // The pair's other file is still being received: its end repairs the pair.
  bool other_still_received() {
    const std::string& other = (copy_.id & 1u) ? n_.data : n_.fec;
    if (!temp_path_held(other.c_str())) return false;
    log_write(kLogDebug,
              "file %s: %s still being received -> repair left to its end (norreldRepairFile)",
              base_name(copy_.temp_path).c_str(), base_name(other).c_str());
    st_.status().notify();
    return true;
  }

  // The destination, planned from the name it is delivered under (the data
  // file's, also for the FEC file's record). False: refused, the pair deleted.
  bool destination_planned() {
    DestinationFault fault = plan_destination(settings_, copy_.fdir, n_.display, with_seq_, &dest_,
                                              st_.trusts(copy_.sender_addr));
    if (fault == DestinationFault::kNone && copy_.path_refused)
      fault = copy_.path_refused == static_cast<int32_t>(DestinationFault::kTooLong)
                  ? DestinationFault::kTooLong
                  : DestinationFault::kUnsafe;
    if (fault == DestinationFault::kNone) return true;
    refuse_destination(fault);
    return false;
  }

  void refuse_destination(DestinationFault fault) {
    remove_files(n_);
    log_destination_refused(fault, both_, n_.destination, "norreldRepairFile");
    st_.status().post("");
    outcome_->count(FileOutcome::kDeleted, DeleteReason::kUnsafeDestination);
  }

  // Neither the data file nor its .SEQ is there: kept for the pass that may
  // bring them, or nothing left to do. True when the repair ends here.
  bool data_file_missing() {
    if (exists(n_.data) || exists(n_.data_seq)) return false;
    FileIdentity pair = file_identity(copy_);
    pair.fec = true;  // whatever its size
    if ((copy_.rcv_flags & 1) && !delivered_whole(pair, st_.clock())) {
      // The data file's header was missed: the next pass may bring it, and
      // these parity packets count then.
      log_write(kLogInfo,
                "file %s: no data file yet, %s kept for the next pass (norreldRepairFile)",
                data_name_.c_str(), fec_name_.c_str());
      st_.status().notify();
      if (uint32_t size = 0; repair_file_size(copy_, n_, &size)) outcome_->sized(size);
      outcome_->count(FileOutcome::kKept);
      return true;
    }
    // Delivered (or deleted) by an earlier repair of this pair.
    unlink(n_.fec.c_str());
    unlink(n_.fec_seq.c_str());
    log_write(kLogDebug, "file %s: nothing to deliver (norreldRepairFile)", data_name_.c_str());
    st_.status().notify();
    return true;
  }

  // fecdec's result (1: the data file is whole), 0 when its size is unknown.
  int rebuild() {
    if (settings_.FecDir[0]) make_parent_dirs(settings_.FecDir);
    size_known_ = repair_file_size(copy_, n_, &size_);
    if (size_known_) outcome_->sized(size_);
    int result = 0;
    FecdecCounts counts;
    FecdecOptions options;
    options.max_repairs = settings_.MaxRepairs;
    options.counts = &counts;
    if (size_known_)
      result = fecdec(n_.data.c_str(), n_.data_seq.c_str(), n_.fec.c_str(), n_.fec_seq.c_str(),
                      copy_.packet_size, settings_.FecDir, size_, options);
    rebuilt_ = counts.rebuilt != 0;
    outcome_->found(counts, dest_.path);
    return result;
  }

  // The destination directory, where the file goes there. False: it is one
  // of the station's own places, the pair deleted.
  bool destination_opened(int result) {
    if (!(result != 0 || (!(copy_.rcv_flags & 1) && copy_.save_mode == 4))) return true;
    if (open_destination_dir(settings_, dest_, with_seq_, &dir_) != DirResult::kUnsafe) return true;
    refuse_destination(DestinationFault::kUnsafe);
    return false;
  }

  const DeliveryDir* target() const { return dir_.ok() ? &dir_ : nullptr; }

  // A move stopped by shutdown: the files stay for a later pass.
  void keep_for_later_pass() {
    log_kept_for_later_pass(data_name_, "norreldRepairFile");
    st_.status().notify();
    outcome_->count(FileOutcome::kKept);
  }

  void log_move_failed() {
    log_write(kLogErr, "file %s (+%s) deleted (move failed to %s) (norreldRepairFile)",
              data_name_.c_str(), fec_name_.c_str(), n_.destination.c_str());
  }

  // Each of the ends below returns false when it has told the status already.
  bool deliver_repaired() {
    DeliveryMove m = move_file_and_seq(n_.data.c_str(), nullptr, target(), dest_.leaf, true, stop_);
    if (m.outcome == DeliveryOutcome::kStopped) {
      keep_for_later_pass();
      return false;
    }
    if (m.outcome != DeliveryOutcome::kMoved) {
      remove_files(n_);
      log_move_failed();
      st_.status().set("");
      outcome_->count(FileOutcome::kDeleted, DeleteReason::kMoveFailed);
      return true;
    }
    sync_dir(dir_);
    remember_delivered_whole(pair_identity(copy_, size_known_, size_), st_.clock());
    outcome_->count(rebuilt_ ? FileOutcome::kRepaired : FileOutcome::kDelivered);
    log_write(kLogInfo, "file %s successfully moved to %s (norreldRepairFile)", data_name_.c_str(),
              n_.destination.c_str());
    unlink(n_.data_seq.c_str());
    unlink(n_.fec.c_str());
    unlink(n_.fec_seq.c_str());
    if (copy_.postcmd[0])
      run_post_command(st_, post_command_line(copy_.postcmd, "OK", n_.destination, n_.pair_id),
                       copy_.sender_addr, "norreldRepairFile");
    st_.status().set("ok " + n_.display + "->" + copy_.fdir);
    return true;
  }

  // A repeat that fell short: the whole file delivered before stays, and
  // nothing of the repeat waits for a pass that will not come.
  bool drop_short_repeat() {
    remove_files(n_);
    log_write(kLogInfo, "file %s (+%s) deleted (%s delivered whole before) (norreldRepairFile)",
              data_name_.c_str(), fec_name_.c_str(), n_.destination.c_str());
    st_.status().set("");
    outcome_->count(FileOutcome::kDeleted, DeleteReason::kAlreadyDelivered);
    return true;
  }

  bool leave_in_carousel() {
    write_nak_list(n_.data.c_str(), n_.data_seq.c_str(), n_.nak.c_str(), size_, copy_.packet_size);
    log_write(kLogInfo, "file %s left in carussel with NAK (%s) (norreldRepairFile)",
              data_name_.c_str(), n_.destination.c_str());
    st_.status().set("");
    outcome_->count(FileOutcome::kKept);
    return true;
  }

  bool deliver_with_errors() {
    std::string seq_dest = n_.destination + ".SEQ";
    start_writeback(n_.data_seq.c_str());  // its sync then joins the file's journal commit
    DeliveryMove m =
        move_file_and_seq(n_.data.c_str(), n_.data_seq.c_str(), target(), dest_.leaf, true, stop_);
    if (m.outcome == DeliveryOutcome::kStopped) {
      keep_for_later_pass();
      return false;
    }
    remove_files(n_);
    if (m.outcome != DeliveryOutcome::kMoved) {
      // Never report a delivery that did not happen; a lone file without its
      // list of errors is not delivered either.
      if (m.outcome == DeliveryOutcome::kSeqFailed) unlinkat(dir_.fd(), dest_.leaf.c_str(), 0);
      log_move_failed();
      st_.status().set("");
      outcome_->count(FileOutcome::kDeleted, DeleteReason::kMoveFailed);
      return true;
    }
    sync_dir(dir_);
    outcome_->count(FileOutcome::kWithErrors);
    log_write(kLogInfo, "file %s (+SEQ) (with errors) moved to %s (norreldRepairFile)",
              data_name_.c_str(), seq_dest.c_str());
    if (copy_.postcmd[0])
      run_post_command(st_, post_command_line(copy_.postcmd, "ERR", seq_dest, n_.pair_id),
                       copy_.sender_addr, "norreldRepairFile");
    st_.status().set("w/ errors " + n_.display + "->" + copy_.fdir);
    return true;
  }

  bool give_up() {
    remove_files(n_);
    log_write(kLogErr, "file %s (+%s) deleted (repair failed for %s) (norreldRepairFile)",
              data_name_.c_str(), fec_name_.c_str(), n_.destination.c_str());
    st_.status().set("");
    outcome_->count(FileOutcome::kDeleted, DeleteReason::kRepairFailed);
    return true;
  }

  Station& st_;
  const ServiceConfig& settings_;
  const std::stop_token& stop_;
  RxBlock& copy_;
  RepairNames n_;
  const std::string data_name_, fec_name_, both_;
  const bool with_seq_;  // the .SEQ goes along (delivered with errors)
  PairOutcome* outcome_ = nullptr;
  Destination dest_;
  DeliveryDir dir_;
  uint32_t size_ = 0;
  bool size_known_ = false;
  bool rebuilt_ = false;
};

}  // namespace

void norreldRepairFile(Station& st, std::stop_token stop, RxBlock copy) {
  PairRepair(st, stop, copy).run();
}

}  // namespace norrel
