// Settings files are outside input: any bytes must parse without harm, and a
// rewrite must keep the value readable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)norrel::ini_find(text, "NORRELD", "ListenIP");
  std::string out = norrel::ini_rewrite(text, "NORRELD", "ListenIP", "198.18.0.1");
  auto v = norrel::ini_find(out, "NORRELD", "ListenIP");
  if (!v) __builtin_trap();
  return 0;
}
