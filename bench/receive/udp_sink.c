/* The ceiling: a bare multicast receive loop that only counts datagrams.
 *   udp_sink GROUP PORT IFACE_ADDR [recv|recvmmsg|write|ring] [RCVBUF] [IDLE_MS] [OUT]
 * Prints "datagrams bytes seconds granted_rcvbuf" once the group has been
 * silent for IDLE_MS (default 1500) after the first datagram. UDP_GRO stays
 * off: one datagram per message, as from a sender without segmentation
 * offload.
 *
 * Two more modes store the payloads (behind the 20-byte packet header) in
 * the file OUT, one after the other, with one pwritev per batch: "write" in
 * the receiving thread between receives, as a receiver that handles what it
 * gets before it drains the socket again; "ring" on a thread of its own,
 * handed over through a single-producer ring of batches, so that the
 * receiving thread only drains the socket. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define SIZE 16500

#define HEADER 20      /* data packet header in front of the payload */
#define SLOT_SIZE 2048 /* a datagram of the ring modes: payloads up to 1,500 bytes and more */
#define SLOTS 128      /* batches in the ring: 128 x 64 x 2 KiB = 16 MiB */

struct batch {
  int count;
  unsigned len[BATCH];
  unsigned char data[BATCH][SLOT_SIZE];
};

static struct batch* ring;
static _Atomic unsigned long head, tail; /* head: next to fill, tail: next to write */
static _Atomic int writer_sleeping, receive_done;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int out_fd = -1;
static unsigned long long out_at;

static void write_batch(const struct batch* b) {
  struct iovec iov[BATCH];
  int n = 0;
  size_t total = 0;
  for (int i = 0; i < b->count; i++) {
    if (b->len[i] <= HEADER) continue;
    iov[n].iov_base = (void*)(b->data[i] + HEADER);
    iov[n].iov_len = b->len[i] - HEADER;
    total += iov[n].iov_len;
    n++;
  }
  if (n && pwritev(out_fd, iov, n, (off_t)out_at) < 0) perror("pwritev");
  out_at += total;
}

static void* writer(void* arg) {
  (void)arg;
  for (;;) {
    unsigned long t = atomic_load(&tail);
    if (t == atomic_load(&head)) {
      if (atomic_load(&receive_done)) return NULL;
      atomic_store(&writer_sleeping, 1);
      pthread_mutex_lock(&mu);
      /* checked again after saying we sleep: the receiver signals only then */
      while (t == atomic_load(&head) && !atomic_load(&receive_done)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 1000000;
        if (ts.tv_nsec >= 1000000000) {
          ts.tv_sec++;
          ts.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&cv, &mu, &ts);
      }
      pthread_mutex_unlock(&mu);
      atomic_store(&writer_sleeping, 0);
      continue;
    }
    write_batch(&ring[t % SLOTS]);
    atomic_store(&tail, t + 1);
  }
}

/* The writer looks at the ring every millisecond by itself; it is woken only
 * when a quarter of the ring waits, so that a receiver of small batches does
 * not pay a wake-up per batch. */
static void wake_writer(unsigned long filled) {
  if (filled < SLOTS / 4 || !atomic_load(&writer_sleeping)) return;
  pthread_mutex_lock(&mu);
  pthread_cond_signal(&cv);
  pthread_mutex_unlock(&mu);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: udp_sink GROUP PORT IFACE_ADDR [recv|recvmmsg|write|ring] [RCVBUF] [IDLE_MS] "
            "[OUT]\n");
    return 2;
  }
  const char* mode = argc > 4 ? argv[4] : "recv";
  int use_ring = strcmp(mode, "ring") == 0;
  int use_write = use_ring || strcmp(mode, "write") == 0;
  int use_mmsg = use_write || strcmp(mode, "recvmmsg") == 0;
  if (use_write) {
    if (argc < 8) {
      fprintf(stderr, "udp_sink: %s needs OUT\n", mode);
      return 2;
    }
    out_fd = open(argv[7], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0) {
      perror(argv[7]);
      return 1;
    }
  }
  int rcvbuf = argc > 5 ? atoi(argv[5]) : 0;
  int idle = argc > 6 ? atoi(argv[6]) : 1500;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
  int off = 0;
  setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off); /* the default, said out loud */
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
  pthread_t writer_thread;
  if (use_ring) {
    ring = aligned_alloc(64, sizeof(struct batch) * SLOTS);
    if (!ring) return 1;
    memset(ring, 0, sizeof(struct batch) * SLOTS);
    if (pthread_create(&writer_thread, NULL, writer, NULL) != 0) return 1;
  }
  printf("ready\n");
  fflush(stdout);

  static unsigned char buf[BATCH][SIZE];
  static struct batch inline_batch;
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  for (int i = 0; i < BATCH; i++) {
    iov[i].iov_base = buf[i];
    iov[i].iov_len = SIZE;
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long count = 0, bytes = 0;
  double first = 0, last = 0;
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, count ? idle : 120000);
    if (r <= 0) break;
    if (use_write) {
      /* Drain while there is something; the ring's receiver waits for a free
       * batch only when the writer is a whole ring behind. */
      for (;;) {
        struct batch* b = &inline_batch;
        unsigned long h = atomic_load(&head);
        if (use_ring) {
          while (h - atomic_load(&tail) >= SLOTS) sched_yield();
          b = &ring[h % SLOTS];
        }
        for (int i = 0; i < BATCH; i++) {
          iov[i].iov_base = b->data[i];
          iov[i].iov_len = SLOT_SIZE;
        }
        int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
        if (n <= 0) break;
        b->count = n;
        for (int i = 0; i < n; i++) {
          b->len[i] = msgs[i].msg_len;
          bytes += msgs[i].msg_len;
        }
        count += (unsigned long long)n;
        if (use_ring) {
          atomic_store(&head, h + 1);
          wake_writer(h + 1 - atomic_load(&tail));
        } else {
          write_batch(b);
        }
      }
    } else if (use_mmsg) {
      int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
      for (int i = 0; i < n; i++) bytes += msgs[i].msg_len;
      if (n > 0) count += (unsigned long long)n;
    } else {
      for (;;) {
        ssize_t n = recv(fd, buf[0], SIZE, MSG_DONTWAIT);
        if (n < 0) break;
        count++;
        bytes += (unsigned long long)n;
      }
    }
    last = now();
    if (!first) first = last;
  }
  if (use_ring) {
    atomic_store(&receive_done, 1);
    pthread_mutex_lock(&mu);
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&mu);
    pthread_join(writer_thread, NULL);
  }
  if (out_fd >= 0) close(out_fd);
  printf("%llu %llu %.6f %d\n", count, bytes, last - first, granted);
  return 0;
}
