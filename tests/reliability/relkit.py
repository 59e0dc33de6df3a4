"""Shared pieces of the reliability cases: datagram builders, a sampler of
the receiver's memory, threads and descriptors, and the check that nothing
landed outside the station's own directories."""
import os
import socket
import struct
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- datagrams --------------------------------------------------------------

def group_number(group):
    return struct.unpack(">I", socket.inet_aton(group))[0]


def text_area(t, width=128):
    b = t.encode() if isinstance(t, str) else t
    return b[:width].ljust(width, b"\0")


def control_start(uid, group, port):
    return struct.pack("<B3xIII", 2, uid, group_number(group), port)


def control_command(uid, command, arguments=""):
    return struct.pack("<B3xI", 3, uid) + text_area(command) + text_area(arguments, 248)


def control_info(uid, text):
    return struct.pack("<B3xI", 4, uid) + text_area(text, 376)


def header_packet(id, fsize, save_mode=1, fdir="", fname="x", postcmd=None, packet_size=1400,
                  length=None, segment=0, week=0, segment_high=0, rcv_flags=0):
    with_cmd = postcmd is not None
    if length is None:
        length = 400 if with_cmd else 272
    b = struct.pack("<IIIIIIb3xBbBBI", 0, id, 0, 0, length, fsize, save_mode, segment & 0xFF,
                    week, segment_high, rcv_flags, packet_size)
    b += text_area(fdir) + text_area(fname)
    if with_cmd:
        b += text_area(postcmd)
    return b


def data_packet(id, number, offset, payload, length=None):
    return struct.pack("<IIIII", 1, id, number, offset,
                       len(payload) if length is None else length) + payload


def write_records(path, items):
    """items: (source index, group, port, bytes)."""
    with open(path, "wb") as f:
        for src, group, port, data in items:
            f.write(struct.pack("<B4sHH", src, socket.inet_aton(group), port, len(data)) + data)


def blast_records(st, items, seconds, sources=None):
    """Sends items from the sender namespace, spread over `seconds`."""
    path = st.path("out", "records.bin")
    write_records(path, items)
    ifaces = []
    for a in sources or ["198.18.0.1"]:
        ifaces += ["--iface", a]
    r = st.pair.run(st.pair.sender, ["python3", os.path.join(HERE, "blast.py"), "records", path,
                                     "--seconds", str(seconds), *ifaces],
                    timeout=seconds + 60)
    if r.returncode != 0:
        raise AssertionError("blast failed: " + r.stderr)
    return int(r.stdout.strip() or 0)


def blast_random(st, channel, seconds, limit, seed=1):
    r = st.pair.run(st.pair.sender, ["python3", os.path.join(HERE, "blast.py"), "random", channel,
                                     "--iface", "198.18.0.1", "--seconds", str(seconds),
                                     "--max", str(limit), "--seed", str(seed)],
                    timeout=seconds + 60)
    if r.returncode != 0:
        raise AssertionError("blast failed: " + r.stderr)
    return int(r.stdout.strip() or 0)


# ---- the receiver's resources -----------------------------------------------

def proc_status(pid):
    st = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            st[k] = v.strip()
    return {"rss_kb": int(st["VmRSS"].split()[0]), "hwm_kb": int(st["VmHWM"].split()[0]),
            "threads": int(st["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Sampler(threading.Thread):
    """Samples the receiver every `every` seconds until stopped."""

    def __init__(self, pid, every=0.2):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.samples = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                self.samples.append(proc_status(self.pid))
            except (OSError, KeyError, ValueError):
                return
            self.halt.wait(self.every)

    def stop(self):
        self.halt.set()
        self.join(5)

    def peak(self, key):
        return max((s[key] for s in self.samples), default=0)


# ---- nothing outside ----------------------------------------------------------

ALLOWED = ("home", "root", "tmp", "log", "fec")


def escapes(st, token, extra_roots=("/", "/tmp", "/etc", "/root")):
    """Paths whose name holds `token` outside the station's download,
    temporary, log and cache directories."""
    found = []
    for dirpath, dirs, files in os.walk(st.root):
        rel = os.path.relpath(dirpath, st.root)
        top = rel.split(os.sep)[0]
        if top in ALLOWED:
            dirs[:] = []
            continue
        for n in dirs + files:
            if token in n:
                found.append(os.path.join(dirpath, n))
    for r in extra_roots:
        for base in [r] + [os.path.join(r, d) for d in _listdir(r)
                           if os.path.isdir(os.path.join(r, d)) and
                           not os.path.islink(os.path.join(r, d)) and
                           os.path.join(r, d) not in ("/proc", "/sys", "/dev")]:
            if os.path.abspath(base).startswith(st.root):
                continue
            found += [os.path.join(base, n) for n in _listdir(base) if token in n]
    return sorted(set(found))


def _listdir(d):
    try:
        return os.listdir(d)
    except OSError:
        return []


def wait_until(cond, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()
