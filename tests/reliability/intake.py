#!/usr/bin/env python3
"""Intake cases: what a header packet makes the real norreld open and hold,
in the e2e namespaces. Run one case: intake.py --build BUILD_DIR CASE.
Exit 77 = skipped.

Objects planted at the fixed temporary names are refused with their reason
and never written through; the built-in TempDir is a private folder; one
sender address holds a bounded number of open records; a temporary file that
cannot be opened is logged; a pass killed early leaves a .SEQ with its header
block and a line for each packet on disk. Every case ends with the checks of
rel.py (still up, bounded threads, nothing outside, a clean file delivered)."""
import os
import re
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import rel  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

SILENCE = rel.SILENCE
UID = stn.RECEIVER_UID
UNTRUSTED = stn.SECOND_SENDER_ADDR
CASES = {}
check = rel.check
lines_like = rel.lines_like


def case(fn=None, *, conf=None, builtin_temp=False, mounts=()):
    """mounts: (folder of the station, tmpfs options), mounted before start."""
    def wrap(f):
        f.conf = dict(rel.BASE_CONF, **(conf or {}))
        f.builtin_temp = builtin_temp
        f.mounts = mounts
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


class IntakeStation(stn.Station):
    """A station whose norreld may run with its own $TMPDIR and without a
    TempDir setting (the built-in one)."""

    tmpdir = None

    def drop_setting(self, key):
        conf = os.path.join(self.root, "norreld.conf")
        with open(conf) as f:
            kept = [line for line in f if not line.lower().startswith(key.lower() + "=")]
        with open(conf, "w") as f:
            f.writelines(kept)

    def start(self, timeout=10):
        if self.tmpdir is None:
            return super().start(timeout)
        self._stdout = open(self.path("stdout.txt"), "w")
        self._stderr = open(self.path("stderr.txt"), "w")
        self.proc = self.pair.spawn(self.pair.receiver,
                                    [self.binary, "-nogui", "-nowebs", *self.args],
                                    cwd=self.root, stdout=self._stdout, stderr=self._stderr,
                                    stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, TMPDIR=self.tmpdir))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise stn.ReceiverNotReady(f"norreld ended at start with status "
                                           f"{self.proc.returncode}")
            if stn.CONTROL_GROUP in self.groups_joined():
                return
            time.sleep(0.05)
        raise stn.ReceiverNotReady("norreld did not join the control channel")


def refusal(st, temp, reason, id):
    return "file %s refused (%s) -> ignore transmission %d (start_block)" % (temp, reason, id)


def stopped_cleanly(c):
    """SIGTERM ends norreld without a worker left behind (a FIFO opened for
    writing used to hold its receiver thread for ever)."""
    st = c.st
    c.sampler.stop()
    os.killpg(st.proc.pid, signal.SIGTERM)
    st.proc.wait(30)
    st.proc = None
    check(not lines_like(st, r"worker threads still running"), "a worker was left at shutdown\n" +
          st.log_tail())
    st.start()
    c.begin()


# ---------------------------------------------------------------------------

@case
def planted_temp_files(c):
    """A hard link, a FIFO, a symbolic link, a directory and a file with two
    links at the temporary names of real transmissions, in a new and in a
    continued pass, at the temporary file and at its .SEQ."""
    st = c.st
    victim = st.path("out", "victim")
    elsewhere = st.path("out", "second")
    kinds = [
        ("a file with 2 links", lambda p: os.link(victim, p)),
        ("a FIFO", lambda p: os.mkfifo(p, 0o600)),
        ("a symbolic link", lambda p: os.symlink(victim, p)),
        ("a directory", lambda p: os.mkdir(p, 0o700)),
        ("a file with 2 links", lambda p: (open(p, "w").write("ours"), os.link(p, elsewhere))),
    ]
    src, data = st.make_file("planted.bin", 30000, seed=11)
    want = []
    for k, (reason, plant) in enumerate(kinds):
        for seq in (False, True):
            for flags in (0, 2):
                with open(victim, "w") as f:
                    f.write("precious")
                if os.path.exists(elsewhere):
                    os.unlink(elsewhere)
                id = c.id()
                temp = st.temp_name(id, 2)
                at = st.path("tmp", temp + (".SEQ" if seq else ""))
                if seq and flags:
                    with open(st.path("tmp", temp), "wb") as f:
                        f.write(b"k" * 30000)  # a pass to continue
                plant(at)
                st.send_file(src, fdir="planted/", fname="p%d.bin" % id, save_mode=2, id=id,
                             rcv_flags=flags, group="239.1.4.1", port=5401)
                line = refusal(st, os.path.basename(at), reason, id)
                st.wait_line(line, severity=3, timeout=10)
                want.append(line)
                check(open(victim).read() == "precious", f"written through {reason} at {at}")
                check(os.path.lexists(at), f"{reason} at {at} was removed")
                check(not os.path.exists(st.path("home", "planted", "p%d.bin" % id)),
                      f"delivered through {reason}")
                subprocess.run(["rm", "-rf", at, st.path("tmp", temp)], check=True)
    print(f"refusals seen: {len(want)}")
    check(c.alive(), "norreld ended")
    stopped_cleanly(c)


@case(builtin_temp=True)
def private_temp_dir(c):
    """Without a TempDir setting the station makes TMPDIR/norreld-<uid>/ with
    mode 0700 and receives there; a folder of that name open to others is
    refused and the program's own tmp/ folder is used instead, the same one at
    every restart, so a file kept there for a later pass is found again."""
    st = c.st
    uid = os.geteuid()
    priv = os.path.join(st.tmpdir, "norreld-%d" % uid)
    st.wait_line("Temp directory is %s/ " % priv, timeout=5)
    st.wait_line("Temp directory is private to uid %d (mode 0700) " % uid, timeout=5)
    mode = os.lstat(priv).st_mode
    check(stat.S_ISDIR(mode) and stat.S_IMODE(mode) == 0o700, "private folder mode %o" % mode)
    # A kept file of a pass with losses waits in the private folder.
    src, data = st.make_file("kept.bin", 20000, seed=12)
    id = c.id()
    st.send_file(src, fdir="priv/", save_mode=3, id=id, rcv_flags=1, drop="3",
                 group="239.1.4.2", port=5402)
    temp = os.path.join(priv, st.temp_name(id, 3))
    check(rk.wait_until(lambda: os.path.exists(temp + ".NAK"), SILENCE + 10),
          "no kept file in the private folder: %s\n" % os.listdir(priv) + st.log_tail())
    # Opened up for others: refused at the next start, the program's tmp/ instead.
    fallback = st.path("tmp")
    os.chmod(priv, 0o777)
    for restart in range(2):
        c.sampler.stop()
        st.stop()
        before = len(st.messages())
        st.start()
        c.begin()
        st.wait_line("Temp directory %s/ refused (mode 0777), using %s/ instead " % (priv, fallback),
                     timeout=5)
        st.wait_line("Temp directory is %s/ " % fallback, timeout=5)
        check(len([m for m in st.messages()[before:] if m.startswith("Temp directory is ")]) == 1,
              "more than one TempDir named")
        if restart == 0:
            id = c.id()
            st.send_file(src, fdir="priv/", save_mode=3, id=id, rcv_flags=1, drop="3",
                         group="239.1.4.2", port=5402)
            kept = os.path.join(fallback, st.temp_name(id, 3))
            check(rk.wait_until(lambda: os.path.exists(kept + ".NAK"), SILENCE + 10),
                  "nothing received into the fallback folder\n" + st.log_tail())
            check(not os.path.exists(os.path.join(priv, st.temp_name(id, 3))),
                  "the refused folder used")
    # Started again, the kept file is where the station looks, and no other
    # folder was made beside the refused one.
    check(os.path.exists(kept + ".NAK"), "the kept file is gone after the restart")
    others = [n for n in os.listdir(st.tmpdir) if n.startswith("norreld-%d-" % uid)]
    check(not others, f"folders made beside the refused one: {others}")


@case
def records_per_sender(c):
    """One untrusted sender opens 96 transmissions on twelve channels: it
    holds 64 records (two descriptors each) at most, gets a throttled line for
    the rest, and a trusted sender's file goes through meanwhile."""
    st = c.st
    st.add_second_sender_address()
    base_fds = rk.proc_status(st.proc.pid)["fds"]
    chans = [("239.1.5.%d" % (i + 1), 5500 + i) for i in range(12)]
    rk.blast_records(st, [(1, "239.0.4.17", 9000, rk.control_start(UID, g, p))
                          for g, p in chans], 0.3, sources=["198.18.0.1", UNTRUSTED])
    for g, _ in chans:
        st.wait_members(g, 0)
    items = []
    pid = 20000
    for g, p in chans:
        for _ in range(8):
            pid += 2
            items.append((1, g, p, rk.header_packet(pid, 1 << 20, 2, "flood/",
                                                     c.token + "_%d" % pid)))
            items.append((1, g, p, rk.data_packet(pid, 0, 0, b"F" * 1400)))
    sent = rk.blast_records(st, items, 1, sources=["198.18.0.1", UNTRUSTED])
    print(f"flood datagrams sent: {sent}")
    refused = lines_like(st, r"^create_block: sender %s holds 64 open records -> ignore "
                             r"transmission \d+$" % re.escape(UNTRUSTED))
    print(f"refusal lines: {len(refused)}")
    check(len(refused) >= 1, "no refusal line\n" + st.log_tail())
    started = lines_like(st, r"^file norrel_\d+_2\.NORREL start: flood/")
    check(len(started) <= 64, f"{len(started)} records started for one sender")
    check(len(started) >= 60, f"only {len(started)} records started\n" + st.log_tail())
    held = rk.proc_status(st.proc.pid)["fds"] - base_fds
    print(f"descriptors held during the flood: {held}")
    check(held <= 64 * 2 + 12 + 8, f"{held} descriptors held")
    c.clean_file("during the flood")  # from the trusted sender, while the records are open
    check(rk.wait_until(lambda: len(lines_like(st, r"^file norrel_\d+_2\.NORREL timed out: "
                                                   r"flood/")) == len(started), SILENCE + 10),
          "flood records not ended")
    # The places are free again: the same sender gets records once more.
    st.wait_left(chans[0][0])
    more = [(1, "239.0.4.17", 9000, rk.control_start(UID, *chans[0]))]
    rk.blast_records(st, more, 0.1, sources=["198.18.0.1", UNTRUSTED])
    st.wait_members(chans[0][0], 0)
    rk.blast_records(st, [(1, chans[0][0], chans[0][1],
                           rk.header_packet(30002, 100, 1, "flood/", c.token + "_again")),
                          (1, chans[0][0], chans[0][1], rk.data_packet(30002, 0, 0, b"A" * 100))],
                     0.1, sources=["198.18.0.1", UNTRUSTED])
    st.wait_file("home", "flood", c.token + "_again", timeout=SILENCE + 10)


# MinFreeMB 0: the failed open itself is the case, not the refusal at the header.
@case(mounts=(("tmp", "size=4m,nr_inodes=16"),), conf={"MinFreeMB": "0"})
def failed_open_logged(c):
    """TempDir is a tmpfs without free inodes: the temporary file cannot be
    made, and that is logged with the reason; once inodes are free again the
    next file is received."""
    st = c.st
    tmp = st.path("tmp")
    filler = []
    for i in range(64):
        p = os.path.join(tmp, "fill%d" % i)
        try:
            open(p, "w").close()
            filler.append(p)
        except OSError:
            break
    check(filler and len(filler) < 64, f"{len(filler)} inodes taken")
    src, data = st.make_file("inodes.bin", 20000, seed=13)
    id = c.id()
    st.send_file(src, fdir="inodes/", save_mode=1, id=id, group="239.1.4.3", port=5403)
    st.wait_line("file %s: open failed (No space left on device) -> ignore transmission %d "
                 "(start_block)" % (st.temp_name(id, 1), id), severity=3, timeout=10)
    for p in filler:
        os.unlink(p)
    id = c.id()
    st.send_file(src, fdir="inodes/", save_mode=1, id=id, group="239.1.4.3", port=5403)
    st.wait_file("home", "inodes", "inodes.bin", timeout=SILENCE + 10)
    check(rk.wait_until(lambda: st.read("home", "inodes", "inodes.bin") == data, 5),
          "bytes after the inodes came back")


@case
def seq_after_early_kill(c):
    """A 2 MB file at 1,000 datagrams/s, save_mode 2, norreld killed with
    SIGKILL once 129 packets are in the temporary file: the kept .SEQ holds
    the header block and a line for every packet on disk (but those of the
    write in flight); sent again with rcv_flags 3, the delivered .SEQ lists
    both passes."""
    st = c.st
    name = "early.bin"
    size = 1500 * 1400
    src, data = st.make_file(name, size, seed=14)
    id = c.id()
    temp = st.path("tmp", st.temp_name(id, 2))
    st.announce("239.1.4.4", 5404)
    p = st.send_async("file", src, group="239.1.4.4", port=5404, save_mode=2, fdir="early/",
                      id=id, rate_pps=1000)
    check(rk.wait_until(lambda: os.path.exists(temp) and os.path.getsize(temp) >= 129 * 1400,
                        10, step=0.01), "pass 1 did not get 129 packets")
    c.restart(signal.SIGKILL)
    st.pair.stop(p)
    body = open(temp, "rb").read()
    on_disk = 0
    while body[on_disk * 1400:(on_disk + 1) * 1400] == data[on_disk * 1400:(on_disk + 1) * 1400] \
            and on_disk * 1400 < len(body):
        on_disk += 1
    seq = open(temp + ".SEQ", "rb").read()
    blocks = seq.count(b"# received segments:\n")
    have = rel.vouched_packets(temp + ".SEQ")
    print(f"after the kill: {on_disk} packets on disk, .SEQ of {len(seq)} bytes with "
          f"{blocks} header block(s) and {have} packets")
    check(seq.startswith(b"# ") and blocks == 1, "no header block in the kept .SEQ")
    check(have <= on_disk, "the .SEQ lists packets that are not in the file")
    check(on_disk - have <= 64, f"{on_disk - have} packets on disk are not listed")
    time.sleep(1)
    st.send_file(src, group="239.1.4.5", port=5405, save_mode=2, fdir="early/", id=id,
                 rcv_flags=3)
    st.wait_file("home", "early", name + ".SEQ", timeout=SILENCE + 10)
    check(rk.wait_until(lambda: st.read("home", "early", name) == data, 5),
          "bytes after the second pass")
    delivered = st.read("home", "early", name + ".SEQ")
    check(delivered.startswith(seq), "the first pass's lines are not in the delivered .SEQ")
    check(delivered.count(b"# received segments:\n") == 2, "the delivered .SEQ lacks a pass")


# ---------------------------------------------------------------------------

def intake_body(pair, build, fn, a, cleanup):
    st = IntakeStation(pair, build, conf=fn.conf, keep=a.keep)
    cleanup.append(st.close)
    if fn.builtin_temp:
        st.drop_setting("TempDir")
        st.tmpdir = st.path("systmp")
        os.makedirs(st.tmpdir)
        os.chmod(st.tmpdir, 0o1777)
    os.chdir(st.path("out"))  # norrel-send's own log lands there
    for sub, opts in fn.mounts:
        subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", st.path(sub)], check=True)
        cleanup.append(lambda m=st.path(sub): rel.umount(m))
    cleanup.append(st.stop)  # the receiver goes before its mounts
    st.start()
    c = rel.Ctx(st)
    c.begin()
    fn(c)
    c.finish()


def main():
    return rel.run_main(CASES, "ink", intake_body)

if __name__ == "__main__":
    sys.exit(main())
