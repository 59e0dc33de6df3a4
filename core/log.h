// The process-wide log: syslog-style lines (RFC 3164 layout) into one file per
// UTC weekday, "<dir><tag>_<weekday>.log".
//
// Under a service manager whose journal reads standard error (or output), as
// JOURNAL_STREAM says, every line also goes there as "<severity>message", so
// the journal keeps each line with its priority; the day file is unchanged.
//
// Thread contract: log_write may be called from any thread at any time, also
// before log_open (it opens the built-in default itself). log_open, log_close
// and the automatic reopen at a change of weekday are serialised internally, so
// a line is never written to a descriptor that another thread is closing, and
// every line reaches the file with a single write().
#pragma once

#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace norrel {

class Clock;

// Severities used by the system (written as facility 8 + severity).
inline constexpr int kLogErr = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;
inline constexpr int kLogDebug = 7;

inline constexpr size_t kLogLineMax = 2048;    // whole line, prefix and LF included
inline constexpr size_t kLogFormatMax = 1024;  // format after "%m" expansion

// Replaces the directory prefix (at most 255 characters); used by the next open.
void log_set_dir(const char* dir);
// Remembers tag (nullptr keeps the current one; must stay valid), options (1 =
// add the process id), creates the directory chain and opens the day file.
void log_open(const char* tag, int options, int facility);
// Writes one line; printf-style, plus "%m" for strerror(errno at entry).
void log_write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(int priority, const char* format, va_list ap);
// Closes the day file; a later log_write reopens it.
void log_close();

// True when the lines also reach the service manager's journal: a caller
// that repeats a line on standard error for an operator at a terminal leaves
// that copy out, so the journal holds it once, with its priority.
bool log_reaches_journal();

// Tools: every line goes to standard error, in the same layout, and no day
// file is ever opened. Call before any other thread logs.
void log_to_stderr(const char* tag);

// Path of the current (or next) day file, for the report and tests.
std::string log_current_path();

// The log is process-wide, so its clock is too: its wall_seconds() date the
// lines and choose the day file. nullptr restores system_clock(); a clock set
// must outlive its use (set it back before it goes). The observer sees every
// formatted line (without LF) after it has been handed to the file; set both
// before other threads start and clear them after.
void log_set_clock(Clock* clock);
void log_set_observer(std::function<void(int priority, std::string_view message)> observer);

}  // namespace norrel
