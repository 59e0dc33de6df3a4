/* What the page set-up of a file received through a shared mapping costs:
 * fallocate and MADV_POPULATE_WRITE in chunks, then the copies of 1,400-byte
 * payloads into the populated pages, CPU seconds per GB of each.
 *   setup_cost DIR SIZE_MB CHUNK_KB
 * e.g. setup_cost /dev/shm 256 1024; for tmpfs with large pages, mount one
 * with huge=within_size and point DIR at it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static double cpu(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: setup_cost DIR SIZE_MB CHUNK_KB\n");
    return 2;
  }
  size_t size = (size_t)atoi(argv[2]) << 20, chunk = (size_t)atoi(argv[3]) << 10;
  if (chunk == 0 || size == 0) return 2;
  char path[4096];
  snprintf(path, sizeof path, "%s/setup-XXXXXX", argv[1]);
  int fd = mkstemp(path);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  unlink(path);
  unsigned char* m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  double c0 = cpu();
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    if (fallocate(fd, 0, (off_t)at, (off_t)n) != 0 ||
        madvise(m + at, n, MADV_POPULATE_WRITE) != 0) {
      perror("set-up");
      return 1;
    }
  }
  double c1 = cpu();
  static unsigned char payload[1400];
  memset(payload, 1, sizeof payload);
  for (size_t at = 0; at + sizeof payload <= size; at += sizeof payload)
    memcpy(m + at, payload, sizeof payload);
  double c2 = cpu();
  printf("%s, chunks of %zu KiB: set-up %.2f s/GB, copies %.2f s/GB\n", argv[1], chunk >> 10,
         (c1 - c0) / (size / 1e9), (c2 - c1) / (size / 1e9));
  munmap(m, size);
  close(fd);
  return 0;
}
