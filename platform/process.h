// Process facts and child processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norrel {

// Full path of the running binary (/proc/self/exe), or empty.
std::string executable_path();
// Current working directory, or empty.
std::string current_directory();
// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();
// The system's directory for temporary files, ending with "/" ($TMPDIR or /tmp/).
std::string system_temp_dir();

// Runs `line` through /bin/sh -c (system_spawner(): safe from any thread; the
// child has default signal dispositions and an empty mask) and waits for it.
// Returns the exit status, 128+signal, or -1 when it could not be started.
int run_shell_command(const std::string& line);

// Starts argv[0] found through PATH with the given arguments, does not wait
// (system_spawner()). Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Quotes one word for /bin/sh: 'text' with every ' written as '\''.
std::string shell_quote(std::string_view word);

}  // namespace norrel
