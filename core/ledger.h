// The file ledger: one CSV line per finished pass in "<dir>ledger_<D>.csv",
// D the UTC weekday (0 = Sunday). Like the day log, a weekday's file last
// modified more than 86400 s before it is first written on its weekday is
// emptied first, so the ledger keeps one week.
//
// Thread contract: write() may be called from any thread; each line reaches
// the file with a single write().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pass_record.h"
#include "platform/thread_annotations.h"

namespace norrel {

// The first line of a new or emptied ledger file (without line feed).
inline constexpr char kLedgerHeader[] =
    "time,channel,sender,id,name,destination,size,outcome,reason,lost,rebuilt,pass";

// One field as RFC 4180 quotes it, escaped first as the log is ("\n",
// "\x1b", bytes outside valid UTF-8, U+2028/U+2029), so that a name cannot
// start or forge a line; a text beginning with "=", "+", "-", "@", a tab or a
// carriage return gets a leading "'", so that a spreadsheet shows it as text
// rather than evaluating it as a formula.
std::string csv_field(std::string_view text);
// "2024-03-07T09:05:02Z" for ms since the epoch.
std::string utc_time_text(int64_t ms);
// The ledger line of a pass, line feed included.
std::string ledger_line(const PassRecord& r);

class Ledger {
 public:
  // dir ends with its separator, as LogDir does; empty: writes nothing.
  explicit Ledger(std::string dir);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Appends the line of r to the file of r's weekday. False when it could
  // not be written (the first failure after a success is logged).
  bool write(const PassRecord& r);
  // The file for a time, "<dir>ledger_<D>.csv".
  std::string path_for(int64_t time_ms) const;

 private:
  bool open_locked(int64_t time_ms) REQUIRES(mu_);

  const std::string dir_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int weekday_ GUARDED_BY(mu_) = -1;
  bool failing_ GUARDED_BY(mu_) = false;
};

}  // namespace norrel
