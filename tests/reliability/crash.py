#!/usr/bin/env python3
"""Crash points: norreld killed, its temporary disk filled, its destination
made read-only or its disk's power cut at random instants while carousel
passes of several files run; afterwards, what it left must be true and
complete. norrel-send runs in the sender namespace, norreld in the receiver
namespace (tests/e2e). Exit 77 = skipped.

    crash.py --build BUILD_DIR [--seed S] [--kills N] [--cuts N] [--keep] CASE

Cases (the short forms run in ctest):
  repro        a 2 MB file at 1,000 datagrams/s in save mode 2, norreld
               killed after 0.9 s, restarted, the file sent again with
               rcv_flags 3: the kept .SEQ holds the first pass's header block
               and a line for every packet the kept file holds, and the
               delivered .SEQ lists both passes.
  kills        --kills SIGKILLs (default 3), one at a random instant of each
               pass, while passes run in save modes 2, 3 and 4 with FEC files
               and loss; a last pass without loss or kills, then a stop with
               SIGTERM in the middle of one more file.
  disk_faults  TempDir on a small tmpfs that fills in the first pass, then
               is grown; the destination read-only for the second pass;
               --kills (default 0): the first in the pass that fills
               TempDir, the others in passes after the read-only one.
  power_cut    TempDir and HomeDir on an ext4 file system whose disk drops
               every write from a random instant on (--cuts, default 1),
               then mounted again; the passes go on.

The long form, by hand (the first about two minutes, the others half a minute):

    crash.py --build build/release --kills 30 --seed 7 kills
    crash.py --build build/release --kills 6 --seed 7 disk_faults
    crash.py --build build/release --cuts 5 --seed 7 power_cut

--set KEY=VALUE adds a line to norreld.conf, e.g. --set UdpGro=0 --set ReceiveMapped=1 for
the payloads received straight into the temporary files.

Checked at every kill, before norreld starts again: every kept .SEQ lists
only packets whose bytes its file holds, has one header block for every
pass of it that the log shows, and lists every packet the file holds but
the one run being written when norreld died. At the end: every delivered
file equals its source, every delivered .SEQ is true for its file and has a
header block for every pass in it, nothing is left in the temporary
directory that no pass can continue, and the log has one line for every
kept file.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import time
import traceback
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import crashkit as ck  # noqa: E402
import netns  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

SKIP = 77
SILENCE = 6  # MCLeaveTimeout
FDIR = "crash/"
FEC = "8:12"
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# ---------------------------------------------------------------------------
# Files, channels and passes

@dataclass
class Channel:
    """One norrel-send per pass: its files together on one data channel."""
    name: str
    mode: int
    first_id: int
    sizes: list
    rate: int
    fec: bool = False
    first_flags: int = 0
    drop: str = None          # every pass (a file that never completes)
    stopped: bool = False     # sent once, norreld stopped in its middle
    txs: list = field(default_factory=list)
    sources: list = field(default_factory=list)

    def seconds(self):
        """Sending time of one pass: every packet and a header each."""
        return sum(t.packets + 1 for t in self.txs) / self.rate


def make_channels(run, plans):
    """Source files, their FEC files and the transmissions of each channel."""
    st, fec_tool = run.st, os.path.join(run.build, "bin", "norrel-fec")
    chans = []
    port = 6100
    for k, plan in enumerate(plans):
        ch = Channel(**plan)
        for i, size in enumerate(ch.sizes):
            id = ch.first_id + 2 * i
            fname = f"{ch.name}{i}.bin"
            src, data = st.make_file(fname, size, seed=id * 7 + ch.mode)
            tx = ck.Tx(id, ch.mode, fname, data, FDIR)
            ch.txs.append(tx)
            ch.sources.append(src)
            if ch.fec:
                out = src + ".fec"
                r = subprocess.run([fec_tool, "encode", src, out, "--psz", str(ck.PSZ), "-k", "8",
                                    "-n", "12", "--name", fname], capture_output=True, text=True)
                if r.returncode != 0:
                    raise AssertionError("norrel-fec encode: " + r.stderr)
                with open(out, "rb") as f:
                    ftx = ck.Tx(id + 1, ch.mode, fname + ".fec", f.read(), FDIR, pair=tx,
                                is_fec=True)
                tx.pair = ftx
                ch.txs.append(ftx)
        ch.group, ch.port = "239.1.7.%d" % (k + 1), port + k
        chans.append(ch)
    return chans


def sender_opts(ch, p, loss, seed):
    """norrel-send options of pass p (1 = first) with loss percent."""
    opts = dict(group=ch.group, port=ch.port, announce=True, announce_wait_ms=400,
                save_mode=ch.mode, fdir=FDIR, id=ch.first_id, together=True, rate_pps=ch.rate,
                rcv_flags=ch.first_flags | (2 if p > 1 else 0), seed=seed)
    if ch.fec:
        opts["fec"] = FEC
    if ch.drop:
        opts["drop"] = ch.drop
    elif loss:
        opts["drop_pct"] = loss
        if ch.fec:
            opts["fec_drop_pct"] = loss
    return opts


# ---------------------------------------------------------------------------
# A run: norreld, its model, kills and checks

class Run:
    def __init__(self, build, seed):
        self.st, self.build = None, build
        self.rng = random.Random(seed)
        self.seed = seed
        self.holder = None  # the mounts' process, when the case has mounts
        self.disk = None
        self.failures = []
        self.kills = 0
        self.passes = 0
        self.chans = []
        self.model = None
        self.figures = []
        self.hits = {"receiving": 0, "repairing": 0}

    # paths as norreld sees them
    def view(self, *parts):
        p = self.st.path(*parts)
        return self.holder.view(p) if self.holder else p

    def setup(self, plans):
        self.chans = make_channels(self, plans)
        self.model = ck.Model([t for ch in self.chans for t in ch.txs])

    def fail(self, items):
        for f in items:
            print("  FAIL " + f)
        self.failures += items

    def feed(self):
        self.model.feed(ck.log_lines(self.st.path("log")))

    def wait_settled(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.feed()
            if self.model.settled():
                return True
            time.sleep(0.2)
        self.feed()
        return self.model.settled()

    def kill(self, sig=signal.SIGKILL):
        st = self.st
        os.killpg(st.proc.pid, sig)
        try:
            st.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.fail([f"norreld did not end within 30 s of signal {sig}"])
            os.killpg(st.proc.pid, signal.SIGKILL)
            st.proc.wait(15)
        st.stop()  # closes its output files
        self.fail(sanitizer_reports(st))
        self.feed()
        return self.model.instance_ended()

    def kill_and_check(self, at):
        self.kills += 1
        what = f"kill {self.kills} ({at:.2f} s into pass {self.passes})"
        receiving, repairing = self.kill()
        bad = ck.check_kept(self.model, self.view("tmp"), what)
        kept = sorted(n for n, s in self.model.state.items() if s.exists)
        print(f"{what}: {len(receiving)} file(s) arriving, {len(repairing)} repair(s) running, "
              f"{len(kept)} file(s) kept, {len(bad)} fault(s)")
        self.hits["receiving"] += bool(receiving)
        self.hits["repairing"] += bool(repairing)
        self.fail(bad)
        self.st.start(timeout=20)

    def run_pass(self, loss, kill_at=None):
        """One pass of every channel, with loss percent; a kill kill_at
        seconds after its start. Returns once the receiver is idle."""
        self.passes += 1
        p = self.passes
        procs = [self.send(ch, sender_opts(ch, p, loss, self.seed * 1000 + p))
                 for ch in self.chans]
        t0 = time.monotonic()
        if kill_at is not None:
            time.sleep(max(0.0, t0 + kill_at - time.monotonic()))
            self.kill_and_check(kill_at)
        for pr in procs:
            if pr.wait(120) != 0:
                raise AssertionError(f"norrel-send failed in pass {p}")
        time.sleep(1)  # the receiver has logged the starts of what it took
        if not self.wait_settled(SILENCE * 3 + 30):
            open_ = [n for n, s in self.model.state.items() if s.receiving]
            raise AssertionError(f"pass {p} did not end within {SILENCE * 3 + 30} s: "
                                 f"open {open_}, repairs {self.model.repairs_open}\n" +
                                 self.st.log_tail())

    def send(self, ch, opts):
        """Starts norrel-send for one pass of a channel; its FEC encoder's
        lines go to a file."""
        st = self.st
        with open(st.path("out", "norrel-send.txt"), "a") as err:
            return st.pair.spawn(st.pair.sender,
                                 st.sender_argv("file", ch.sources, netns.SENDER_ADDR, opts),
                                 env=dict(os.environ, TMPDIR=st.path("out")),
                                 stdout=subprocess.DEVNULL, stderr=err)

    def kill_window(self):
        """Instants worth a kill: the sending, the ends of the passes, the
        repairs and deliveries after them."""
        send = max(ch.seconds() for ch in self.chans)
        return 0.3, 0.4 + send + 2.5

    def check_deliveries(self, what, complete):
        home = self.view("home")
        bad = []
        allowed = set()
        for ch in self.chans:
            for tx in ch.txs:
                if tx.is_fec:
                    continue
                allowed |= {tx.fdir + tx.fname, tx.fdir + tx.fname + ".SEQ"}
                delivered = os.path.exists(os.path.join(home, tx.fdir, tx.fname))
                if ch.drop and delivered:
                    bad.append(f"{what}: {tx.fname} was delivered, but it never had all its bytes")
                # A stop that came late finds the file delivered: then whole.
                must = complete and not ch.drop and not (ch.stopped and not delivered)
                bad += ck.check_delivered(tx, home, what, complete=must)
                if complete:
                    bad += ck.check_delivered_blocks(self.model, tx, home, what)
        bad += ck.check_only_delivered(home, allowed, what)
        self.fail(bad)

    def stop_mid_file(self, ch):
        """One more file, and norreld stopped (SIGTERM) while it arrives:
        the kept file and its log line."""
        self.passes += 1
        tx = ch.txs[0]
        pr = self.send(ch, sender_opts(ch, 1, 0, 1))
        self.st.wait_match(r"file %s start: .*" % tx.temp, timeout=30)
        time.sleep(0.5)
        self.kill(signal.SIGTERM)
        self.st.pair.stop(pr)

    def end(self, what="at the end"):
        if self.st.proc is not None:
            self.kill(signal.SIGTERM)
        self.feed()
        self.check_deliveries(what, complete=True)
        self.fail(ck.check_end_temp(self.model, self.view("tmp"), what))

    def summary(self):
        if self.model is None:
            return
        files = sum(len(ch.txs) for ch in self.chans)
        seen = sum(self.model.passes_seen.values())
        kept = [n for n, s in self.model.state.items() if s.exists]
        if self.kills:
            print(f"kills that met a file arriving: {self.hits['receiving']}, a repair "
                  f"running: {self.hits['repairing']}")
        print(f"seed {self.seed}: {self.kills} kill(s), {len(self.chans)} channel(s), {files} "
              f"transmission(s), {self.passes} pass(es) sent, {seen} pass(es) of files seen by "
              f"the receiver, {len(kept)} file(s) kept at the end")
        for f in self.figures:
            print(f)


def sanitizer_reports(st):
    """A sanitizer's report in what norreld wrote to standard error (an
    instrumented build); the next start empties the file."""
    try:
        with open(st.path("stderr.txt"), errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
             "WARNING: ThreadSanitizer")
    return [f"norreld's standard error: {line.strip()}" for line in text.splitlines()
            if any(m in line for m in marks)][:5]


# The files of the kill runs: save modes 2, 3 and 4, FEC files and loss;
# the last channel's file never has all its bytes and stays in the carousel.
KILL_FILES = [
    dict(name="plain", mode=2, first_id=10, sizes=[200_000, 90_001], rate=110),
    dict(name="repair", mode=3, first_id=20, sizes=[300_000], rate=170, fec=True, first_flags=1),
    dict(name="mode4", mode=4, first_id=30, sizes=[150_000], rate=90, fec=True, first_flags=1),
    dict(name="never", mode=3, first_id=40, sizes=[60_000], rate=40, fec=True, first_flags=1,
         drop="0-9"),
]
STOP_FILE = dict(name="stopped", mode=2, first_id=50, sizes=[300_000], rate=100, stopped=True)


def losses(run, n):
    """Loss percent of passes 1..n: some loss first, then a random mix."""
    return ([8] + [run.rng.choice((0, 4, 15)) for _ in range(n - 1)])[:n]


@case
def kills(run, a):
    n = 3 if a.kills is None else a.kills
    run.setup(KILL_FILES + [STOP_FILE])
    stop_ch = run.chans.pop()
    lo, hi = run.kill_window()
    for loss in losses(run, n):
        run.run_pass(loss, kill_at=run.rng.uniform(lo, hi))
    run.run_pass(0)  # nothing lost, nothing killed: every file completes
    run.chans.append(stop_ch)
    run.stop_mid_file(stop_ch)
    run.end()


@case
def disk_faults(run, a):
    n = 0 if a.kills is None else a.kills
    st = run.st
    run.setup([f for f in KILL_FILES if not f.get("drop")])
    lo, hi = run.kill_window()
    # The first kill falls into the pass that fills TempDir, the others into
    # passes after the read-only one (a kill there leaves nothing to refuse).
    kill_first = run.rng.uniform(lo, hi) if n else None

    # Pass 1: the files do not fit together.
    run.run_pass(0, kill_at=kill_first)
    run.check_deliveries("after the pass that filled TempDir", complete=False)
    full = [m for _, m in ck.log_lines(st.path("log")) if "No space left on device" in m]
    run.figures.append(f"passes cut short by a full TempDir: {len(full)}")
    if not full and kill_first is None:
        run.fail(["the temporary directory never filled"])
    # Pass 2: space returns; the destination is read-only.
    run.holder.run(f"mount -o remount,size=16m {st.path('tmp')}")
    home = st.path("home")
    run.holder.run(f"mount --bind {home} {home} && mount -o remount,bind,ro {home}")
    before = tree(run.view("home"))
    try:
        run.run_pass(0)
    finally:
        run.holder.run(f"umount {home}")
    refused = [m for _, m in ck.log_lines(st.path("log")) if "(move failed to " in m]
    run.figures.append(f"deliveries refused by the read-only destination: {len(refused)}")
    if not refused:
        run.fail(["no delivery met the read-only destination"])
    if tree(run.view("home")) != before:
        run.fail(["the read-only destination changed"])
    run.check_deliveries("after the read-only pass", complete=False)
    for _ in range(max(0, n - 1)):
        run.run_pass(run.rng.choice((0, 4)), kill_at=run.rng.uniform(lo, hi))
    run.run_pass(0)
    run.end()


def tree(root):
    out = {}
    for dirpath, _, files in os.walk(root):
        for n in files:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


@case
def power_cut(run, a):
    cuts = 1 if a.cuts is None else a.cuts
    st = run.st
    run.setup(KILL_FILES)
    lo, hi = run.kill_window()
    vouched_lost = 0
    run.run_pass(0)  # deliveries that a later cut must not undo
    for c in range(cuts):
        run.passes += 1
        p = run.passes
        procs = [run.send(ch, sender_opts(ch, p, 4, run.seed * 1000 + p)) for ch in run.chans]
        at = run.rng.uniform(max(lo, 1.5), hi)
        time.sleep(at)
        image = run.disk.cut()
        run.kill()
        for pr in procs:
            st.pair.stop(pr)
        what = f"power cut {c + 1} ({at:.2f} s into pass {p})"
        run.holder.stop()
        run.disk.close()
        # The disk as the power left it, mounted again.
        run.disk = ck.Disk(image=image)
        run.holder = ck.Holder(st.pair, f"mount -o commit=1 {run.disk.loop} {st.path('disk')}")
        ck.wrapper_binary(st, run.holder)
        run.check_deliveries(what, complete=False)
        # Kept files were never synced: the cut may take their bytes and
        # their lines; the continuation sends them again.
        for name, tx in run.model.txs.items():
            data = ck.read_or_none(os.path.join(run.view("tmp"), name))
            raw = ck.read_or_none(os.path.join(run.view("tmp"), name + ".SEQ"))
            s = run.model.state[name]
            if data is None:
                run.model.forget(name)
                continue
            seq = ck.parse_seq(raw or b"")
            vouched_lost += len(ck.check_seq(tx, seq, data, what))
            s.exists, s.blocks, s.exact = True, len(seq.blocks), False
        print(f"{what}: mounted again")
        st.start(timeout=20)
    run.run_pass(0)
    run.figures.append(f"kept .SEQ lines that vouched for bytes lost in a cut: {vouched_lost}")
    run.end()


@case
def repro(run, a):
    st = run.st
    name = "whole.bin"
    src, data = st.make_file(name, 2 * 1024 * 1024, seed=17)
    tx = ck.Tx(2, 2, name, data, FDIR)
    temp = st.path("tmp", tx.temp)
    # norrel-send's own announce wait: the first data packet goes out about
    # 0.5 s after the start.
    p = st.send_async("file", src, group="239.1.7.1", port=6001, announce=True,
                      announce_wait_ms=500, save_mode=2, fdir=FDIR, id=2, rcv_flags=1,
                      rate_pps=1000)
    time.sleep(0.9)
    # A slow start must not leave nothing to look at.
    rk.wait_until(lambda: os.path.exists(temp) and os.path.getsize(temp) >= ck.PSZ, 10, 0.01)
    os.killpg(st.proc.pid, signal.SIGKILL)
    st.proc.wait(15)
    st.stop()
    st.pair.stop(p)
    run.fail(sanitizer_reports(st))
    kept = ck.read_or_none(temp)
    raw = ck.read_or_none(temp + ".SEQ") or b""
    if kept is None:
        raise AssertionError("no temporary file kept after the kill\n" + st.log_tail())
    seq = ck.parse_seq(raw)
    held = ck.held_packets(tx, kept)
    print(f"after the kill: {tx.temp} has {len(kept)} bytes, {len(held)} packets held; "
          f"its .SEQ has {len(raw)} bytes, {len(seq.blocks)} header block(s), "
          f"{len(seq.listed())} packet line(s)")
    what = "kept after the kill"
    run.fail(ck.check_seq(tx, seq, kept, what))
    if len(seq.blocks) != 1:
        run.fail([f"{what}: .SEQ has {len(seq.blocks)} header block(s), the pass had begun"])
    fail, _ = ck.check_unlisted(tx, seq, kept, set(), what)
    run.fail(fail)
    st.start()
    st.send_file(src, group="239.1.7.1", port=6001, save_mode=2, fdir=FDIR, id=2, rcv_flags=3,
                 rate_pps=1000)
    dest = st.path("home", FDIR, name)
    st.wait_line("file %s successfully moved to %s (block_file_move)" % (tx.temp, dest),
                 timeout=SILENCE * 2 + 20)
    run.fail(ck.check_delivered(tx, st.path("home"), "delivered"))
    seq = ck.parse_seq(ck.read_or_none(dest + ".SEQ") or b"")
    flags = [b.fields.get("rcv_flags") for b in seq.blocks]
    print(f"delivered: {name}.SEQ has {len(seq.blocks)} header block(s) (rcv_flags {flags}), "
          f"{len(seq.listed())} packet line(s)")
    if flags != ["1", "3"]:
        run.fail([f"delivered .SEQ lists passes with rcv_flags {flags}, sent 1 then 3"])
    st.stop()
    run.fail(sanitizer_reports(st))


# ---------------------------------------------------------------------------

def prepare(run, case_name, pair, build, keep, settings=()):
    """The station for a case, and the mounts it needs in a private mount
    namespace."""
    # disk_faults fills TempDir on purpose: no space is kept back at headers.
    conf = {"MinFreeMB": "0"} if case_name == "disk_faults" else {}
    conf.update(kv.split("=", 1) for kv in settings)
    st = stn.Station(pair, build, conf=conf, keep=keep)
    run.st = st
    if case_name == "disk_faults":
        run.holder = ck.Holder(pair, f"mount -t tmpfs -o size=500k tmpfs {st.path('tmp')}")
        ck.wrapper_binary(st, run.holder)
    elif case_name == "power_cut":
        disk = st.path("disk")
        os.makedirs(disk)
        run.disk = ck.Disk()
        run.holder = ck.Holder(pair, f"mount -o commit=1 {run.disk.loop} {disk} && "
                               f"mkdir {disk}/tmp {disk}/home {disk}/root")
        ck.wrapper_binary(st, run.holder)
        # TempDir, HomeDir and RootDir on the disk; the links let the checks
        # find them under their usual names.
        with open(st.path("norreld.conf")) as f:
            settings = f.read()
        for d in ("tmp", "home", "root"):
            settings = settings.replace("=%s/" % st.path(d), "=%s/%s/" % (disk, d))
            os.rmdir(st.path(d))
            os.symlink(os.path.join("disk", d), st.path(d))
        with open(st.path("norreld.conf"), "w") as f:
            f.write(settings)
    return st


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kills", type=int)
    ap.add_argument("--cuts", type=int)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a line of norreld.conf (e.g. UdpGro=0)")
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if os.geteuid() != 0:
        print("SKIP: network namespaces and mounts need root")
        return SKIP
    build = os.path.abspath(a.build)
    for b in ("norrel-send", "norreld", "norrel-fec"):
        if not os.path.exists(os.path.join(build, "bin", b)):
            print(f"SKIP: {b} is not built")
            return SKIP
    run = Run(build, a.seed)
    failed = True
    try:
        with netns.NsPair("crash") as pair:
            try:
                st = prepare(run, a.case, pair, build, a.keep, a.set)
                os.chdir(st.path("out"))  # norrel-send's own files land there
                st.start(timeout=20)
                CASES[a.case](run, a)
                run.summary()
                failed = bool(run.failures)
            finally:
                if run.st is not None:
                    run.st.stop()
                if run.holder is not None:
                    run.holder.stop()
                if run.disk is not None:
                    run.disk.close()
                if run.st is not None:
                    run.st.close()
    except (netns.NamespaceUnavailable, ck.MountUnavailable) as e:
        print(f"SKIP: {e}")
        return SKIP
    except (stn.ReceiverNotReady, AssertionError) as e:
        print(f"FAIL: {e}")
    except Exception:
        traceback.print_exc()
    left = ck.loop_devices_left()
    if left:
        print(f"FAIL: loop devices left: {left}")
        failed = True
    if run.failures:
        print(f"{len(run.failures)} fault(s) found")
    print("PASS" if not failed else "FAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
