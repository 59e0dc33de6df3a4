// Whole reads and writes on descriptors: a short transfer is carried on, an
// interrupted one retried.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace norrel {

// False on an error or when the descriptor takes no more bytes.
inline bool write_all(int fd, const uint8_t* p, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

// False on an error or when the file ends first.
inline bool read_all(int fd, uint8_t* p, size_t size) {
  while (size > 0) {
    ssize_t r = read(fd, p, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace norrel
