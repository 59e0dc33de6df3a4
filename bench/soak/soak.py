#!/usr/bin/env python3
"""Soak run: norreld -nogui -nowebs receives 1,000 files of mixed sizes (0 bytes
to 50 MB) on five channels at once for at least ten minutes, two of them with
2% random loss repaired by FEC files. Every file is checked against what its
save mode promises; RSS, thread count and open descriptors of the receiver are
sampled and printed over time. Needs root (network namespaces).

  bench/soak/soak.py --build build-rel            # full run, >= 10 minutes
  bench/soak/soak.py --build build-rel --scale 0.05 --minutes 1   # quick look
"""
import argparse
import hashlib
import os
import random
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import netns  # noqa: E402
import station as stn  # noqa: E402

MB = 1 << 20
SILENCE = 6       # MCLeaveTimeout: a channel's receiver thread ends after this
GAP = SILENCE + 2  # pause after each batch, so that every batch meets a fresh thread
PSZ = 1400

# name, save_mode, files, files per batch, sender options, size picker
CHANNELS = [
    ("plain1", 1, 300, 15, {}, "mixed"),
    ("seq2", 2, 250, 15, {}, "mixed"),
    ("fec3", 3, 150, 3, {"fec": "8:12", "drop_pct": 2, "fec_drop_pct": 2}, "medium"),
    ("fec4", 4, 150, 3, {"fec": "8:12", "drop_pct": 2, "fec_drop_pct": 2}, "medium"),
    ("secure0", 0, 150, 5, {"drop": "1"}, "small"),
]


def pick_size(rng, kind, index):
    if kind == "mixed":
        if index == 0:
            return 50 * MB  # one 50 MB file per mixed channel
        r = rng.random()
        if r < 0.02:
            return 0
        if r < 0.80:
            return rng.randint(1, 64 * 1024)
        if r < 0.96:
            return rng.randint(64 * 1024, 2 * MB)
        return rng.randint(2 * MB, 20 * MB)
    if kind == "medium":
        r = rng.random()
        if r < 0.7:
            return rng.randint(1, 64 * 1024)
        return rng.randint(64 * 1024, 3 * MB)
    return rng.randint(1, 200 * 1024)


def data_of(seed, size):
    return random.Random(seed).randbytes(size)


class Monitor(threading.Thread):
    def __init__(self, pid, every):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.samples = []  # (t, rss_kb, hwm_kb, threads, fds)
        self.halt = threading.Event()
        self.t0 = time.monotonic()

    def sample(self):
        st = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                st[k] = v.strip()
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        return (time.monotonic() - self.t0, int(st["VmRSS"].split()[0]),
                int(st["VmHWM"].split()[0]), int(st["Threads"]), fds)

    def run(self):
        while not self.halt.is_set():
            try:
                self.samples.append(self.sample())
            except (OSError, KeyError):
                return
            self.halt.wait(self.every)


class Channel(threading.Thread):
    def __init__(self, st, index, plan, scale, minutes, results, seed):
        super().__init__(daemon=True)
        self.st = st
        self.name_, self.mode, count, self.per_batch, self.opts, self.kind = plan
        self.count = max(1, int(count * scale))
        self.group = "239.1.2.%d" % (index + 1)
        self.port = 5101 + index
        self.next_id = 1000000 * (index + 1)  # temporary names are per id: keep them apart
        self.rng = random.Random(seed + index)
        self.results = results
        nbatches = (self.count + self.per_batch - 1) // self.per_batch
        self.spacing = minutes * 60.0 / nbatches
        self.error = None

    def expect(self, size):
        """What the save mode promises for one file of this channel."""
        if self.mode == 0 and (size + PSZ - 1) // PSZ > 1:
            return "deleted"  # packet 1 never sent: ISSECURE deletes the pass
        return "delivered"

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported with the results
            self.error = repr(e)

    def _run(self):
        start = time.monotonic()
        made = 0
        batch = 0
        srcdir = self.st.path("src", self.name_)
        os.makedirs(srcdir, exist_ok=True)
        while made < self.count:
            at = start + batch * self.spacing
            if time.monotonic() < at:
                time.sleep(at - time.monotonic())
            files = []
            first_id = self.next_id
            for _ in range(min(self.per_batch, self.count - made)):
                size = pick_size(self.rng, self.kind, made)
                seed = self.next_id
                name = "f%d.bin" % self.next_id
                p = os.path.join(srcdir, name)
                data = data_of(seed, size)
                with open(p, "wb") as f:
                    f.write(data)
                files.append((self.next_id, name, p, size, hashlib.sha256(data).digest()))
                self.next_id += 2
                made += 1
            self.st.send("file", *[p for _, _, p, _, _ in files], group=self.group,
                         port=self.port, announce=True, announce_wait_ms=400, id=first_id,
                         save_mode=self.mode, fdir="soak/%s/" % self.name_, rate_pps=4000,
                         seed=self.rng.randint(1, 1 << 30), timeout=300, **self.opts)
            time.sleep(GAP)
            for id, name, p, size, digest in files:
                self.results.append(self.check(id, name, size, digest))
                os.unlink(p)
            batch += 1

    def check(self, id, name, size, digest):
        temp = self.st.temp_name(id, self.mode)
        dest = self.st.path("home", "soak", self.name_, name)
        want = self.expect(size)
        line = wait_outcome(self.st, temp, timeout=30)
        got, detail = "missing", line or "no outcome line"
        if line and "successfully moved" in line:
            with open(dest, "rb") as f:
                ok = hashlib.sha256(f.read()).digest() == digest
            got = "delivered" if ok else "WRONG BYTES"
            seq = os.path.exists(dest + ".SEQ")
            if seq != (self.mode == 2):
                got, detail = "WRONG .SEQ", line
        elif line and "deleted (save_mode=ISSECURE)" in line:
            got = "deleted" if not os.path.exists(dest) else "deleted but present"
        elif line and ("left in carussel" in line or "with errors" in line):
            # allowed for the repair modes when the loss beat the code
            got = "unrepairable"
        for p in (dest, dest + ".SEQ"):
            if os.path.exists(p):
                os.unlink(p)
        return (self.name_, id, size, want, got, detail)


_log_lock = threading.Lock()
_log_cache = {"t": 0.0, "lines": []}


def outcome_lines(st):
    with _log_lock:
        if time.monotonic() - _log_cache["t"] > 0.5:
            _log_cache["lines"] = st.messages()
            _log_cache["t"] = time.monotonic()
        return _log_cache["lines"]


def wait_outcome(st, temp, timeout):
    rx = re.compile(r"file %s (\(\+\S+\) )?(successfully moved|deleted|left in carussel|"
                    r"\(\+SEQ\) \(with errors\))" % re.escape(temp))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for m in outcome_lines(st):
            if rx.match(m):
                return m
        time.sleep(0.5)
    return None


def summarize(samples, width=60.0):
    print("\n  t(s)   RSS(MB)  peak(MB)  threads  fds")
    nxt = 0.0
    for t, rss, hwm, thr, fds in samples:
        if t >= nxt:
            print("%6.0f %9.1f %9.1f %8d %4d" % (t, rss / 1024, hwm / 1024, thr, fds))
            nxt = t + width
    t, rss, hwm, thr, fds = samples[-1]
    print("%6.0f %9.1f %9.1f %8d %4d  (last)" % (t, rss / 1024, hwm / 1024, thr, fds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--minutes", type=float, default=11, help="spread the batches over this")
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the 1,000 files")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("soak needs root (network namespaces)")
        return 77
    t0 = time.monotonic()
    with netns.NsPair("soak") as pair:
        st = stn.Station(pair, os.path.abspath(a.build), keep=a.keep,
                         conf={"RcvBufSize": "8000000", "MaxRepairs": "8"})
        os.chdir(st.path("out"))  # norrel-send's own log lands there
        try:
            st.start()
            pid = st.proc.pid
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            print(f"norreld pid {pid} ({comm}), station {st.root}", flush=True)
            mon = Monitor(pid, 5.0)
            mon.start()
            results = []
            chans = [Channel(st, i, plan, a.scale, a.minutes, results, a.seed)
                     for i, plan in enumerate(CHANNELS)]
            for c in chans:
                c.start()
            for c in chans:
                c.join()
            time.sleep(2)
            mon.halt.set()
            mon.join()
            alive = st.proc.poll() is None
            left = sorted(os.listdir(st.path("tmp")))
            errors = [(c.name_, c.error) for c in chans if c.error]
        finally:
            st.close()
    elapsed = time.monotonic() - t0
    total = sum(r[2] for r in results)
    print("\nfiles %d, %.1f MB, %.1f min, receiver alive at the end: %s" %
          (len(results), total / MB, elapsed / 60, alive))
    by = {}
    for ch, _id, _size, want, got, _d in results:
        key = (ch, want, got)
        by[key] = by.get(key, 0) + 1
    for (ch, want, got), n in sorted(by.items()):
        print("  %-8s expected %-9s -> %-12s %4d" % (ch, want, got, n))
    bad = [r for r in results if r[3] != r[4] and r[4] != "unrepairable"]
    for r in bad[:20]:
        print("  BAD:", r)
    if left:
        print("  left in TempDir:", left[:20], "..." if len(left) > 20 else "")
    for e in errors:
        print("  channel error:", e)
    if mon.samples:
        summarize(mon.samples)
        first = [s for s in mon.samples if s[0] < 60] or mon.samples[:1]
        last = [s for s in mon.samples if s[0] > mon.samples[-1][0] - 60]
        avg = lambda xs, i: sum(x[i] for x in xs) / len(xs)  # noqa: E731
        print("\nRSS first minute %.1f MB, last minute %.1f MB, peak (VmHWM) %.1f MB" %
              (avg(first, 1) / 1024, avg(last, 1) / 1024, mon.samples[-1][2] / 1024))
        print("fds first minute %.1f, last minute %.1f, max %d; threads max %d, at end %d" %
              (avg(first, 4), avg(last, 4), max(s[4] for s in mon.samples),
               max(s[3] for s in mon.samples), mon.samples[-1][3]))
    ok = alive and not bad and not errors and len(results) == sum(c.count for c in chans)
    print("SOAK", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
