// Delivery of received files into their destination directory, for the end
// of a pass (block_file_move) and the repair thread (repair.cc) alike: the
// directory, the synced move, copies on copy workers, the post-command, the
// line for a refused destination and the pass record counted for the
// station's Health.
//
// Results: block_file_move and moveAndRenameFile give 0, -1 or -2, as their
// callers expect; move_into_dir adds kMoveNeedsCopy and kMoveStopped; the
// helpers that can fail on a system call give a Status naming it.
//
// The directory of a planned Destination (file_names.h) is created and opened
// beneath a descriptor of its base (platform/beneath.h), so no symbolic link
// leads a delivery out of HomeDir or RootDir. The directories on the way, the
// base and everything above it are checked by device and inode against the
// station's own places: its settings file and program (by directory and
// name), LogDir and the log's directory, TempDir, FecDir and the web root
// (cwd + "/web"), each with everything beneath it. A place that does not
// exist yet is compared by its normalised text. TempDir is the exception
// where it is the system's shared temporary directory: only that directory
// itself is refused there, since the station owns no folder beneath it.
//
// A moved file is synced before the rename that delivers it, and its
// directory is synced (sync_dir) after the renames.
//
// Thread contract: any thread. The copy workers' queue is the only shared
// state (one lock); the sync observer is a test seam set while no delivery
// runs. Log lines: "mkdir %s successful" for each directory made, and the
// "nothing todo" line for a missing source.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/health.h"
#include "core/station.h"
#include "platform/status.h"
#include "reception/file_names.h"
#include "reception/rx_block.h"

namespace norrel {

// An open destination directory (O_PATH descriptor); owns it.
class DeliveryDir {
 public:
  DeliveryDir() = default;
  ~DeliveryDir();
  DeliveryDir(DeliveryDir&& other) noexcept;
  DeliveryDir& operator=(DeliveryDir&& other) noexcept;
  DeliveryDir(const DeliveryDir&) = delete;
  DeliveryDir& operator=(const DeliveryDir&) = delete;

  // Opens a directory named by trusted text (a setting), following links.
  Status open_path(const std::string& dir);
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void reset(int fd);

 private:
  int fd_ = -1;
};

enum class DirResult { kOpen, kUnsafe, kFailed };

// Creates (base too, as make_parent_dirs does) and opens the directory of d.
// kUnsafe: a symbolic link would lead out of the base, or a directory on the
// way, or d.leaf (and d.leaf + ".SEQ" with with_seq) in it, is one of the
// station's own places; kFailed: any other error (errno set).
// settings: where the station's own places are.
DirResult open_destination_dir(const ServiceConfig& settings, const Destination& d, bool with_seq,
                               DeliveryDir* out);

// Results of move_into_dir besides 0, -1 and -2.
inline constexpr int kMoveNeedsCopy = 1;  // nothing done: a copy is needed
inline constexpr int kMoveStopped = 2;    // the copy was stopped; source kept

// Moves source (a station file, by path) into dir as leaf, replacing what is
// there (never a directory). On one file system: source is synced and
// renamed. Across file systems, only with may_copy: a copy that keeps holes
// as holes (SEEK_DATA/SEEK_HOLE, copy_file_range) is made beside leaf,
// synced and renamed over it, then source is removed; stop ends it early.
// dir nullptr: the directory could not be opened (a failed move). Returns 0,
// -1 (failed), -2 (source missing; logged), kMoveNeedsCopy or kMoveStopped.
// source_synced: the caller synced source already (sync_file).
int move_into_dir(const char* source, const DeliveryDir* dir, const std::string& leaf,
                  bool may_copy, const std::stop_token& stop, bool source_synced = false);
// What the move of a delivered file (and of its .SEQ, which never goes
// without it) came to. kFailed: the file was not moved (its .SEQ was not
// tried); kSeqFailed: the file was moved, its .SEQ was not.
enum class DeliveryOutcome { kMoved, kSeqFailed, kFailed, kStopped, kNeedsCopy };
struct DeliveryMove {
  DeliveryOutcome outcome = DeliveryOutcome::kFailed;
  int file_result = -1;  // move_into_dir's result for the file
};
// Moves file into dir as leaf and then, when seq is given and the file went,
// seq as leaf + ".SEQ"; the arguments as move_into_dir takes them. Removes
// nothing and logs only the "nothing todo" line of a missing source: what
// stays behind and what is logged is the caller's.
DeliveryMove move_file_and_seq(const char* file, const char* seq, const DeliveryDir* dir,
                               const std::string& leaf, bool may_copy, const std::stop_token& stop,
                               bool synced = false);
// "file <name> kept for a later pass (stop) (<op>)": a move stopped by
// shutdown left the files in TempDir.
void log_kept_for_later_pass(const std::string& name, const char* op);

// Delivers source at destination, replacing an older file atomically (rename,
// or across file systems a copy beside the destination that keeps holes, is
// synced and renamed over it); source is synced before a rename, the
// directory after it. Returns 0, -1 (failed; also when destination is a
// directory) or -2 (source missing).
int moveAndRenameFile(const char* source, const char* destination);

// True when source and dir lie on different file systems (a move copies).
bool on_other_file_system(const char* source, const DeliveryDir& dir);
// Starts writing back the dirty pages of a file, without waiting; files that
// all started before the first sync_file share one journal commit.
void start_writeback(const char* path);
// Syncs a file (by path, never through a link): the open or fsync that
// failed otherwise.
Status sync_file(const char* path);
// Syncs the directory after the renames into it (a no-op when !dir.ok()).
void sync_dir(const DeliveryDir& dir);

// Runs job on a copy worker (WorkerKind::kOther, at most three at once; jobs
// wait their turn, at most 256, the caller waits for room beyond that, until
// stop is raised). trusted: the file's sender is in TrustedSenders. Trusted
// jobs go first and keep a share of the workers and of the queue: untrusted
// ones run on two workers at most and wait at most 224 at a time. When no
// worker can start (shutdown), job runs at once with a stop token that is
// already stopped. A job must poll its token.
void run_on_copy_worker(const StopFlag& stop, std::function<void(std::stop_token)> job,
                        bool trusted);

// postcmd + " -s <status> -f <path> -j <id> ", status and path shell-quoted.
std::string post_command_line(const char* postcmd, const char* status, const std::string& path,
                              uint32_t id);
// Runs line for a file whose header came from sender_addr_net when that
// sender is trusted; otherwise logs the refusal. op names the caller. Logs
// the line before the run and its exit status and sender after it.
void run_post_command(const Station& st, const std::string& line, uint32_t sender_addr_net,
                      const char* op);

// "file <what> deleted (unsafe destination <shown>) (<op>)", or the
// "destination too long" line for kTooLong.
void log_destination_refused(DestinationFault fault, const std::string& what,
                             const std::string& shown, const char* op);

// The pass of b as counted so far: channel, sender, names, packets expected
// and received (outcome left to the caller).
PassRecord pass_record_of(const ServiceConfig& settings, const RxBlock& b);
// Hands the pass of b with its outcome to st.health(), when there is one.
void count_pass(const Station& st, const RxBlock& b, FileOutcome outcome, DeleteReason reason);

// Moves the temporary file (and its .SEQ from save_mode 2) of the ended pass
// of b to its destination and runs the post-command. Result of the move: 0,
// -1 or -2. A destination on another file system than TempDir is handed to a
// copy worker, which then moves, logs, runs the post-command and posts the
// status (0 is returned); the claim of the temporary file passes from b to
// that worker.
int block_file_move(Station& st, RxBlock* b);

// Test seam: sees every descriptor that a delivery syncs, before the sync.
void set_delivery_sync_observer(std::function<void(int fd)> observer);

}  // namespace norrel
