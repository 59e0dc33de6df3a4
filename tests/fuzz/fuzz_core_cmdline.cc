// The command line and the settings it overrides: no input may write outside
// the fixed areas or leave them unterminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    norrel::set_program_path("/nonexistent/norreld");
    return true;
  }();
  (void)once;
  norrel::config_set_defaults();
  std::string text(reinterpret_cast<const char*>(data), size);
  norrel::parse_command_line(text.c_str());
  const norrel::ServiceConfig& c = norrel::g_config;
  for (const char* area : {c.LogDir, c.TempDir, c.FecDir})
    if (strnlen(area, 256) >= 256) __builtin_trap();
  return 0;
}
