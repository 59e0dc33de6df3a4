// Start-up and shutdown of the process, the stop flag, program paths and the
// counted start of the sockets layer.
#pragma once

#include <string>

#include "core/config.h"

namespace norrel {

// Joins argv[1..] into one command-line text, quoting words with blanks so
// that the switch parser sees them as typed.
std::string join_command_line(int argc, char** argv);

// Reads the settings, opens the log and writes the start-up report; returns
// the settings value the station is built from.
// argv0: the first word of the process command line, as started.
// command_line: the rest, words joined by spaces (the switches).
ServiceConfig service_start(const char* argv0, const char* command_line);
// The same with the program's path given (tests; empty = not obtainable).
ServiceConfig service_start_at(const char* exe_path, const char* argv0, const char* command_line);
// Asks workers to stop and waits for them (bounded), closes files, writes
// "norreld stopped " and closes the log.
void service_stop();

// A reason the station cannot start: logged at priority 3 and written to
// standard error for an operator at a terminal (left out where the log
// reaches the journal already). The text names the setting to change.
void report_start_failure(const std::string& text);

// Counted start/release of the sockets layer: 0 on success, -1 on failure.
int network_start();
void network_release();
int network_use_count();

}  // namespace norrel
