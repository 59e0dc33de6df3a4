#!/usr/bin/env python3
"""Reliability cases: norreld under hostile traffic and faults, in the e2e
namespaces. Run one case: rel.py --build BUILD_DIR CASE. Exit 77 = skipped.

Every case ends with the same checks: the receiver is still up, its threads
stayed bounded, nothing with the case's token landed outside its directories,
and a clean file sent afterwards is delivered. Peak RSS (VmHWM) and the
largest thread count seen are printed."""
import argparse
import os
import random
import re
import secrets
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

SKIP = 77
SILENCE = 6  # MCLeaveTimeout
UID = stn.RECEIVER_UID
UNTRUSTED = stn.SECOND_SENDER_ADDR
CASES = {}
MAX_WORKERS, MAX_REPAIRS = 32, 4
COMMAND_POOL = 8  # command threads have a pool of their own
RECEIVER_THREADS = 2  # a receiver's worker and the drain of its socket
BASE_CONF = {"MaxWorkers": str(MAX_WORKERS), "MaxRepairs": str(MAX_REPAIRS)}


def case(fn=None, *, conf=None, mounts=()):
    def wrap(f):
        f.conf = dict(BASE_CONF, **(conf or {}))
        f.mounts = mounts
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


class Skip(Exception):
    """A case that cannot run on this machine (a tool is missing)."""


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Ctx:
    """The station plus what every case checks at its end."""

    def __init__(self, st):
        self.st = st
        self.token = "nrlx" + secrets.token_hex(3)
        self.sampler = None
        self.next_id = 1000
        self.restarts = 0
        self.clean_opts = {}  # of the clean file's send, e.g. a rate for a small buffer

    def begin(self):
        self.sampler = rk.Sampler(self.st.proc.pid)
        self.sampler.start()

    def restart(self, sig):
        """Ends the receiver with sig and starts it again."""
        self.sampler.stop()
        self.samples_before = getattr(self, "samples_before", []) + self.sampler.samples
        os.killpg(self.st.proc.pid, sig)
        self.st.proc.wait(15)
        code = self.st.proc.returncode
        self.st.proc = None
        self.st.start()
        self.begin()
        return code

    def id(self):
        self.next_id += 2
        return self.next_id

    def alive(self):
        return self.st.proc is not None and self.st.proc.poll() is None

    def clean_file(self, what="after the case"):
        name = "clean%d.bin" % self.next_id
        src, data = self.st.make_file(name, 60000, seed=self.next_id)
        self.st.send_file(src, fdir="clean/", save_mode=1, id=self.id(), group="239.1.9.9",
                          port=5999, **self.clean_opts)
        self.st.wait_file("home", "clean", name, timeout=SILENCE + 15)
        check(rk.wait_until(lambda: self.st.read("home", "clean", name) == data, 5),
              f"clean file {what}: wrong bytes")

    def finish(self):
        check(self.alive(), "norreld is no longer running\n" + self.st.log_tail())
        self.clean_file()
        self.sampler.stop()
        samples = getattr(self, "samples_before", []) + self.sampler.samples
        peak_threads = max(s["threads"] for s in samples)
        peak_fds = max(s["fds"] for s in samples)
        hwm = samples[-1]["hwm_kb"]
        print("peak RSS (VmHWM) %.1f MB, threads max %d, fds max %d" %
              (hwm / 1024, peak_threads, peak_fds))
        # receivers, commands, repairs, plus main, dialog and a few helpers
        check(peak_threads <= MAX_WORKERS * RECEIVER_THREADS + COMMAND_POOL + MAX_REPAIRS + 8,
              f"{peak_threads} threads")
        check(hwm < 256 * 1024, f"peak RSS {hwm} kB")
        out = rk.escapes(self.st, self.token)
        check(not out, f"written outside its directories: {out}")


def lines_like(st, pattern):
    rx = re.compile(pattern)
    return [m for m in st.messages() if rx.search(m)]


# ---------------------------------------------------------------------------
# Hostile traffic

@case
def control_flood(c):
    """100,000 control messages of every type, for us, for all and for
    others, from a trusted and an untrusted sender, within 10 s."""
    st = c.st
    st.add_second_sender_address()
    rng = random.Random(9)
    cmd_marker = c.token + "cmd"
    items = []
    for i in range(100_000):
        uid = rng.choice((UID, 0xFFFFFFFF, 0x11223344, UID ^ 1))
        r = rng.random()
        if r < 0.35:
            d = rk.control_start(uid, "239.3.%d.%d" % (rng.randrange(256), rng.randrange(1, 255)),
                                 rng.choice((7000 + rng.randrange(1000), 0, 65535, 0x10000 + 7001)))
            items.append((rng.randrange(2), "239.0.4.17", 9000, d))
        elif r < 0.60:
            d = rk.control_command(uid, "touch", cmd_marker)
            items.append((1, "239.0.4.17", 9000, d))  # untrusted: must never run
        elif r < 0.61:
            d = rk.control_command(uid, "true")
            items.append((0, "239.0.4.17", 9000, d))
        elif r < 0.62:
            # too long a line from the trusted sender
            d = rk.control_command(uid, "x" * 200, "y" * 300)
            items.append((0, "239.0.4.17", 9000, d))
        elif r < 0.85:
            d = rk.control_info(uid, rng.randbytes(rng.randrange(0, 60)).replace(b"\0", b"."))
            items.append((rng.randrange(2), "239.0.4.17", 9000, d))
        else:
            t = rng.choice((0, 1, 2, 3, 4, 5, 255))
            d = bytes([t]) + rng.randbytes(rng.choice((0, 3, 7, 8, 15, 16, 383, 384, 385, 1000)))
            items.append((rng.randrange(2), "239.0.4.17", 9000, d))
    sent = rk.blast_records(st, items, 10, sources=["198.18.0.1", UNTRUSTED])
    print(f"control datagrams sent: {sent}")
    check(sent >= 99_000, f"only {sent} sent")
    check(c.alive(), "norreld ended during the flood")
    # the flood's receiver threads end after the silence time
    check(rk.wait_until(lambda: rk.proc_status(st.proc.pid)["threads"] <= 4, SILENCE + 10),
          "threads left after the flood: %d" % rk.proc_status(st.proc.pid)["threads"])
    check(not os.path.exists(os.path.join(st.root, cmd_marker)), "untrusted command ran")
    check(lines_like(st, r"^command refused: sender %s is not trusted" % re.escape(UNTRUSTED)),
          "no refusal line for the untrusted sender")
    # the log stays readable: refusals are not written once per datagram
    check(len(st.messages()) < 20_000, "log lines: %d" % len(st.messages()))


@case
def random_datagrams(c):
    """Random datagrams as fast as the sender goes, on an announced data
    channel, with a real file sent through the noise."""
    st = c.st
    seconds = 5
    st.announce("239.1.1.1", 5001)
    src, data = st.make_file("through.bin", 200000, seed=5)
    # Its header before the noise, which may drop any datagram: the file is
    # received whatever the noise takes of its packets.
    id = c.id()
    st.send_file(src, fdir="noise/", save_mode=1, id=id, announce=False, drop="0-")
    st.wait_file("tmp", st.temp_name(id, 1))  # made as the header claims a record
    p = subprocess.Popen(st.pair.command(st.pair.sender, [
        "python3", os.path.join(HERE, "blast.py"), "random", "239.1.1.1:5001", "--iface",
        "198.18.0.1", "--seconds", str(seconds), "--max", "3000000"]), stdout=subprocess.PIPE,
        text=True)
    time.sleep(1)
    st.send_file(src, fdir="noise/", save_mode=1, id=id, announce=False)
    out, _ = p.communicate(timeout=seconds + 60)
    print(f"random datagrams sent: {out.strip()}")
    check(c.alive(), "norreld ended under random datagrams")
    # The file may lose packets to the full receive buffer, but never gets
    # foreign bytes: what was delivered matches wherever it has bytes.
    st.wait_file("home", "noise", "through.bin", timeout=SILENCE * 2 + 10)
    time.sleep(0.5)
    got = st.read("home", "noise", "through.bin")
    # A lost last packet leaves the delivered file shorter; the log must then
    # call it incomplete.
    check(len(got) <= len(data), f"noisy file is {len(got)} bytes, sent {len(data)}")
    if len(got) < len(data):
        check(lines_like(st, r"^file \S+ timed out: noise/through\.bin"),
              "short noisy file delivered without a time-out line")
    bad = [i for i in range(0, len(data), 1400)
           if got[i:i + 1400] != data[i:i + 1400] and any(got[i:i + 1400])]
    check(not bad, f"foreign bytes at offsets {bad[:5]}")


def prom_value(st, name):
    """A sample without labels from the status file the station writes every 10 s."""
    try:
        text = open(st.path("log", "norreld.prom")).read()
    except OSError:
        return None
    m = re.search(r"^%s (\d+)$" % re.escape(name), text, re.M)
    return int(m.group(1)) if m else None


@case
def unknown_id_flood(c):
    """Data packets of ever new transmission ids and no header, as fast as the
    sender goes, on an announced channel: the packets held for a header cost
    the channel a fixed amount of memory (EarlyPackets: 1 MiB and 512
    entries), they are counted held and dropped, and a file sent through the
    flood arrives whole."""
    st = c.st
    group, port, seconds = "239.1.6.6", 5066, 3
    st.send("start", group=group, port=port)
    time.sleep(0.3)
    pid = st.proc.pid

    def flood(kind):
        p = subprocess.Popen(st.pair.command(st.pair.sender, [
            "python3", os.path.join(HERE, "blast.py"), "unknown", f"{group}:{port}", "--iface",
            "198.18.0.1", "--seconds", str(seconds), "--max", "2000000", "--type",
            "1" if kind == "unknown" else "7", "--seed", str(c.next_id)]),
            stdout=subprocess.PIPE, text=True)
        out, _ = p.communicate(timeout=seconds + 60)
        return int(out.strip() or 0)

    # The same datagrams of no packet type first: what the flood costs anyway
    # (the socket's ring, the drain's pages), so that the difference is the hold.
    sent_ignored = flood("ignored")
    hwm_before = rk.proc_status(pid)["hwm_kb"]
    src, data = st.make_file("through.bin", 300000, seed=9)
    sender = st.send_async("file", src, group=group, port=port, fdir="flood/", save_mode=1,
                           id=c.id())
    sent_unknown = flood("unknown")
    sender.wait(60)
    hwm_after = rk.proc_status(pid)["hwm_kb"]
    bound_kb = (1 << 20) // 1024 + 512 * 40 // 1024  # payload room + packet table
    print(f"flood: {sent_ignored} datagrams of no type, then {sent_unknown} data packets of new "
          f"ids in {seconds} s each; peak RSS {hwm_before / 1024:.1f} MB -> "
          f"{hwm_after / 1024:.1f} MB (+{hwm_after - hwm_before} kB; the hold's bound "
          f"{bound_kb} kB per channel)")
    check(sent_unknown > 20000, f"only {sent_unknown} sent")
    check(hwm_after - hwm_before <= bound_kb + 2048,
          f"the flood cost {hwm_after - hwm_before} kB")
    st.wait_file("home", "flood", "through.bin", timeout=SILENCE * 2 + 10)
    check(rk.wait_until(lambda: st.read("home", "flood", "through.bin") == data, 5),
          "the file sent through the flood is not whole")
    # The status file every 10 s: everything held, nearly all of it dropped.
    check(rk.wait_until(lambda: (prom_value(st, "norreld_early_packets_held_total") or 0) > 0.5 *
                        sent_unknown, 15), "held packets not counted")
    held = prom_value(st, "norreld_early_packets_held_total")
    dropped = prom_value(st, "norreld_early_packets_dropped_total") or 0
    print(f"early packets: held {held}, dropped {dropped}, stored "
          f"{prom_value(st, 'norreld_early_packets_stored_total')}")
    check(held - dropped <= 512, f"held {held}, dropped {dropped}: more than the hold takes")


def on_channels(c, groups, seconds=2):
    """Sends each group of data-channel datagrams on a channel of its own
    (each receiver thread has a table of eight records), after announcing
    them all."""
    chans = [("239.1.3.%d" % (i + 1), 5100 + i) for i in range(len(groups))]
    rk.blast_records(c.st, [(0, "239.0.4.17", 9000, rk.control_start(UID, g, p))
                            for g, p in chans], 0.2)
    for g, _ in chans:
        c.st.wait_members(g, 0)
    items = []
    for (g, p), group in zip(chans, groups):
        items += [(0, g, p, d) for d in group]
    return rk.blast_records(c.st, items, seconds)


@case
def absurd_headers(c):
    """Header and data packets with sizes, offsets and lengths at and past
    every limit, in every save mode."""
    st = c.st
    groups = []
    pid = 100
    sizes = ((0xFFFFFFFF, 1400), (0x80000000, 0), (0, 0xFFFFFFFF), (1, 1),
             (5000, 0), (5000, 16481), (0x7FFFFFFF, 65536), (3000, 1))
    for mode in (0, 1, 2, 3, 4, 5, -1):
        per = 4 if mode in (3, 4) else 8
        for k in range(0, len(sizes), per):
            group = []
            for fsize, psz in sizes[k:k + per]:
                pid += 2
                name = f"{c.token}_{mode}_{fsize:x}_{psz:x}"
                group.append(rk.header_packet(pid, fsize, mode, "absurd/", name,
                                              packet_size=psz))
                for num, off, ln, payload in ((0, 0, None, b"A" * 100),
                                              (0xFFFFFFFF, 0x7FFFFF00, None, b"B" * 200),
                                              (1, 0x7FFFFFFF, 0xFFFFFFF0, b"C" * 10),
                                              (2, 0xFFFFFF00, None, b"D" * 300),
                                              (3, fsize & 0xFFFFFFFF, None, b"E" * 10),
                                              (4, 100, 5000, b"F" * 50),
                                              (5, 0, 16480, b"G" * 16480)):
                    group.append(rk.data_packet(pid, num, off, payload, ln))
                if mode in (3, 4):  # an FEC partner that is garbage
                    group.append(rk.header_packet(pid + 1, 3000, mode, "absurd/",
                                                  name + ".fec", packet_size=psz))
                    group.append(rk.data_packet(
                        pid + 1, 0, 0, b"FEC0001 " + random.Random(pid).randbytes(1400)))
            groups.append(group)
    # header packets that lie about their own length
    group = []
    for ln in (0, 271, 273, 399, 401, 0xFFFFFFFF):
        pid += 2
        h = rk.header_packet(pid, 100, 1, "absurd/", f"{c.token}_len{ln}", length=ln)
        group += [h, h[:292], h[:100], rk.data_packet(pid, 0, 0, b"L" * 100)]
    groups.append(group)
    # the same id announced again with other sizes
    group = []
    for fsize in (10, 0xFFFFFFFF, 0):
        group.append(rk.header_packet(9000, fsize, 1, "absurd/", c.token + "_again"))
        group.append(rk.data_packet(9000, 0, 0, b"H" * 10))
    groups.append(group)
    sent = on_channels(c, groups)
    print(f"absurd datagrams sent: {sent} on {len(groups)} channels")
    time.sleep(SILENCE + 3)
    check(c.alive(), "norreld ended on absurd headers")
    started = lines_like(st, r"^file norrel_\d+_\d+\.NORREL (complete|timed out): absurd/")
    print(f"records ended: {len(started)}")
    check(len(started) >= 40, f"only {len(started)} records ended\n" + st.log_tail())
    # a delivered file never holds more than its announced size
    for dirpath, _, files in os.walk(st.path("home")):
        for n in files:
            size = os.stat(os.path.join(dirpath, n)).st_size
            check(size <= 0x80000000, f"{n}: {size} bytes")


PATH_CASES = [
    # fdir, fname, may be delivered below (None: refused)
    ("../{t}/", "a.bin", None),
    ("a/../../{t}/", "b.bin", None),
    ("/../{t}/", "c.bin", None),
    ("..\\{t}\\", "d.bin", None),
    ("/abs/{t}/", "e.bin", "root"),
    ("", "../{t}f.bin", None),
    ("", "..", None),
    ("sub/", "../../{t}g.bin", None),
    ("", "/etc/{t}h", "home"),
    ("/", "../{t}i.bin", None),
    ("./../{t}/", "j.bin", None),
    ("x" * 128, "k.bin", "any"),  # no NUL in the area
    ("/" + "y" * 127, "z" * 128, "any"),
    ("d/" * 63 + "../", "{t}l.bin", None),
]


@case
def hostile_paths(c):
    """fdir/fname with '..', absolute paths, backslashes and texts that
    fill their areas without a NUL."""
    st = c.st
    payload = b"P" * 500
    groups = []
    for i, (fdir, fname, _) in enumerate(PATH_CASES):
        id = c.id()
        group = []
        for mode in (1, 2, 3):
            group.append(rk.header_packet(id + mode * 1000, 500, mode, fdir.format(t=c.token),
                                          fname.format(t=c.token)))
            group.append(rk.data_packet(id + mode * 1000, 0, 0, payload))
        groups.append(group)
    on_channels(c, groups)
    time.sleep(SILENCE + 3)
    check(c.alive(), "norreld ended on hostile paths")
    refused = lines_like(st, r"deleted \(unsafe destination")
    want = sum(1 for _, _, w in PATH_CASES if w is None) * 3
    check(len(refused) >= want, f"{len(refused)} refusals of {want}:\n" + st.log_tail(60))
    for dirpath, _, files in os.walk(st.root):
        for n in files:
            if c.token in os.path.join(dirpath, n):
                rel = os.path.relpath(os.path.join(dirpath, n), st.root)
                check(rel.split(os.sep)[0] in ("home", "root"), f"{rel} delivered")


@case
def shell_metacharacters(c):
    """Names with shell metacharacters reach the post-command as single
    words; commands and post-commands of an untrusted sender never run."""
    st = c.st
    t = c.token
    st.add_second_sender_address()
    marker = st.path("out", "post")
    script = st.path("out", "post.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s|" "$@" >> %s\necho >> %s\n' % (marker, marker))
    os.chmod(script, 0o755)
    names = [f"a;touch {t}1;b.bin", f"$(touch {t}2).bin", f"`touch {t}3`.bin",
             f"x'; touch {t}4; '.bin", f"q\"$(touch {t}5)\".bin", f"s\\'$(touch {t}6)",
             f"|touch {t}7", f"&& touch {t}8 &&", f"-f {t}9 -j"]
    src, data = st.make_file("meta.bin", 3000, seed=3)
    want = []
    for i, name in enumerate(names):
        id = c.id()
        st.send_file(src, fname=name, fdir="meta/$(touch %s0)/" % t, save_mode=1, id=id,
                     postcmd=script, group="239.1.1.5", port=5005)
        want.append("-s|?|-f|%s|-j|%d|" % (st.path("home", "meta", "$(touch %s0)" % t, name), id))
    # the untrusted sender: a command, and a post-command that would run
    st.send("command", "touch", st.path("out", t + "cmd"), iface=UNTRUSTED)
    st.send("command", "touch %s; touch" % st.path("out", t + "cmd2"), "x", iface=UNTRUSTED)
    st.send_file(src, fname="u.bin", fdir="meta/", save_mode=1, id=c.id(),
                 postcmd="touch " + st.path("out", t + "post"), iface=UNTRUSTED,
                 group="239.1.1.6", port=5006)
    st.wait_file("home", "meta", "u.bin")
    check(rk.wait_until(lambda: os.path.exists(marker) and
                        len(open(marker).read().splitlines()) >= len(names), 10),
          "post-commands of the trusted sender did not all run\n" + st.log_tail())
    got = open(marker).read().splitlines()
    check(sorted(got) == sorted(want), f"post-command words:\n{got}\n!=\n{want}")
    for name in names:
        check(st.read("home", "meta", "$(touch %s0)" % t, name) == data, f"bytes of {name!r}")
    time.sleep(1)
    leftover = [n for n in os.listdir(st.path("out")) if n.startswith(t)]
    check(not leftover, f"untrusted command ran: {leftover}")
    check(lines_like(st, r"^postcmd refused: sender %s is not trusted" % re.escape(UNTRUSTED)),
          "no refusal line for the untrusted post-command")
    check(lines_like(st, r"^command refused: sender %s is not trusted" % re.escape(UNTRUSTED)),
          "no refusal line for the untrusted command")


# ---------------------------------------------------------------------------
# Faults

def mount_tmpfs(path, size, ro=False, pid=None):
    """A tmpfs on path; with pid, inside that process's mount namespace only."""
    opts = "size=%s" % size + (",ro" if ro else "")
    pre = ["nsenter", "-t", str(pid), "-m"] if pid else []
    subprocess.run(pre + ["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path], check=True)


def umount(path, pid=None):
    pre = ["nsenter", "-t", str(pid), "-m"] if pid else []
    subprocess.run(pre + ["umount", "-l", path], check=False, capture_output=True)


# MinFreeMB 0: the write failure itself is the case, not the refusal at the header.
@case(mounts=(("tmp", "2m", False),), conf={"MinFreeMB": "0"})
def temp_dir_full(c):
    """TempDir is a 2 MB tmpfs: a 5 MB file fails with a clear line and
    leaves nothing that blocks the next file."""
    st = c.st
    src, data = st.make_file("big.bin", 5 * 1024 * 1024, seed=4)
    id = c.id()
    st.send_file(src, fdir="full/", save_mode=1, id=id, rate_pps=20000)
    temp = st.temp_name(id, 1)
    st.wait_match(r"file %s: write failed No space left on device, pass discarded "
                  r"\(block_write_packet\)" % re.escape(temp), timeout=SILENCE + 10)
    time.sleep(SILENCE + 1)
    check(not os.path.exists(st.path("home", "full", "big.bin")), "the failed file was delivered")
    check(not os.path.exists(st.path("tmp", temp)), "the failed temporary file is kept")
    # a repairable pair also fails cleanly
    src2, _ = st.make_file("big3.bin", 3 * 1024 * 1024, seed=5)
    id = c.id()
    st.send_file(src2, fdir="full/", save_mode=3, id=id, fec="8:12", rate_pps=20000)
    time.sleep(SILENCE + 3)
    check(not os.path.exists(st.path("home", "full", "big3.bin")), "a failed pair was delivered")
    check(rk.wait_until(lambda: os.listdir(st.path("tmp")) == [], 10),
          "TempDir not emptied: %s" % os.listdir(st.path("tmp")))


@case
def destination_unwritable(c):
    """HomeDir read-only: the file is deleted with a clear line, in a plain
    and in a repair save mode; written again once it is writable."""
    st = c.st
    home = st.path("home")
    pid = st.proc.pid
    mount_tmpfs(home, "1m", ro=True, pid=pid)
    try:
        src, data = st.make_file("ro.bin", 20000, seed=6)
        for mode in (1, 2, 3):
            id = c.id()
            st.send_file(src, fdir="ro/", save_mode=mode, id=id, fec="8:12" if mode == 3 else None)
            op = "norreldRepairFile" if mode == 3 else "block_file_move"
            st.wait_match(r"file %s (\(\+\S+\) )?deleted \(move failed to %s\) \(%s\)" %
                          (re.escape(st.temp_name(id, mode)), re.escape(home + "/ro/ro.bin"), op),
                          timeout=SILENCE * 2 + 10)
        check(rk.wait_until(lambda: os.listdir(st.path("tmp")) == [], 10),
              "TempDir not emptied: %s" % os.listdir(st.path("tmp")))
    finally:
        umount(home, pid)


@case
def log_dir_disappears(c):
    """The log directory is removed while norreld runs: it comes back with
    the next line, and reception goes on."""
    st = c.st
    subprocess.run(["rm", "-rf", st.path("log")], check=True)
    src, data = st.make_file("after.bin", 20000, seed=7)
    id = c.id()
    st.send_file(src, fdir="log/", save_mode=1, id=id)
    st.wait_file("home", "log", "after.bin", timeout=SILENCE + 10)
    check(st.read("home", "log", "after.bin") == data, "bytes after the log went")
    st.wait_line("file %s successfully moved to %s (block_file_move)" %
                 (st.temp_name(id, 1), st.path("home", "log", "after.bin")), timeout=10)


def vouched_packets(seq):
    """How many packets from 0 on the whole lines of a .SEQ list."""
    with open(seq, "rb") as f:
        text = f.read()
    got = set()
    for line in text.split(b"\n")[:-1]:  # the last piece has no line feed
        m = re.fullmatch(rb"(\d+)\t1400", line)
        if m:
            got.add(int(m.group(1)))
    n = 0
    while n in got:
        n += 1
    return n


def interrupted(c, sig):
    """Pass 1 of a save mode 3 file is cut by sig; after a restart pass 2
    (rcv_flags 3) sends only the second half, and the union is delivered."""
    st = c.st
    name = "cut.bin"
    size = 2000 * 1400
    src, data = st.make_file(name, size, seed=8)
    id = c.id()
    temp = st.temp_name(id, 3)
    st.announce("239.1.1.7", 5007)
    p = st.send_async("file", src, group="239.1.1.7", port=5007, save_mode=3, fdir="cut/",
                      id=id, rcv_flags=1, rate_pps=1000)
    check(rk.wait_until(lambda: os.path.exists(st.path("tmp", temp)) and
                        os.path.getsize(st.path("tmp", temp)) > 1200 * 1400, 30),
          "pass 1 did not get far enough")
    code = c.restart(sig)
    st.pair.stop(p)
    print(f"norreld ended with {code} on signal {sig}")
    check(os.path.exists(st.path("tmp", temp)), "partial file gone after the signal")
    check(os.path.exists(st.path("tmp", temp + ".SEQ")), ".SEQ gone after the signal")
    if sig == signal.SIGTERM:
        st.wait_match(r"file %s kept for a later pass \(stop\): cut/%s, \d+ of %d KB "
                      r"\(receiver_thread\)" % (re.escape(temp), name, size // 1024), timeout=5)
    # The next pass sends only what the kept .SEQ does not vouch for, so the
    # file completes only if the kept part is taken as it stands.
    have = vouched_packets(st.path("tmp", temp + ".SEQ"))
    print(f"packets vouched for after the signal: {have}")
    check(have >= 300, "too little kept")
    time.sleep(1)
    st.send_file(src, group="239.1.1.8", port=5008, save_mode=3, fdir="cut/", id=id,
                 rcv_flags=3, drop="0-%d" % (have - 1))
    dest = st.path("home", "cut", name)
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" % (temp, dest),
                 severity=6, timeout=SILENCE * 3 + 10)
    check(st.read("home", "cut", name) == data, "bytes after the continued pass")


@case
def sigkill_mid_file(c):
    interrupted(c, signal.SIGKILL)


@case
def sigterm_mid_file(c):
    interrupted(c, signal.SIGTERM)


@case
def matrix_cache_damaged(c):
    """A matrix cache file cut short, then filled with garbage: each is
    noticed, rebuilt, and the repair still gives the right bytes."""
    st = c.st
    src, data = st.make_file("m.bin", 50000, seed=9)

    def repair_once(tag):
        id = c.id()
        st.send_file(src, fdir=f"mc{tag}/", save_mode=3, id=id, fec="8:12", drop="1,2,9")
        st.wait_line("file %s successfully moved to %s (norreldRepairFile)" %
                     (st.temp_name(id, 3), st.path("home", f"mc{tag}", "m.bin")), severity=6,
                     timeout=SILENCE * 3 + 10)
        check(st.read("home", f"mc{tag}", "m.bin") == data, f"repaired bytes ({tag})")

    repair_once("first")
    files = [os.path.join(st.path("fec"), n) for n in os.listdir(st.path("fec"))]
    check(files, "no matrix cache file written")
    for tag, damage in (("cut", lambda b: b[:len(b) // 2]),
                        ("garbage", lambda b: random.Random(1).randbytes(len(b))),
                        ("empty", lambda b: b""),
                        # one bit of the first parity row, which the repair uses
                        ("flipped", lambda b: b[:144] + bytes([b[144] ^ 0x40]) + b[145:])):
        for f in files:
            with open(f, "rb") as fh:
                b = fh.read()
            with open(f, "wb") as fh:
                fh.write(damage(b))
        before = len(lines_like(st, r"^matrix file .* invalid - rebuilt$"))
        repair_once(tag)
        after = len(lines_like(st, r"^matrix file .* invalid - rebuilt$"))
        check(after > before, f"damaged cache ({tag}) not reported\n" + st.log_tail())


# ---------------------------------------------------------------------------

def case_parser(cases):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("case", choices=sorted(cases))
    return ap


def run_parsed(a, cases, tag, body, prefix="nrl-"):
    """The frame every reliability script shares: skips without root or the
    programs, runs body(pair, build, fn, args, cleanup) in a fresh pair of
    namespaces (their names start with prefix + tag), and prints PASS or
    FAILED. cleanup: callables run at the end, the last added first, whatever
    happened. Returns the exit status."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)")
        return SKIP
    for b in ("norrel-send", "norreld"):
        if not os.path.exists(os.path.join(a.build, "bin", b)):
            print(f"SKIP: {b} is not built")
            return SKIP
    failed = True
    cleanup = []
    try:
        with netns.NsPair(tag, prefix) as pair:
            body(pair, os.path.abspath(a.build), cases[a.case], a, cleanup)
            failed = False
    except (netns.NamespaceUnavailable, Skip) as e:
        print(f"SKIP: {e}")
        return SKIP
    except (stn.ReceiverNotReady, AssertionError) as e:
        print(f"FAIL: {e}")
    except Exception:
        traceback.print_exc()
    finally:
        for f in reversed(cleanup):
            try:
                f()
            except Exception:
                traceback.print_exc()
    print("PASS" if not failed else "FAILED")
    return 1 if failed else 0


def run_main(cases, tag, body, prefix="nrl-"):
    return run_parsed(case_parser(cases).parse_args(), cases, tag, body, prefix)


def rel_body(pair, build, fn, a, cleanup):
    st = stn.Station(pair, build, conf=fn.conf, keep=a.keep)
    cleanup.append(st.close)
    os.chdir(st.path("out"))  # norrel-send's own log lands there
    for sub, size, ro in fn.mounts:
        mount_tmpfs(st.path(sub), size, ro)
        cleanup.append(lambda m=st.path(sub): umount(m))
    cleanup.append(st.stop)  # the receiver goes before its mounts
    st.start()
    c = Ctx(st)
    c.begin()
    fn(c)
    c.finish()


def main():
    return run_main(CASES, "rel", rel_body)


if __name__ == "__main__":
    sys.exit(main())
