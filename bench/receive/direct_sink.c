/* Store-only receive loops that take each payload straight into a shared
 * mapping of the output file, beside udp_sink's counting loop.
 *   direct_sink GROUP PORT IFACE_ADDR MODE RCVBUF IDLE_MS OUT FSIZE PACKET
 * MODE:
 *   direct        the file is fallocated, mapped and populated whole before
 *                 "ready" (as at its header packet); the set-up is timed apart
 *   direct-ahead  a second thread reserves (fallocate) and populates AHEAD
 *                 bytes ahead of the write position and drops the pages behind
 *                 it from the mapping (what the station's window does)
 *   direct-ahead-keep  the same without dropping pages behind
 *   direct-ahead2 two such threads, chunks taken in turn, twice as far ahead
 *   direct-fault  the file is only sized: the receive faults its pages in
 *   gro           UDP_GRO on, counting only (the trains' bare loop)
 *   gro-direct    UDP_GRO on, each train scattered into the mapping (file set
 *                 up as for direct)
 * Without trains each recvmmsg message gets a two-element iovec and a spill:
 * the 20-byte packet header into a small buffer, the payload into the mapping
 * at the offset the next packet is expected at, and whatever is longer into
 * the rest of the small buffer. A packet that lands in the wrong slot is
 * copied back out, its slot zeroed again, and then stored where it belongs.
 * Prints "datagrams bytes seconds granted setup_cpu_s fixups" once the group
 * has been silent for IDLE_MS after the first datagram. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

#define BATCH 64
#define HEADER 20
#define BUF 20480   /* a message's own buffer: header, spill, or a whole datagram */
#define TRAIN 65536 /* a GRO train */
#define AHEAD (4u << 20)
#define BEHIND (1u << 20)
#define CHUNK (1u << 20)

static int out_fd = -1;
static uint8_t* map;
static uint64_t fsize, psize;
static uint8_t* counted; /* one byte per packet number: simpler than bits here */
static unsigned long long fixups;

/* direct-ahead: [0, ready) is reserved and populated; the receive thread
 * publishes where it writes. */
static _Atomic uint64_t ready, position;
static _Atomic int done;
static double populate_cpu[2]; /* each populating thread's own CPU time */

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t slot_len(uint64_t off) { return fsize - off < psize ? fsize - off : psize; }

/* Stores a whole datagram held in dgram (a packet out of its slot). */
static void store(const uint8_t* dgram, size_t len) {
  if (len < HEADER || le32(dgram) != 1) return;
  uint64_t off = le32(dgram + 12), l = le32(dgram + 16);
  if (l > len - HEADER || off + l > fsize) return;
  uint64_t n = off / psize;
  if (counted[n]) return;
  if (off + l <= atomic_load_explicit(&ready, memory_order_acquire))
    memcpy(map + off, dgram + HEADER, l);
  else if (pwrite(out_fd, dgram + HEADER, l, (off_t)off) != (ssize_t)l)
    perror("pwrite");
  counted[n] = 1;
}

/* The slot a message may land in: inside the ready part and not yet holding
 * a counted packet. */
static int slot_ok(uint64_t off, uint64_t end) {
  return off < fsize && !counted[off / psize] && off + slot_len(off) <= end;
}

static void setup_whole(int populate) {
  if (fallocate(out_fd, 0, 0, (off_t)fsize) != 0) {
    perror("fallocate");
    exit(1);
  }
  if (populate && madvise(map, fsize, MADV_POPULATE_WRITE) != 0) {
    perror("MADV_POPULATE_WRITE");
    exit(1);
  }
  atomic_store(&ready, fsize);
}

/* Chunk k is reserved and populated by filler k % fillers; whoever finishes
 * one moves ready over every finished chunk in a row. */
static int fillers = 1, drop_behind = 1;
static _Atomic unsigned char* chunk_done;
static uint64_t ahead_bytes = AHEAD;

static void publish_done(void) {
  for (;;) {
    uint64_t r = atomic_load(&ready);
    if (r >= fsize || !atomic_load(&chunk_done[r / CHUNK])) return;
    uint64_t n = fsize - r < CHUNK ? fsize - r : CHUNK;
    atomic_compare_exchange_weak(&ready, &r, r + n);
  }
}

static void* populate_ahead(void* arg) {
  const uint64_t k = (uint64_t)(uintptr_t)arg;
  uint64_t lo = 0;
  for (uint64_t c = k; c * CHUNK < fsize && !atomic_load(&done);) {
    uint64_t at = c * CHUNK;
    uint64_t pos = atomic_load_explicit(&position, memory_order_relaxed);
    if (at < pos + ahead_bytes) {
      uint64_t n = fsize - at < CHUNK ? fsize - at : CHUNK;
      /* Reserved before it is mapped: a full disk is an error here, never a
       * SIGBUS in the receive. */
      if (fallocate(out_fd, 0, (off_t)at, (off_t)n) != 0 ||
          madvise(map + at, n, MADV_POPULATE_WRITE) != 0) {
        perror("reserve ahead");
        break;
      }
      atomic_store(&chunk_done[c], 1);
      publish_done();
      c += (uint64_t)fillers;
      continue;
    }
    /* Pages well behind the writes leave the mapping (their data stays in
     * the file), so that the mapping holds a bounded amount. */
    if (k == 0 && drop_behind && pos > lo + BEHIND + CHUNK) {
      uint64_t to = (pos - BEHIND) / CHUNK * CHUNK;
      madvise(map + lo, to - lo, MADV_DONTNEED);
      lo = to;
    }
    struct timespec ts = {0, 200000};
    nanosleep(&ts, NULL);
  }
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  populate_cpu[k] = t.tv_sec + t.tv_nsec / 1e9;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 10) {
    fprintf(stderr,
            "usage: direct_sink GROUP PORT IFACE_ADDR MODE RCVBUF IDLE_MS OUT FSIZE PACKET\n");
    return 2;
  }
  const char* mode = argv[4];
  int rcvbuf = atoi(argv[5]), idle = atoi(argv[6]);
  fsize = strtoull(argv[8], NULL, 10);
  psize = strtoull(argv[9], NULL, 10);
  int gro = strncmp(mode, "gro", 3) == 0;
  int direct = strcmp(mode, "gro") != 0;
  int ahead = strncmp(mode, "direct-ahead", 12) == 0;
  if (strcmp(mode, "direct-ahead-keep") == 0) drop_behind = 0;
  if (strcmp(mode, "direct-ahead2") == 0) {
    fillers = 2;
    ahead_bytes = 2 * AHEAD;
  }
  int fault = strcmp(mode, "direct-fault") == 0;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int on = gro;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  int granted = 0;
  socklen_t gl = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &gl);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("bind");
    return 1;
  }
  struct ip_mreq m;
  inet_pton(AF_INET, argv[1], &m.imr_multiaddr);
  inet_pton(AF_INET, argv[3], &m.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    perror("join");
    return 1;
  }

  double setup = 0;
  pthread_t populator[2];
  if (direct) {
    out_fd = open(argv[7], O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0) {
      perror(argv[7]);
      return 1;
    }
    counted = calloc(fsize / psize + 1, 1);
    double c0 = cpu_s();
    if (ftruncate(out_fd, (off_t)fsize) != 0) return 1;
    map = mmap(NULL, fsize, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0);
    if (map == MAP_FAILED) {
      perror("mmap");
      return 1;
    }
    if (fault)
      atomic_store(&ready, fsize); /* sized only: every page a fault in the receive */
    else if (!ahead)
      setup_whole(1);
    setup = cpu_s() - c0;
    if (ahead) {
      chunk_done = calloc(fsize / CHUNK + 1, 1);
      for (int k = 0; k < fillers; k++)
        if (pthread_create(&populator[k], NULL, populate_ahead, (void*)(uintptr_t)k) != 0) return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);

  static uint8_t bufs[BATCH][BUF];
  static uint8_t train[TRAIN];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH][3];
  uint64_t target[BATCH];
  int targeted[BATCH];
  /* trains: [header, slot] pairs and a spill */
  enum { kPairs = 64 };
  struct iovec tiov[2 * kPairs + 1];
  static uint8_t theads[kPairs][HEADER];
  char control[64];
  memset(msgs, 0, sizeof msgs);

  unsigned long long count = 0, bytes = 0;
  double first = 0, last = 0;
  uint64_t next = 0; /* where the next packet is expected */
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, count ? idle : 120000);
    if (r <= 0) break;
    for (;;) {
      if (gro) {
        /* One train per receive: its length is known only once it came. */
        uint64_t end = atomic_load_explicit(&ready, memory_order_acquire);
        int pairs = 0;
        uint64_t at = next;
        while (direct && pairs < kPairs && slot_ok(at, end) &&
               (uint64_t)(pairs + 1) * (HEADER + psize) <= TRAIN) {
          tiov[2 * pairs] = (struct iovec){theads[pairs], HEADER};
          tiov[2 * pairs + 1] = (struct iovec){map + at, slot_len(at)};
          at += slot_len(at);
          pairs++;
        }
        tiov[2 * pairs] = (struct iovec){train, TRAIN};
        struct msghdr h = {0};
        h.msg_iov = tiov;
        h.msg_iovlen = (size_t)(2 * pairs + 1);
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &h, MSG_DONTWAIT);
        if (n <= 0) break;
        size_t seg = (size_t)n;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int s;
            memcpy(&s, CMSG_DATA(c), sizeof s);
            seg = (size_t)s;
          }
        unsigned long long segs = ((size_t)n + seg - 1) / seg;
        count += segs;
        bytes += (unsigned long long)n;
        if (!direct) continue;
        /* Landed right when every segment is the packet its slot expects. */
        int right = seg == HEADER + psize || (segs == 1 && pairs > 0);
        uint64_t o = next;
        size_t left = (size_t)n;
        for (int i = 0; right && i < pairs && left > 0; i++) {
          uint64_t l = slot_len(o);
          size_t got = left < HEADER + l ? left : HEADER + l;
          right = got == HEADER + l && le32(theads[i]) == 1 && le32(theads[i] + 12) == o &&
                  le32(theads[i] + 16) == l;
          left -= got;
          o += l;
        }
        if (right && left == 0) {
          for (uint64_t q = next; q < o; q += psize) counted[q / psize] = 1;
          next = o;
          continue;
        }
        /* Gathered back in order into the spill's place, slots zeroed, then
         * stored segment by segment. */
        fixups++;
        static uint8_t whole[TRAIN];
        size_t k = 0;
        for (int i = 0; i < 2 * pairs + 1 && k < (size_t)n; i++) {
          size_t take = (size_t)n - k < tiov[i].iov_len ? (size_t)n - k : tiov[i].iov_len;
          memcpy(whole + k, tiov[i].iov_base, take);
          if (i % 2 == 1 && i < 2 * pairs) memset(tiov[i].iov_base, 0, take);
          k += take;
        }
        for (size_t s = 0; s < (size_t)n; s += seg) {
          size_t l = (size_t)n - s < seg ? (size_t)n - s : seg;
          store(whole + s, l);
          if (l >= HEADER) next = le32(whole + s + 12) + le32(whole + s + 16);
        }
        continue;
      }

      uint64_t end = atomic_load_explicit(&ready, memory_order_acquire);
      uint64_t at = next;
      for (int i = 0; i < BATCH; i++) {
        struct msghdr* h = &msgs[i].msg_hdr;
        h->msg_iov = iov[i];
        targeted[i] = slot_ok(at, end);
        if (targeted[i]) {
          uint64_t l = slot_len(at);
          iov[i][0] = (struct iovec){bufs[i], HEADER};
          iov[i][1] = (struct iovec){map + at, l};
          iov[i][2] = (struct iovec){bufs[i] + HEADER + l, BUF - HEADER - l};
          h->msg_iovlen = 3;
          target[i] = at;
          at += l;
        } else {
          iov[i][0] = (struct iovec){bufs[i], BUF};
          h->msg_iovlen = 1;
        }
      }
      int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
      if (n <= 0) break;
      /* First every payload that landed in the wrong slot is taken back out
       * and its slot zeroed; only then is anything stored, since a stray may
       * belong in a slot that a later message of the batch landed in. */
      int wrong[BATCH];
      for (int i = 0; i < n; i++) {
        size_t len = msgs[i].msg_len;
        bytes += len;
        wrong[i] = !targeted[i];
        if (!targeted[i]) continue;
        uint64_t l = slot_len(target[i]);
        const uint8_t* hd = bufs[i];
        if (len == HEADER + l && le32(hd) == 1 && le32(hd + 12) == target[i] &&
            le32(hd + 16) == l) {
          counted[target[i] / psize] = 1;
          continue;
        }
        size_t in_slot = len <= HEADER ? 0 : len - HEADER < l ? len - HEADER : l;
        if (in_slot > 0) {
          memcpy(bufs[i] + HEADER, map + target[i], in_slot);
          memset(map + target[i], 0, in_slot);
        }
        wrong[i] = 1;
        fixups++;
      }
      for (int i = 0; i < n; i++)
        if (wrong[i]) store(bufs[i], msgs[i].msg_len);
      count += (unsigned long long)n;
      /* The next batch expects what follows the last packet. */
      const uint8_t* lh = bufs[n - 1];
      if (msgs[n - 1].msg_len >= HEADER && le32(lh) == 1) next = le32(lh + 12) + le32(lh + 16);
      if (ahead) atomic_store_explicit(&position, next, memory_order_relaxed);
    }
    last = now();
    if (!first) first = last;
  }
  atomic_store(&done, 1);
  if (ahead) {
    for (int k = 0; k < fillers; k++) pthread_join(populator[k], NULL);
    setup = populate_cpu[0] + populate_cpu[1]; /* inside the receive's CPU time: shown apart */
  }
  if (direct) {
    munmap(map, fsize);
    close(out_fd);
  }
  printf("%llu %llu %.6f %d %.4f %llu\n", count, bytes, last - first, granted, setup, fixups);
  return 0;
}
