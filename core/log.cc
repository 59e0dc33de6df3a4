#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/thread_annotations.h"

namespace norrel {
namespace {

struct LogState {
  char directory[256] = "./log/";
  const char* tag = "syslog";
  int options = 0;
  int facility = 8;
  int fd = -1;
  bool opened = false;
  int weekday = 0;
  char path[256] = "";
  bool to_stderr = false;
  int journal_fd = -1;  // stderr or stdout when the service manager's journal reads it
};

// The state under its lock: without it, a reopen at midnight could close the
// descriptor under another thread's write. Never destroyed: detached workers
// may log after main() has returned.
struct Log {
  Mutex mu;
  LogState state GUARDED_BY(mu);
  Mutex observer_mu;
  std::function<void(int, std::string_view)> observer GUARDED_BY(observer_mu);
  std::atomic<Clock*> clock{nullptr};  // null: system_clock()
};
Log& the_log() {
  static auto* l = new Log;
  return *l;
}

time_t now_seconds() {
  Clock* c = the_log().clock.load(std::memory_order_relaxed);
  return (c ? *c : system_clock()).wall_seconds();
}

int weekday_of(time_t t) {
  long long days = static_cast<long long>(t) / 86400;
  if (static_cast<long long>(t) < 0 && static_cast<long long>(t) % 86400 != 0) --days;
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

void make_directory_chain(const char* dir) {
  char copy[256];
  copy_text(copy, dir);
  if (copy[0] == '\0') return;
  char* p = std::strchr(copy, ':');
  p = p ? p + 1 : copy;
  if (*p == '\\' || *p == '/') ++p;
  for (; *p; ++p) {
    if (*p != '\\' && *p != '/') continue;
    char sep = *p;
    *p = '\0';
    if (copy[0] != '\0') mkdir(copy, 0755);  // exists / no permission: ignored
    *p = sep;
  }
}

void close_locked(LogState& s) {
  if (s.to_stderr) return;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.opened = false;
}

// The service manager names the stream it connected to the journal in
// JOURNAL_STREAM ("device:inode"); an inherited variable whose stream is gone
// names nothing we hold.
int journal_stream_fd() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (!env || !*env) return -1;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &tail) != 2) return -1;
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
        static_cast<unsigned long long>(st.st_ino) == ino)
      return fd;
  }
  return -1;
}

void open_locked(LogState& s, const char* tag, int options, int facility) {
  if (tag) s.tag = tag;
  s.journal_fd = s.to_stderr ? -1 : journal_stream_fd();
  s.options = options;
  if (s.to_stderr) {
    if (facility != 0 && (facility & ~0x3f8) == 0) s.facility = facility;
    s.fd = STDERR_FILENO;
    s.opened = true;
    return;
  }
  make_directory_chain(s.directory);
  time_t now = now_seconds();
  s.weekday = weekday_of(now);
  int n = std::snprintf(s.path, sizeof s.path, "%s%s_%i.log", s.directory, s.tag, s.weekday);
  bool too_long = n < 0 || static_cast<size_t>(n) >= sizeof s.path;

  bool empty_it = false;
  struct stat st;
  if (!too_long && stat(s.path, &st) == 0 && now - st.st_mtime > 86400) empty_it = true;

  if (facility != 0 && (facility & ~0x3f8) == 0) s.facility = facility;

  if (s.fd >= 0) close(s.fd);
  // A path that does not fit is refused rather than opened cut short.
  s.fd = too_long
             ? -1
             : open(s.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (empty_it ? O_TRUNC : 0),
                    0644);
  s.opened = true;
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void log_set_dir(const char* dir) {
  Log& l = the_log();
  MutexLock lock(l.mu);
  copy_text(l.state.directory, dir ? dir : "");
}

void log_open(const char* tag, int options, int facility) {
  Log& l = the_log();
  MutexLock lock(l.mu);
  open_locked(l.state, tag, options, facility);
}

void log_to_stderr(const char* tag) {
  Log& l = the_log();
  MutexLock lock(l.mu);
  LogState& s = l.state;
  if (!s.to_stderr && s.fd >= 0) close(s.fd);
  s.to_stderr = true;
  open_locked(s, tag, 1, 8);
}

bool log_reaches_journal() {
  Log& l = the_log();
  MutexLock lock(l.mu);
  return !l.state.to_stderr && journal_stream_fd() >= 0;
}

void log_close() {
  Log& l = the_log();
  MutexLock lock(l.mu);
  close_locked(l.state);
}

std::string log_current_path() {
  Log& l = the_log();
  MutexLock lock(l.mu);
  return l.state.path;
}

void log_set_clock(Clock* clock) { the_log().clock.store(clock, std::memory_order_relaxed); }

void log_set_observer(std::function<void(int, std::string_view)> o) {
  Log& l = the_log();
  MutexLock lock(l.observer_mu);
  l.observer = std::move(o);
}

void log_vwrite(int priority, const char* format, va_list ap) {
  const int saved_errno = errno;
  if (static_cast<unsigned>(priority) > 1023u) return;

  // Expand "%m" before formatting; the expanded format is cut at 1024 bytes.
  char expanded[kLogFormatMax];
  {
    char errbuf[256];
    const char* etext = strerror_r(saved_errno, errbuf, sizeof errbuf);
    size_t o = 0;
    for (const char* f = format ? format : ""; *f && o < sizeof expanded - 1; ++f) {
      if (f[0] == '%' && f[1] == 'm') {
        for (const char* e = etext; *e && o < sizeof expanded - 1; ++e) expanded[o++] = *e;
        ++f;
      } else if (f[0] == '%' && f[1] == '%') {
        // Keep "%%" together so that "%%m" stays a literal "%m".
        if (o + 2 > sizeof expanded - 1) break;
        expanded[o++] = '%';
        expanded[o++] = '%';
        ++f;
      } else {
        expanded[o++] = *f;
      }
    }
    expanded[o] = '\0';
  }

  char line[kLogLineMax];
  Log& l = the_log();
  MutexLock lock(l.mu);
  LogState& s = l.state;
  if (s.fd < 0 || !s.opened) open_locked(s, s.tag, s.options, s.facility);
  time_t now = now_seconds();
  if (s.fd >= 0 && !s.to_stderr && weekday_of(now) != s.weekday) {
    close_locked(s);
    open_locked(s, s.tag, s.options, s.facility);
  }
  // A day file (or its directory) removed under us would swallow every later
  // line until the next day: open it again, directories included.
  struct stat fst;
  if (s.fd >= 0 && !s.to_stderr && fstat(s.fd, &fst) == 0 && fst.st_nlink == 0) {
    close_locked(s);
    open_locked(s, s.tag, s.options, s.facility);
  }
  if ((priority & 0x3f8) == 0) priority |= s.facility;

  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d", kMonths[tmv.tm_mon % 12],
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  int n;
  if (s.options == 1)
    n = std::snprintf(line, sizeof line, "<%d>%.15s %s[%d]: ", priority, stamp, s.tag,
                      static_cast<int>(getpid()));
  else
    n = std::snprintf(line, sizeof line, "<%d>%.15s %s: ", priority, stamp, s.tag);
  size_t prefix = n < 0 ? 0 : static_cast<size_t>(n);
  if (prefix > sizeof line - 2) prefix = sizeof line - 2;

  char message[kLogLineMax];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int m = std::vsnprintf(message, sizeof message, expanded, ap);
#pragma GCC diagnostic pop
  size_t mlen = m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof message - 1);
  // Names and texts from the network reach the log through the arguments: a
  // line feed or an escape sequence among them must not forge or hide a line.
  // Leave one byte for the line feed; a longer message is cut, never overflowed.
  size_t len = prefix + escape_controls(std::string_view(message, mlen), line + prefix,
                                        sizeof line - prefix - 1);
  line[len] = '\n';

  if (s.fd >= 0) {
    ssize_t w = write(s.fd, line, len + 1);
    (void)w;  // a failed write loses the line, as documented
  }
  // The journal keeps its own time and name; "<N>" gives it the severity.
  if (s.journal_fd >= 0) {
    char sev[4] = {'<', static_cast<char>('0' + (priority & 7)), '>', 0};
    iovec parts[2] = {{sev, 3}, {line + prefix, len + 1 - prefix}};
    ssize_t w = writev(s.journal_fd, parts, 2);
    (void)w;
  }
  {
    MutexLock olock(l.observer_mu);
    if (l.observer) l.observer(priority, std::string_view(line + prefix, len - prefix));
  }
  errno = saved_errno;
}

void log_write(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_vwrite(priority, format, ap);
  va_end(ap);
}

}  // namespace norrel
