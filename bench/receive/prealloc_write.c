/* What allocating a temporary file ahead would save: 256 MiB written in
 * pwritev batches of 64 x 1400 bytes, as the receiver thread writes them.
 *   prealloc_write PATH MODE     MODE 0: plain, 1: fallocate the whole file first,
 *                                2: fallocate 8 MiB ahead of the writes
 * Prints the milliseconds of the fallocate and of the writes. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: prealloc_write PATH MODE\n");
    return 2;
  }
  const int mode = atoi(argv[2]);
  const size_t size = 256ul << 20, ahead = 8ul << 20, batch = 64 * 1400;
  static char buf[64][1400];
  memset(buf, 7, sizeof buf);
  int fd = open(argv[1], O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct iovec iov[64];
  for (int i = 0; i < 64; i++) {
    iov[i].iov_base = buf[i];
    iov[i].iov_len = 1400;
  }
  double t0 = now();
  if (mode == 1 && fallocate(fd, 0, 0, (off_t)size) != 0) perror("fallocate");
  double t1 = now();
  off_t off = 0, allocated = 0;
  while ((size_t)off < size) {
    if (mode == 2 && off + (off_t)batch > allocated) {
      if (fallocate(fd, FALLOC_FL_KEEP_SIZE, allocated, (off_t)ahead) != 0) perror("fallocate");
      allocated += (off_t)ahead;
    }
    if (pwritev(fd, iov, 64, off) < 0) {
      perror("pwritev");
      break;
    }
    off += (off_t)batch;
  }
  double t2 = now();
  printf("mode %d: fallocate %.1f ms, writes %.1f ms, total %.1f ms\n", mode, (t1 - t0) * 1e3,
         (t2 - t1) * 1e3, (t2 - t0) * 1e3);
  close(fd);
  unlink(argv[1]);
  return 0;
}
