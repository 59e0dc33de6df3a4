#!/usr/bin/env python3
"""Sends datagrams from the sender namespace, bounded in count and time.

  blast.py records FILE --seconds S     records made by relkit.write_records,
                                        spread evenly over S seconds
  blast.py random GROUP:PORT --seconds S --max N
                                        random datagrams as fast as they go
  blast.py unknown GROUP:PORT --seconds S --max N [--type T]
                                        1400-byte data packets, each of a new
                                        transmission id, as fast as they go
                                        (--type 7: the same, of no packet type)
Prints the number of datagrams sent.
"""
import argparse
import random
import socket
import struct
import sys
import time


def sock(iface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((iface, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    return s


def send(s, data, dest):
    try:
        s.sendto(data, dest)
        return 1
    except (BlockingIOError, OSError):
        return 0  # full queue or an oversize datagram: not sent


def records(a):
    with open(a.file, "rb") as f:
        raw = f.read()
    items = []
    i = 0
    while i < len(raw):
        src, g, port, n = struct.unpack_from("<B4sHH", raw, i)
        i += 9
        items.append((src, socket.inet_ntoa(g), port, raw[i:i + n]))
        i += n
    socks = [sock(addr) for addr in a.iface]
    start = time.monotonic()
    sent = 0
    for k, (src, group, port, data) in enumerate(items[:a.max]):
        due = start + a.seconds * k / max(1, len(items))
        now = time.monotonic()
        if due > now + 0.001:
            time.sleep(due - now)
        if now - start > a.seconds + 5:
            break
        sent += send(socks[src % len(socks)], data, (group, port))
    return sent


def random_datagrams(a):
    group, port = a.channel.rsplit(":", 1)
    dest = (group, int(port))
    s = sock(a.iface[0])
    rng = random.Random(a.seed)
    pool = [rng.randbytes(rng.choice((0, 1, 19, 20, 21, 291, 292, 419, 420, 1420, 16500,
                                      16501, 20000, rng.randint(0, 9000))))
            for _ in range(512)]
    for i in range(0, len(pool), 3):
        # Types 0 and 1 in front, so that the parsers get past the first check.
        if len(pool[i]) >= 4:
            pool[i] = struct.pack("<I", i & 1) + pool[i][4:]
    end = time.monotonic() + a.seconds
    sent = 0
    k = 0
    while sent < a.max and time.monotonic() < end:
        for _ in range(256):
            sent += send(s, pool[k % len(pool)], dest)
            k += 1
    return sent


def unknown_ids(a):
    group, port = a.channel.rsplit(":", 1)
    dest = (group, int(port))
    s = sock(a.iface[0])
    payload = bytes(1400)
    end = time.monotonic() + a.seconds
    sent = 0
    ident = a.seed << 20
    while sent < a.max and time.monotonic() < end:
        for _ in range(256):
            ident += 1
            sent += send(s, struct.pack("<IIIII", a.type, ident & 0xFFFFFFFF, 0, 0, 1400) + payload,
                         dest)
    return sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("records", "random", "unknown"))
    ap.add_argument("target")
    ap.add_argument("--iface", action="append", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--max", type=int, default=10_000_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--type", type=int, default=1)
    a = ap.parse_args()
    if a.mode == "records":
        a.file = a.target
        n = records(a)
    elif a.mode == "unknown":
        a.channel = a.target
        n = unknown_ids(a)
    else:
        a.channel = a.target
        n = random_datagrams(a)
    print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
