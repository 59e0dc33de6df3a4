// The command line and the settings it overrides: no input may write outside
// the fixed areas or leave them unterminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norrel::ServiceConfig c{};
  norrel::set_program_path(&c, "/nonexistent/norreld");
  norrel::config_set_defaults(&c);
  std::string text(reinterpret_cast<const char*>(data), size);
  norrel::parse_command_line(&c, text.c_str());
  for (const char* area : {c.LogDir, c.TempDir, c.FecDir})
    if (strnlen(area, 256) >= 256) __builtin_trap();
  return 0;
}
