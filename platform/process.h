// Facts about this process, and the quoting of shell words. Children start
// through the Spawner (platform/spawner.h).
#pragma once

#include <string>
#include <string_view>

namespace norrel {

// Full path of the running binary (/proc/self/exe), or empty.
std::string executable_path();
// Current working directory, or empty.
std::string current_directory();
// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();
// The system's directory for temporary files, ending with "/" ($TMPDIR or /tmp/).
std::string system_temp_dir();

// Quotes one word for /bin/sh: 'text' with every ' written as '\''.
std::string shell_quote(std::string_view word);

}  // namespace norrel
