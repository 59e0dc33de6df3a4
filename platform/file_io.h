// Whole reads and writes on descriptors: a short transfer is carried on, an
// interrupted one retried.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// The same at offset `at` (pwrite), leaving the file offset alone.
inline bool pwrite_all(int fd, const uint8_t* p, size_t size, off_t at) {
  while (size > 0) {
    ssize_t w = pwrite(fd, p, size, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// count pieces at offset `at` (pwritev), at most IOV_MAX per call (a run of
// more than 1024 adjacent lost packets is a normal large block). The pieces
// are consumed: iov is changed.
inline bool pwritev_all(int fd, iovec* iov, int count, off_t at) {
  while (count > 0) {
    ssize_t w = pwritev(fd, iov, std::min(count, IOV_MAX), at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += w;
    size_t done = static_cast<size_t>(w);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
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
