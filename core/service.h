// Start-up and shutdown of the process, the stop flag, program paths and the
// counted start of the sockets layer.
#pragma once

#include <atomic>
#include <string>

namespace norrel {

// The program's directory with its trailing separator (or empty), and
// program_dir + "norreld.conf". Fixed by service_start (or set_program_path).
extern char program_dir[260];
extern char config_path[272];

// Raised (only ever increased) when the service is to stop.
extern std::atomic<int> stop_requested;

// Sets program_dir and config_path from a full program path (also for tests).
void set_program_path(const char* exe_path);

// Joins argv[1..] into one command-line text, quoting words with blanks so
// that the switch parser sees them as typed.
std::string join_command_line(int argc, char** argv);

// argv0: the first word of the process command line, as started.
// command_line: the rest, words joined by spaces (the switches).
void service_start(const char* argv0, const char* command_line);
// The same with the program's path given (tests; empty = not obtainable).
void service_start_at(const char* exe_path, const char* argv0, const char* command_line);
// Asks workers to stop and waits for them (bounded), closes files, writes
// "norreld stopped " and closes the log.
void service_stop();

// Counted start/release of the sockets layer: 0 on success, -1 on failure.
int network_start();
void network_release();
int network_use_count();

}  // namespace norrel
