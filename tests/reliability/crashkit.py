"""Pieces of the crash-point harness (crash.py): reading .SEQ lists and the
log, a model of what every temporary file's .SEQ must hold, the checks of
what a kill or a power cut leaves, and the private mounts and the disk that
the harness runs norreld on.

Every check returns a list of failure texts (empty: it holds), so that one
run reports everything it found."""
import fcntl
import glob
import os
import re
import select
import signal
import subprocess
import time
from dataclasses import dataclass, field

PSZ = 1400
# A receiver writes the payloads of one gathered run with one pwritev and
# lists them right after; a kill between the two leaves at most one run of
# packets in the file that its .SEQ does not list yet.
RUN_MAX = 256

_LOG = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d norreld\[(\d+)\]: (.*)$")
_DATE = re.compile(rb"# \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}")
_KEYS = ("uid", "id", "segment", "fname", "fdir", "fsize", "packet_size", "save_mode",
         "rcv_flags", "postcmd")


# ---- transmissions ----------------------------------------------------------

@dataclass
class Tx:
    """One transmission: a file, or the FEC file of a pair."""
    id: int
    mode: int
    fname: str
    ref: bytes          # what the sender sends: the file or its FEC file
    fdir: str
    pair: "Tx" = None   # the data file's Tx for an FEC file, the FEC's for a data file
    is_fec: bool = False

    @property
    def temp(self):
        return "norrel_%u_%u.NORREL" % (self.id, self.mode & 0xFFFFFFFF)

    @property
    def packets(self):
        return (len(self.ref) + PSZ - 1) // PSZ

    @property
    def repairs(self):
        return self.mode in (3, 4)

    def length(self, n):
        """Payload bytes of packet n, None past the end."""
        off = n * PSZ
        return min(PSZ, len(self.ref) - off) if 0 <= off < len(self.ref) else None


def held_packets(tx, data):
    """Packet numbers whose bytes the file holds as the sender sent them."""
    out = set()
    for n in range(tx.packets):
        off, ln = n * PSZ, tx.length(n)
        if data[off:off + ln] == tx.ref[off:off + ln]:
            out.add(n)
    return out


# ---- .SEQ lists ---------------------------------------------------------------

@dataclass
class SeqBlock:
    fields: dict
    complete: bool                              # all twelve header lines
    lines: list = field(default_factory=list)   # (number, length) as received
    repaired: list = field(default_factory=list)  # data lines of a repair report
    in_report: bool = False


@dataclass
class Seq:
    blocks: list
    stray: list        # lines outside any header block, or malformed
    partial: bytes     # a last piece without its line feed

    def listed(self):
        out = []
        for b in self.blocks:
            out += b.lines + b.repaired
        return out


def parse_seq(raw):
    pieces = raw.split(b"\n")
    partial = pieces.pop()  # b"" when the list ends with a line feed
    blocks, stray = [], []
    i = 0
    while i < len(pieces):
        line = pieces[i]
        if _DATE.fullmatch(line):
            fields, ok = {}, True
            for k, key in enumerate(_KEYS):
                got = pieces[i + 1 + k] if i + 1 + k < len(pieces) else None
                m = re.fullmatch(rb"%s=(.*);" % key.encode(), got) if got is not None else None
                if not m:
                    ok = False
                    break
                fields[key] = m.group(1).decode(errors="replace")
            n = 1 + len(fields)
            if ok and i + n < len(pieces) and pieces[i + n] == b"# received segments:":
                n += 1
            else:
                ok = False
            blocks.append(SeqBlock(fields, ok))
            i += n
            continue
        text = line.lstrip(b" ")
        if text[:1].isdigit():
            m = re.fullmatch(rb"(\d+)\t(\d+)", text)
            if not m or not blocks:
                stray.append(line)
            else:
                b = blocks[-1]
                (b.repaired if b.in_report else b.lines).append(
                    (int(m.group(1)), int(m.group(2))))
        elif text == b"# packets repaired: ":
            if blocks:
                blocks[-1].in_report = True
            else:
                stray.append(line)
        elif not text.startswith(b"#"):
            stray.append(line)
        i += 1
    return Seq(blocks, stray, partial)


def check_seq(tx, seq, data, what):
    """The list is well formed, describes tx, and lists only packets whose
    bytes the file holds."""
    bad = []
    name = f"{what}: .SEQ of {tx.temp}"
    for s in seq.stray[:3]:
        bad.append(f"{name}: stray line {s!r}")
    for k, b in enumerate(seq.blocks):
        if not b.complete:
            bad.append(f"{name}: header block {k + 1} is cut short: {b.fields}")
            continue
        want = {"id": str(tx.id), "fname": tx.fname, "fsize": str(len(tx.ref)),
                "packet_size": str(PSZ), "save_mode": str(tx.mode), "fdir": tx.fdir}
        wrong = {k2: b.fields.get(k2) for k2, v in want.items() if b.fields.get(k2) != v}
        if wrong:
            bad.append(f"{name}: header block {k + 1} says {wrong}, sent {want}")
    for n, ln in seq.listed():
        want = tx.length(n)
        if want is None or ln != want:
            bad.append(f"{name}: lists packet {n} of {ln} bytes; the file has "
                       f"{'no such packet' if want is None else f'{want} bytes there'}")
        elif data[n * PSZ:n * PSZ + ln] != tx.ref[n * PSZ:n * PSZ + ln]:
            bad.append(f"{name}: lists packet {n} (bytes {n * PSZ}..{n * PSZ + ln - 1}) "
                       f"that the file does not hold")
        if len(bad) > 8:
            bad.append(f"{name}: ...")
            break
    return bad


def check_unlisted(tx, seq, data, carried, what):
    """Packets the file holds that its .SEQ does not list: at most the one
    run that was being written when the receiver died, beyond those already
    accepted at earlier kills (`carried`). Returns (failures, new run)."""
    listed = {n for n, _ in seq.listed()}
    run = sorted(held_packets(tx, data) - listed - carried)
    if not run:
        return [], set()
    contiguous = run[-1] - run[0] + 1 == len(run)
    if contiguous and len(run) <= RUN_MAX:
        return [], set(run)
    return [f"{what}: {tx.temp} holds {len(run)} packets that its .SEQ does not list "
            f"(numbers {run[0]}..{run[-1]}{'' if contiguous else ', with gaps'}); "
            f"{len(listed)} are listed"], set()


def nak_numbers(raw):
    return [int(x) for x in raw.split()]


def check_nak(tx, seq, raw, what):
    """The .NAK names exactly the packets that the .SEQ does not list."""
    listed = {n for n, ln in seq.listed() if ln > 0}
    want = [n for n in range(tx.packets) if n not in listed]
    got = nak_numbers(raw)
    if got != want:
        return [f"{what}: {tx.temp}.NAK lists {_short(got)}, the .SEQ lacks {_short(want)}"]
    return []


def _short(v):
    return str(v) if len(v) <= 12 else f"{v[:6]}..{v[-3:]} ({len(v)} numbers)"


# ---- the log ----------------------------------------------------------------

def log_lines(log_dir):
    """(pid, message) of every norreld log line, oldest day file first."""
    out = []
    names = sorted(glob.glob(os.path.join(log_dir, "norreld_*.log")), key=os.path.getmtime)
    for name in names:
        with open(name, errors="replace") as f:
            for line in f:
                m = _LOG.match(line.rstrip("\n"))
                if m:
                    out.append((int(m.group(2)), m.group(3)))
    return out


# What one log line means for the temporary files; subject = a temp name.
_EVENTS = [
    ("start", re.compile(r"^file (\S+) start: .* \(start_block\)$")),
    ("end", re.compile(r"^file (\S+) (?:complete|timed out): .* \(block_clear_file\)$")),
    ("moved", re.compile(r"^file (\S+) successfully moved to .* \(block_file_move\)$")),
    ("gone", re.compile(r"^file (\S+) deleted \(.*\) \(block_(?:file_move|clear_file)\)$")),
    ("gone", re.compile(r"^file (\S+): write failed .*, pass discarded \(block_write_packet\)$")),
    ("kept", re.compile(r"^file (\S+) kept for a later pass \(.*")),
    ("pair_moved", re.compile(r"^file (\S+) successfully moved to .* \(norreldRepairFile\)$")),
    ("pair_gone", re.compile(r"^file (\S+) \(\+\S+\) deleted \(.*\) \(norreldRepairFile\)$")),
    ("pair_gone", re.compile(r"^file (\S+) \(\+SEQ\) \(with errors\) moved to .*")),
    ("pair_kept", re.compile(r"^file (\S+) left in carussel with NAK \(.*\) \(norreldRepairFile\)$")),
    ("fec_gone", re.compile(r"^file (\S+): nothing to deliver \(norreldRepairFile\)$")),
    ("fec_kept", re.compile(r"^file (\S+): no data file yet, \S+ kept for the next pass "
                            r"\(norreldRepairFile\)$")),
    ("repair_later", re.compile(r"^file (\S+): \S+ still being received -> repair left .*")),
    ("repair_later", re.compile(r"^file (\S+) seg .* -> wait for next seg \(norreldRepairFile\)$")),
]
_REPAIR_ENDS = ("pair_moved", "pair_gone", "pair_kept", "fec_gone", "fec_kept", "repair_later")


def event_of(message):
    for kind, rx in _EVENTS:
        m = rx.match(message)
        if m:
            return kind, m.group(1)
    return None


# ---- the model of the temporary directory -------------------------------------

@dataclass
class TempState:
    exists: bool = False
    blocks: int = 0       # header blocks its .SEQ must hold
    exact: bool = True    # every packet the file holds was listed when written
    carried: set = field(default_factory=set)  # unlisted runs accepted at kills
    receiving: bool = False
    kept_lines: int = 0      # "kept for a later pass" lines since its pass began
    carousel_lines: int = 0  # a data file's "left in carussel" lines, for its pair


class Model:
    """What TempDir must hold, from the log of each norreld and what was
    found after each kill. Every pass after the first continues a kept file
    (rcv_flags bit 1): a start adds a header block to an existing file and
    begins a fresh list otherwise."""

    def __init__(self, txs):
        self.txs = {t.temp: t for t in txs}
        self.state = {t.temp: TempState() for t in txs}
        self.delivered_blocks = {}  # destination name -> header blocks
        self.pos = 0
        self.passes_seen = {t.temp: 0 for t in txs}
        self.repairs_open = {}      # data temp -> repair threads not yet ended

    def feed(self, lines):
        """Takes the log lines not seen yet, in order."""
        for _, msg in lines[self.pos:]:
            self.pos += 1
            ev = event_of(msg)
            if not ev or ev[1] not in self.state:
                continue
            kind, name = ev
            s, tx = self.state[name], self.txs[name]
            data = tx.pair if tx.is_fec else tx  # the pair's repair is the data file's
            if kind == "start":
                self.passes_seen[name] += 1
                if s.exists:
                    s.blocks += 1
                else:
                    s.exists, s.blocks, s.exact, s.carried = True, 1, True, set()
                s.receiving, s.kept_lines = True, 0
                self.state[data.temp].carousel_lines = 0
            elif kind == "end":
                s.receiving = False
                if tx.repairs:
                    self.repairs_open[data.temp] = self.repairs_open.get(data.temp, 0) + 1
            elif kind == "moved":
                self.delivered_blocks[tx.fname] = s.blocks
                self.forget(name)
            elif kind == "gone":
                self.forget(name)
            elif kind == "kept":
                s.receiving = False
                s.kept_lines += 1
                if "(start_repair)" in msg:
                    self.repairs_open[data.temp] = self.repairs_open.get(data.temp, 0) - 1
            elif kind in _REPAIR_ENDS:
                self.repairs_open[data.temp] = self.repairs_open.get(data.temp, 0) - 1
                if kind in ("pair_moved", "pair_gone"):
                    self.forget(data.temp)
                    self.forget(data.pair.temp)
                elif kind == "fec_gone":
                    self.forget(data.pair.temp)
                elif kind == "pair_kept":
                    self.state[data.temp].carousel_lines += 1

    def forget(self, name):
        self.state[name] = TempState()

    def settled(self):
        """No record open and no repair running."""
        return (not any(s.receiving for s in self.state.values()) and
                all(v <= 0 for v in self.repairs_open.values()))

    def instance_ended(self):
        """norreld was killed: what it had open stays as it was. Returns the
        temporary files it was receiving into and the pairs it was
        repairing."""
        repairing = [name for name, n in self.repairs_open.items() if n > 0]
        for name in repairing:
            # A repair cut short may have written rebuilt packets without
            # listing them; harmless, but no longer exact.
            self.state[name].exact = False
        self.repairs_open = {}
        receiving = [n for n, s in self.state.items() if s.receiving]
        for s in self.state.values():
            s.receiving = False
        return receiving, repairing


# ---- checks of the temporary directory and the destinations -------------------

def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def check_kept(model, tmp, what):
    """After a kill: every file kept in tmp is true (its .SEQ lists only
    bytes it holds) and complete (a header block for every pass that
    reached the receiver, a line for every packet but the run in flight).
    The model is then brought to what was found."""
    bad = []
    for name, tx in model.txs.items():
        s = model.state[name]
        data = read_or_none(os.path.join(tmp, name))
        raw = read_or_none(os.path.join(tmp, name + ".SEQ"))
        if data is None:
            if raw is not None:
                bad.append(f"{what}: {name}.SEQ is kept without its file")
            if s.exists:
                # Delivered or deleted just before its log line.
                model.forget(name)
            continue
        seq = parse_seq(raw or b"")
        bad += check_seq(tx, seq, data, what)
        got = len(seq.blocks)
        want = s.blocks if s.exists else 0
        last_empty = bool(seq.blocks) and not seq.blocks[-1].lines
        if got == want or (got == want + 1 and last_empty):
            pass  # + 1: a header written, the kill before its log line
        else:
            bad.append(f"{what}: {name}.SEQ has {got} header block(s), but {want} pass(es) "
                       f"of it reached the receiver since the list was begun")
        if not s.exists:
            s.exists, s.exact, s.carried = True, True, set()
        s.blocks = got
        if s.exact:
            fail, run = check_unlisted(tx, seq, data, s.carried, what)
            bad += fail
            s.carried |= run
        else:
            s.carried |= held_packets(tx, data) - {n for n, _ in seq.listed()}
    return bad


def check_end_temp(model, tmp, what):
    """At the end: nothing is left in tmp that no pass can continue, every
    kept file is true, and the log has one line for each kept file."""
    bad = []
    names = set(os.listdir(tmp))
    known = set()
    for name, tx in model.txs.items():
        s = model.state[name]
        data = read_or_none(os.path.join(tmp, name))
        for suffix in ("", ".SEQ", ".NAK"):
            if name + suffix in names:
                known.add(name + suffix)
        if data is None:
            for suffix in (".SEQ", ".NAK"):
                if name + suffix in names:
                    bad.append(f"{what}: {name}{suffix} left without its file")
            continue
        raw = read_or_none(os.path.join(tmp, name + ".SEQ"))
        if raw is None:
            bad.append(f"{what}: {name} left without its .SEQ: no pass can tell what it holds")
            continue
        seq = parse_seq(raw)
        bad += check_seq(tx, seq, data, what)
        if len(seq.blocks) != s.blocks:
            bad.append(f"{what}: {name}.SEQ has {len(seq.blocks)} header block(s), but "
                       f"{s.blocks} pass(es) of it reached the receiver since the list was begun")
        # Who says it is kept: its own line, or its pair's carousel line.
        owner = tx.pair if tx.is_fec else tx
        carousel = model.state[owner.temp].carousel_lines
        lines_for = s.kept_lines + carousel
        if lines_for != 1:
            bad.append(f"{what}: {name} is kept, and the log has {lines_for} line(s) saying so "
                       f"since its last pass began")
        if tx.is_fec and owner.temp not in names:
            bad.append(f"{what}: {name} (an FEC file) left without its data file")
        if not tx.is_fec and carousel and name + ".NAK" not in names:
            bad.append(f"{what}: {name} left in the carousel without its .NAK")
        nak = read_or_none(os.path.join(tmp, name + ".NAK"))
        if nak is not None:
            bad += check_nak(tx, seq, nak, what)
    for name, tx in model.txs.items():
        s = model.state[name]
        if (s.kept_lines or s.carousel_lines) and name not in names:
            bad.append(f"{what}: the log says {name} is kept, but it is not in the "
                       f"temporary directory")
    for extra in sorted(names - known):
        bad.append(f"{what}: {extra} left in the temporary directory, no pass can continue it")
    return bad


def check_delivered(tx, home, what, complete=True):
    """What was delivered is right: a repaired pair only whole, a plain file
    with a .SEQ that is true for it. complete: it must be there, whole."""
    path = os.path.join(home, tx.fdir, tx.fname)
    data = read_or_none(path)
    if data is None:
        return [f"{what}: {tx.fdir}{tx.fname} was not delivered"] if complete else []
    bad = []
    if (complete or tx.repairs) and data != tx.ref:
        bad.append(f"{what}: delivered {tx.fdir}{tx.fname} differs from its source "
                   f"({len(data)} bytes, sent {len(tx.ref)}; first difference at byte "
                   f"{_first_difference(data, tx.ref)})")
    if len(data) > len(tx.ref):
        bad.append(f"{what}: delivered {tx.fdir}{tx.fname} is longer than its source")
    raw = read_or_none(path + ".SEQ")
    if raw is not None:
        seq = parse_seq(raw)
        bad += check_seq(tx, seq, data, what + " (delivered)")
        if not seq.blocks:
            bad.append(f"{what}: delivered {tx.fdir}{tx.fname}.SEQ has no header block "
                       f"({len(raw)} bytes)")
    elif tx.mode == 2:
        bad.append(f"{what}: {tx.fdir}{tx.fname} delivered without its .SEQ")
    return bad


def check_delivered_blocks(model, tx, home, what):
    raw = read_or_none(os.path.join(home, tx.fdir, tx.fname + ".SEQ"))
    want = model.delivered_blocks.get(tx.fname)
    if raw is None or want is None:
        return []
    got = len(parse_seq(raw).blocks)
    if got != want:
        return [f"{what}: delivered {tx.fdir}{tx.fname}.SEQ has {got} header block(s), but "
                f"{want} pass(es) went into the delivered file"]
    return []


def check_only_delivered(home, allowed, what):
    """Nothing but the delivered files (and their .SEQ) below home."""
    bad = []
    for dirpath, _, files in os.walk(home):
        for n in files:
            rel = os.path.relpath(os.path.join(dirpath, n), home)
            if rel not in allowed:
                bad.append(f"{what}: {rel} in the download directory")
    return bad


def _first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


# ---- private mounts ------------------------------------------------------------

class MountUnavailable(Exception):
    pass


class Holder:
    """A process in the receiver's namespace whose private mount namespace
    holds the test's mounts; norreld joins it. The mounts end with it."""

    def __init__(self, pair, script, timeout=20):
        self.pair = pair
        self.proc = pair.spawn(pair.receiver,
                               ["sh", "-c", script + " && echo ready && exec sleep 3600"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            err = self.proc.stderr
            self.stop()
            text = err.read().decode(errors="replace").strip()
            raise MountUnavailable(f"mount set-up failed: {text or 'no answer'}")

    @property
    def pid(self):
        return self.proc.pid

    def view(self, path):
        """path as the holder's mount namespace shows it."""
        return f"/proc/{self.pid}/root{path}"

    def run(self, script):
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "sh", "-c", script],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"{script}: {r.stderr.strip()}")

    def stop(self):
        if self.proc is not None:
            self.pair.stop(self.proc, sig=signal.SIGKILL, wait=10)
            self.proc = None


def wrapper_binary(st, holder):
    """norreld started inside the holder's mount namespace: a wrapper that
    execs through nsenter, so the process is still norreld itself."""
    path = st.path("norreld-in-mounts")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec nsenter -t %d -m -- %s \"$@\"\n" % (holder.pid, st.path("norreld")))
    os.chmod(path, 0o755)
    st.binary = path


DISK_NAME = "norrel-crash-disk-%d" % os.getpid()


class Disk:
    """An ext4 file system on a loop device over a sealable memory file. A
    power cut seals the memory file: from that instant no write reaches
    the disk, as if the power had gone; what it held then is the crash
    image."""

    def __init__(self, size_mb=48, image=None):
        self.fd = os.memfd_create(DISK_NAME, os.MFD_ALLOW_SEALING)
        self.loop = None
        path = f"/proc/{os.getpid()}/fd/{self.fd}"
        if image is None:
            os.ftruncate(self.fd, size_mb << 20)
            self._tool(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", path])
        else:
            os.write(self.fd, image)
        self.loop = self._tool(["losetup", "--find", "--show", path]).strip()

    def _tool(self, argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        except FileNotFoundError:
            self.close()
            raise MountUnavailable(f"{argv[0]} is not installed")
        if r.returncode != 0:
            self.close()
            raise MountUnavailable(f"{argv[0]}: {r.stderr.strip()}")
        return r.stdout

    def cut(self):
        """The power goes: seals the disk and returns what it holds."""
        fcntl.fcntl(self.fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE)
        return os.pread(self.fd, os.fstat(self.fd).st_size, 0)

    def close(self):
        if self.loop:
            deadline = time.monotonic() + 10
            while True:
                r = subprocess.run(["losetup", "-d", self.loop], capture_output=True, text=True)
                if r.returncode == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.loop = None
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def loop_devices_left(wait=10):
    """Loop devices of this run's disks still bound; they go once the file
    system on them is released."""
    deadline = time.monotonic() + wait
    while True:
        try:
            r = subprocess.run(["losetup", "-a"], capture_output=True, text=True)
        except FileNotFoundError:
            return []
        left = [line for line in r.stdout.splitlines()
                if re.search(re.escape(DISK_NAME) + r"\b", line)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.2)
