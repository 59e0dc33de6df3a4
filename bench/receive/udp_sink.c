/* The ceiling: a bare multicast receive loop that only counts datagrams.
 *   udp_sink GROUP PORT IFACE_ADDR [recv|recvmmsg] [RCVBUF] [IDLE_MS]
 * Prints "datagrams bytes seconds granted_rcvbuf" once the group has been
 * silent for IDLE_MS (default 1500) after the first datagram. UDP_GRO stays
 * off: one datagram per message, as from a sender without segmentation
 * offload. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define SIZE 16500

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: udp_sink GROUP PORT IFACE_ADDR [recv|recvmmsg] [RCVBUF] [IDLE_MS]\n");
    return 2;
  }
  int use_mmsg = argc > 4 && strcmp(argv[4], "recvmmsg") == 0;
  int rcvbuf = argc > 5 ? atoi(argv[5]) : 0;
  int idle = argc > 6 ? atoi(argv[6]) : 1500;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
  int off = 0;
  setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off);  /* the default, said out loud */
  int granted = 0;
  socklen_t gl = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &gl);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) { perror("bind"); return 1; }
  struct ip_mreq m;
  inet_pton(AF_INET, argv[1], &m.imr_multiaddr);
  inet_pton(AF_INET, argv[3], &m.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) { perror("join"); return 1; }
  printf("ready\n");
  fflush(stdout);

  static unsigned char buf[BATCH][SIZE];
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
    if (use_mmsg) {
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
  printf("%llu %llu %.6f %d\n", count, bytes, last - first, granted);
  return 0;
}
