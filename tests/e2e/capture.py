"""Receives multicast datagrams on one interface and writes them to a file as
records (4-byte little-endian port, 4-byte length, bytes), until standard
input ends or has a line (the sender is done) and then the sockets are idle."""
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
    ap.add_argument("--idle", type=float, default=0.5)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("channels", nargs="+", help="GROUP:PORT")
    a = ap.parse_args()
    socks = {}
    for ch in a.channels:
        group, port = ch.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Room for all a test sends, however slowly this script reads (the
        # forced size needs CAP_NET_ADMIN; without it rmem_max caps it).
        try:
            s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        s.bind((group, int(port)))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + socket.inet_aton(a.iface))
        socks[s] = int(port)
    print("ready", flush=True)
    start = time.monotonic()
    done = False
    with open(a.out, "wb") as out:
        while time.monotonic() - start < a.limit:
            r, _, _ = select.select(list(socks) + ([] if done else [sys.stdin]), [], [],
                                    a.idle if done else 1.0)
            if done and not r:
                break
            for s in r:
                if s is sys.stdin:
                    sys.stdin.readline()
                    done = True
                    continue
                d = s.recv(65536)
                out.write(struct.pack("<II", socks[s], len(d)) + d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
