"""Receives multicast datagrams on one interface and writes them to a file as
records (4-byte little-endian port, 4-byte length, bytes), until idle."""
import argparse
import select
import socket
import struct
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--idle", type=float, default=2.0)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("channels", nargs="+", help="GROUP:PORT")
    a = ap.parse_args()
    socks = {}
    for ch in a.channels:
        group, port = ch.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        s.bind((group, int(port)))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + socket.inet_aton(a.iface))
        socks[s] = int(port)
    print("ready", flush=True)
    start = time.monotonic()
    last = None
    with open(a.out, "wb") as out:
        while time.monotonic() - start < a.limit:
            wait = a.idle if last is None else max(0.0, a.idle - (time.monotonic() - last))
            if last is not None and wait == 0:
                break
            r, _, _ = select.select(list(socks), [], [], wait if last is not None else 1.0)
            for s in r:
                d = s.recv(65536)
                out.write(struct.pack("<II", socks[s], len(d)) + d)
                last = time.monotonic()
    return 0


if __name__ == "__main__":
    sys.exit(main())
