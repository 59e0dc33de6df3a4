// The texts of --help and --version.
#pragma once

#include <cstdio>

namespace norrel {

// Usage, switches, signals and where the settings file is.
void print_usage(std::FILE* out);
void print_version(std::FILE* out);

}  // namespace norrel
