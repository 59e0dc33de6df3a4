#include "core/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

int weekday_of_ms(int64_t ms) {
  int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

bool write_all(int fd, const std::string& s) {
  // One write() per line: appends of other writers never land inside it.
  ssize_t n = ::write(fd, s.data(), s.size());
  return n == static_cast<ssize_t>(s.size());
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string escaped(text.size() * 4 + 1, '\0');
  escaped.resize(escape_controls(text, escaped.data(), escaped.size()));
  std::string out;
  out.reserve(escaped.size() + 3);
  out += '"';
  // A spreadsheet would take such a cell for a formula.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    out += '\'';
  for (char c : escaped) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string utc_time_text(int64_t ms) {
  time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

std::string ledger_line(const PassRecord& r) {
  std::string l;
  l.reserve(128 + r.name.size() + r.destination.size());
  l += utc_time_text(r.time_ms);
  l += ',';
  l += channel_text(r.channel);
  l += ',';
  l += ipv4_host_text(r.sender);
  l += ',';
  l += std::to_string(r.id);
  l += ',';
  l += csv_field(r.name);
  l += ',';
  l += csv_field(r.destination);
  l += ',';
  l += std::to_string(r.size);
  l += ',';
  l += outcome_name(r.outcome);
  l += ',';
  l += reason_name(r.reason);
  l += ',';
  l += std::to_string(r.packets_lost);
  l += ',';
  l += std::to_string(r.packets_rebuilt);
  l += ',';
  l += std::to_string(r.pass);
  l += '\n';
  return l;
}

Ledger::Ledger(std::string dir) : dir_(std::move(dir)) {}

Ledger::~Ledger() {
  if (fd_ >= 0) close(fd_);
}

std::string Ledger::path_for(int64_t time_ms) const {
  return dir_ + "ledger_" + std::to_string(weekday_of_ms(time_ms)) + ".csv";
}

bool Ledger::open_locked(int64_t time_ms) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  weekday_ = weekday_of_ms(time_ms);
  std::string path = path_for(time_ms);
  if (path.size() > 255) {
    errno = ENAMETOOLONG;
    return false;
  }
  // A file from the same weekday a week ago is emptied before the first line.
  bool empty_it = false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && time_ms / 1000 - st.st_mtime > 86400) empty_it = true;
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (empty_it ? O_TRUNC : 0),
             0644);
  if (fd_ < 0) return false;
  if (fstat(fd_, &st) == 0 && st.st_size == 0) write_all(fd_, std::string(kLedgerHeader) + "\n");
  return true;
}

bool Ledger::write(const PassRecord& r) {
  if (dir_.empty()) return false;
  std::string line = ledger_line(r);
  MutexLock lock(mu_);
  bool ok = true;
  struct stat st;
  // A new weekday, or the file removed under us: open (and perhaps empty) again.
  if (fd_ < 0 || weekday_of_ms(r.time_ms) != weekday_ || (fstat(fd_, &st) == 0 && st.st_nlink == 0))
    ok = open_locked(r.time_ms);
  if (ok) ok = write_all(fd_, line);
  if (!ok && !failing_)
    log_write(kLogErr, "ledger: cannot write %s (%m)", path_for(r.time_ms).c_str());
  failing_ = !ok;
  return ok;
}

}  // namespace norrel
