// Control datagrams come from anyone on the network.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reception/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norrel::ControlMessage m;
  if (!norrel::parse_control_message({data, size}, &m)) return 0;
  // Texts stay terminated inside their areas.
  if (strnlen(m.command, sizeof m.command) == sizeof m.command) __builtin_trap();
  if (strnlen(m.arguments, sizeof m.arguments) == sizeof m.arguments) __builtin_trap();
  if (strnlen(m.info, sizeof m.info) == sizeof m.info) __builtin_trap();
  if (m.raw_size > sizeof m.raw || m.raw_size > size) __builtin_trap();
  return 0;
}
