// fec_parse_info on arbitrary header areas: never reads outside the buffer, and
// a header it accepts comes back field for field when written out again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fec/fec_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norrel;
  FecInfo info;
  if (fec_parse_info(data, size, &info) != nullptr) return 0;
  char line[kFecInfoBlock];
  size_t len = fec_format_info(info, line, sizeof line);
  if (len == 0) abort();
  FecInfo again;
  if (fec_parse_info(line, len, &again) != nullptr) abort();
  if (std::strcmp(info.magic, again.magic) != 0 || std::strcmp(info.Fname, again.Fname) != 0 ||
      info.Psz != again.Psz || info.k != again.k || info.n != again.n || info.fill != again.fill ||
      info.r != again.r || info.Fsz != again.Fsz || info.mtime != again.mtime ||
      info.ctime != again.ctime || info.header != again.header)
    abort();
  return 0;
}
