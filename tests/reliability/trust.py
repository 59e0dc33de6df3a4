#!/usr/bin/env python3
"""The trusted server under attack from the same network: norreld and
norrel-send in the e2e namespaces, with untrusted senders on many forged
source addresses of the sender namespace. Run one case:
trust.py --build BUILD_DIR CASE. Exit 77 = skipped.

Cases:
  slots_kept_warm      five untrusted addresses each hold receivers (32 per
                       address) and keep them warm with a header and 4 data
                       bytes every 3 s; a trusted file still arrives whole.
  disk_promised_away   two untrusted addresses announce files that would
                       promise all of a 1 GiB TempDir and send 4 bytes of each
                       every 3 s; a trusted 5 MB file still arrives whole.
  slow_web_clients     20 addresses x 16 connections trickle a header line
                       every 3 s (and connect again when cut); every scrape of
                       /metrics from the operator's address is answered, and a
                       trusted file arrives whole.
  accept_from          AcceptFrom names the server: a second sender on the
                       same group, sending into the server's file, changes no
                       byte of it, is never joined by the kernel, and its own
                       starts are ignored.
  absolute_fdir        without RootDir a trusted sender's absolute fdir is
                       where its file goes; an untrusted one's is refused;
                       the ledger shows a formula-like name as text.

Every load is bounded in count and time; each case checks that norreld is
still running at its end."""
import argparse
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns  # noqa: E402
import rel  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

SILENCE = 6  # MCLeaveTimeout
UID = stn.RECEIVER_UID
TRUSTED = netns.SENDER_ADDR
CONTROL = ("239.0.4.17", 9000)
WEB_PORT = 8080
SCRAPER = "198.18.0.250"  # the operator's Prometheus, in StatusAllowFrom
MB = 1 << 20
CASES = {}
check = rel.check


def case(fn=None, *, conf=None, mounts=(), web=False):
    def wrap(f):
        f.conf = conf or {}
        f.mounts = mounts
        f.web = web
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


class Ctx:
    def __init__(self, st):
        self.st = st
        self.token = "nrlt" + secrets.token_hex(3)
        self.next_id = 4000

    def id(self):
        self.next_id += 2
        return self.next_id

    def addresses(self, first, n):
        """n more addresses of the sender namespace, from 198.18.0.<first>."""
        addrs = ["198.18.0.%d" % (first + i) for i in range(n)]
        for a in addrs:
            subprocess.run(["ip", "-n", self.st.pair.sender, "addr", "add",
                            f"{a}/{netns.PREFIX}", "dev", self.st.pair.veth_s],
                           check=True, capture_output=True)
        return addrs

    def blast(self, items, seconds, sources):
        """Starts blast.py on the records in the sender namespace."""
        path = self.st.path("out", "records%d.bin" % self.id())
        rk.write_records(path, items)
        ifaces = []
        for a in sources:
            ifaces += ["--iface", a]
        return self.st.pair.spawn(self.st.pair.sender, [
            "python3", os.path.join(HERE, "blast.py"), "records", path, "--seconds",
            str(seconds), *ifaces], stdout=subprocess.PIPE, text=True)

    def finish_blast(self, p, seconds):
        out, _ = p.communicate(timeout=seconds + 60)
        check(p.returncode == 0, "blast failed")
        return int(out.strip() or 0)

    def trusted_file(self, name, size, group, port, fdir="trusted/", **opts):
        """Sends a file from the trusted server; it must arrive byte-identical."""
        st = self.st
        src, data = st.make_file(name, size, seed=self.next_id)
        st.send_file(src, fdir=fdir, save_mode=1, id=self.id(), group=group, port=port, **opts)
        where = ["home"] + fdir.strip("/").split("/") + [name]
        st.wait_file(*where, timeout=SILENCE + 20)
        check(rk.wait_until(lambda: st.read(*where) == data, 5),
              f"{name}: not byte-identical\n" + st.log_tail())
        print(f"trusted file {name} ({size} bytes) arrived byte-identical")

    def alive(self):
        check(self.st.proc.poll() is None, "norreld ended\n" + self.st.log_tail())


def lines_like(st, pattern):
    rx = re.compile(pattern)
    return [m for m in st.messages() if rx.search(m)]


def keep_warm(channels, files, rounds):
    """channels: (source index, group, port); files: per channel, (id, fsize)
    list. Round 0 starts each channel; every round then sends each file's
    header and 4 data bytes, so that no record falls silent and each holds
    received bytes."""
    items = [(src, *CONTROL, rk.control_start(UID, g, p)) for src, g, p in channels]
    for _ in range(rounds):
        for (src, g, p), fl in zip(channels, files):
            for id, fsize in fl:
                items.append((src, g, p, rk.header_packet(id, fsize, 0, "warm/", "w%d" % id)))
                items.append((src, g, p, rk.data_packet(id, 0, 0, b"warm")))
    return items


# ---------------------------------------------------------------------------

@case
def slots_kept_warm(c):
    st = c.st
    sources = c.addresses(10, 5)
    per_source = 32  # MaxWorkersPerSender
    channels = [(i % 5, "239.2.%d.%d" % (i // 100, i % 100 + 1), 6000 + i)
                for i in range(5 * per_source)]
    files = [[(10000 + 2 * i, 64 * MB)] for i in range(len(channels))]
    seconds, rounds = 24, 8  # a round every 3 s
    p = c.blast(keep_warm(channels, files, rounds), seconds, sources)
    # The untrusted ones hold every place they may: the rest is kept.
    shared = r"^transmission start from 198\.18\.0\.1\d refused: no thread could be started, " \
             r"MaxWorkers 128, 16 of them kept for TrustedSenders \(on_channel_readable\)$"
    full = r"^transmission start from 198\.18\.0\.1\d refused: no thread could be started, " \
           r"MaxWorkers 128"
    check(rk.wait_until(lambda: lines_like(st, full), 12), "the places were never all taken\n" +
          st.log_tail())
    time.sleep(3)  # a round of keep-alive data: every untrusted receiver holds bytes
    c.trusted_file("slots.bin", 300000, "239.1.9.9", 5999)
    sent = c.finish_blast(p, seconds)
    held = len(lines_like(st, r"^receiver \S+ on \S+ for 198\.18\.0\.1\d: "))
    print(f"datagrams sent: {sent}; receivers started for untrusted senders: {held}")
    check(lines_like(st, shared), "no refusal at the untrusted share\n" + st.log_tail())
    check(held <= 112, f"{held} receivers for untrusted senders")
    c.alive()


@case(mounts=(("tmp", "1g"),))
def disk_promised_away(c):
    st = c.st
    sources = c.addresses(10, 2)
    # On a 1 GiB TempDir with MinFreeMB 16, these would promise it all
    # (3 x 256 MiB and then 4 MiB files up to the last MB).
    sizes = [256 * MB] * 8 + [4 * MB] * 70
    per_channel = 7  # of a table's eight slots, one is kept for trusted senders
    channels, files = [], []
    for k in range(0, len(sizes), per_channel):
        n = len(channels)
        channels.append((n % 2, "239.2.5.%d" % (n + 1), 6500 + n))
        files.append([(20000 + 2 * (k + j), sizes[k + j])
                      for j in range(min(per_channel, len(sizes) - k))])
    seconds, rounds = 24, 8
    p = c.blast(keep_warm(channels, files, rounds), seconds, sources)
    time.sleep(6)  # every announcement made and holding its bytes
    c.trusted_file("disk.bin", 5 * 1000 * 1000, "239.1.9.9", 5999, rate_pps=20000)
    sent = c.finish_blast(p, seconds)
    refused = lines_like(st, r"^create_block: transmission 2\d+ of \d+ bytes ignored: ")
    print(f"datagrams sent: {sent}; lines of refused untrusted announcements: {len(refused)}")
    check(not lines_like(st, r"^create_block: transmission %d " % (c.next_id)),
          "the trusted file was refused")
    c.alive()


def slow_clients_main(a):
    """Runs in the sender namespace: from each source, `per` connections that
    send a request line and then a header line every 3 s, never the end of
    the headers; a connection that is closed is made again after 0.5 s. Ends
    after `seconds`. Prints the connections made."""
    end = time.monotonic() + a.seconds
    made = [0]
    lock = threading.Lock()

    def one(source, i):
        while time.monotonic() < end:
            s = socket.socket()
            s.settimeout(3)
            try:
                s.bind((source, 0))
                s.connect((a.host, WEB_PORT))
                with lock:
                    made[0] += 1
                s.sendall(b"GET /index.htm HTTP/1.1\r\nHost: x\r\n")
                while time.monotonic() < end:
                    try:
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
                    s.sendall(b"X-Slow: %d\r\n" % i)
            except OSError:
                pass
            finally:
                s.close()
            time.sleep(0.5)

    threads = [threading.Thread(target=one, args=(src, i))
               for src in a.sources.split(",") for i in range(a.per)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(a.seconds + 10)
    print(made[0])
    return 0


def scrape(st):
    """GET /metrics from the operator's address; (status, seconds)."""
    r = st.pair.run(st.pair.sender, ["python3", os.path.join(HERE, "web_load.py"), "--client",
                                     "get", "--host", netns.RECEIVER_ADDR, "--source", SCRAPER,
                                     "--path", "/metrics", "--timeout", "5"], timeout=30)
    status, secs, _ = (r.stdout.strip() + "  ").split(" ", 2)
    return int(status or 0), float(secs or 0)


@case(web=True, conf={"StatusAllowFrom": SCRAPER})
def slow_web_clients(c):
    st = c.st
    c.addresses(250, 1)
    sources = c.addresses(10, 20)
    seconds = 30
    slow = st.pair.spawn(st.pair.sender, [
        "python3", os.path.abspath(__file__), "--slow-clients", "--host", netns.RECEIVER_ADDR,
        "--sources", ",".join(sources), "--per", "16", "--seconds", str(seconds)],
        stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(3)  # all slow clients connected and trickling
        answered = []
        for _ in range(15):
            status, secs = scrape(st)
            answered.append(status)
            time.sleep(0.5)
        print(f"scrapes of /metrics from {SCRAPER}: {answered}")
        check(all(s == 200 for s in answered), f"scrapes answered: {answered}")
        c.trusted_file("web.bin", 300000, "239.1.9.9", 5999)
        out, _ = slow.communicate(timeout=seconds + 30)
    finally:
        if slow.poll() is None:
            slow.kill()
            slow.wait(5)
    print(f"slow connections made: {out.strip()}")
    check(rel.lines_like(st, r"connection from 198\.18\.0\.\d+ refused: \d+ connections held, "
                             r"32 kept for reserved clients \(webs\)$"),
          "the slow clients never reached the others' share\n" + st.log_tail())
    c.alive()


@case(conf={"AcceptFrom": TRUSTED})
def accept_from(c):
    st = c.st
    other = c.addresses(3, 1)[0]
    group, port = "239.1.7.7", 5777
    id = c.id()
    # The other sender writes into the server's file on the same group while
    # it is sent: a header of its own for the id, garbage at every offset.
    garbage = []
    for rnd in range(20):
        garbage.append((0, group, port, rk.header_packet(id, 2_000_000, 1, "evil/", "evil.bin")))
        for off in range(0, 2_000_000, 1400 * 7):
            garbage.append((0, group, port, rk.data_packet(id, off // 1400, off, b"E" * 1400)))
    # and announces a file of its own on another channel
    own = [(0, *CONTROL, rk.control_start(UID, "239.1.7.8", 5778)),
           (0, "239.1.7.8", 5778, rk.header_packet(id + 100, 1400, 1, "evil/", "own.bin")),
           (0, "239.1.7.8", 5778, rk.data_packet(id + 100, 0, 0, b"O" * 1400))]
    p = c.blast(own + garbage, 6, [other])
    st.send("start", group=group, port=port)
    filters = []

    def sample():
        for _ in range(40):
            r = st.pair.run(st.pair.receiver, ["cat", "/proc/net/mcfilter"], timeout=10)
            filters.append(r.stdout)
            time.sleep(0.1)
    sampler = threading.Thread(target=sample)
    sampler.start()
    src, data = st.make_file("accepted.bin", 2_000_000, seed=7)
    st.send_file(src, fdir="accepted/", save_mode=1, id=id, group=group, port=port,
                 rate_pps=5000)
    sampler.join(30)
    c.finish_blast(p, 6)
    st.wait_file("home", "accepted", "accepted.bin", timeout=SILENCE + 10)
    check(rk.wait_until(lambda: st.read("home", "accepted", "accepted.bin") == data, 5),
          "the accepted file was changed by the other sender")
    time.sleep(SILENCE + 1)
    check(not os.path.exists(st.path("home", "evil")), "the other sender's file was received")
    check(st.has_line("transmission start from %s ignored: sender not in AcceptFrom "
                      "(on_channel_readable)" % other), "no line for the other's start")
    # The kernel's source filter on the data channel names the server only.
    group_hex = socket.inet_aton(group).hex().upper()
    source_hex = socket.inet_aton(TRUSTED).hex().upper()
    rows = [line.split() for text in filters for line in text.splitlines()
            if group_hex in line.upper().replace("0X", "")]
    print("source filter rows of %s: %s" % (group, sorted({" ".join(r[2:4]) for r in rows})))
    check(rows and all(source_hex in r[3].upper() for r in rows),
          "no source-specific membership for the server only")
    c.alive()


@case(conf={"RootDir": ""})
def absolute_fdir(c):
    st = c.st
    st.add_second_sender_address()
    target = st.path("abs", "news") + "/"
    name = "=1+2.csv"
    src, data = st.make_file(name, 30000, seed=3)
    st.send_file(src, fdir=target, save_mode=1, id=c.id(), group="239.1.6.6", port=5666)
    st.wait_file(target, name, timeout=SILENCE + 10)
    check(rk.wait_until(lambda: st.read(target, name) == data, 5), "bytes of the trusted file")
    st.send_file(src, fdir=target, fname="untrusted.bin", save_mode=1, id=c.id(),
                 group="239.1.6.7", port=5667, iface=stn.SECOND_SENDER_ADDR)
    st.wait_match(r"file \S+ deleted \(unsafe destination %suntrusted\.bin\) \(block_file_move\)"
                  % re.escape(target), timeout=SILENCE + 10)
    check(not os.path.exists(os.path.join(target, "untrusted.bin")), "untrusted file delivered")
    # The ledger shows the name as text, not as a formula.
    def ledger():
        text = ""
        for n in os.listdir(st.path("log")):
            if n.startswith("ledger_"):
                text += open(st.path("log", n), errors="replace").read()
        return text
    check(rk.wait_until(lambda: "\"'=1+2.csv\"" in ledger(), 15),
          "ledger cell not neutralised:\n" + ledger()[-500:])
    c.alive()


# ---------------------------------------------------------------------------

def trust_body(pair, build, fn, a, cleanup):
    st = stn.Station(pair, build, conf=fn.conf, keep=a.keep,
                     web_port=WEB_PORT if fn.web else None)
    cleanup.append(st.close)
    os.chdir(st.path("out"))  # norrel-send's own log lands there
    for sub, size in fn.mounts:
        rel.mount_tmpfs(st.path(sub), size)
        cleanup.append(lambda m=st.path(sub): rel.umount(m))
    cleanup.append(st.stop)  # the receiver goes before its mounts
    st.start()
    fn(Ctx(st))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--slow-clients", action="store_true")
    ap.add_argument("--host")
    ap.add_argument("--sources")
    ap.add_argument("--per", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    a = ap.parse_args()
    if a.slow_clients:
        return slow_clients_main(a)
    if not a.build or not a.case:
        ap.error("--build and a case are needed")
    return rel.run_parsed(a, CASES, "trust", trust_body)


if __name__ == "__main__":
    sys.exit(main())
