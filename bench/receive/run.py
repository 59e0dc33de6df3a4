#!/usr/bin/env python3
"""Receive-rate benchmark: norreld against uftpd and a bare UDP receive loop on
one veth pair between two network namespaces, file and folders on tmpfs.

For each receiver and receive buffer the rate rises step by step until the
first step with a lost packet; the table shows the highest step without loss,
with the receiver's CPU time and peak RSS at that step. Needs root.

  bench/receive/run.py --build build            # 1 GiB, all three receivers
  bench/receive/run.py --size-mb 256 --only sink,norreld

--mode dgram: datagram by datagram. Both receivers take one datagram per
message (the bare loop's UDP_GRO is off, norreld gets UdpGro=0); the ladders'
senders use segmentation offload, which the kernel splits for a receiver
without GRO (the bare loop gets --sender-threads sockets; norreld is run with
one, and again with as many as the loop). Then the loss table: at a small buffer (both granted
256,000 bytes, norreld through RcvBufSize), a sender
without segmentation offload at --loss-rates, each step --loss-repeats times,
the median of the datagrams lost, norreld against the loop. One table.

  bench/receive/run.py --build build/release --mode dgram --size-mb 256

--proto (dgram) adds two bare loops that also store every payload in a file
on tmpfs: "writes inline" between receives, as norreld's receiver thread
does, and "drain + writer thread", which hands its batches to a writer
through a single-producer ring: what a slow write costs the socket, and what
draining it on a thread of its own wins back. --perf RATE (dgram) then runs
each receiver once more at RATE under perf record and shows where its time
goes.

--channels N: N transmissions at once, each on its own group and port (one
norrel-send per channel, one socket each, the same file under its own id and
name), against one norreld (N receiver threads) and against N bare loops (N
udp_sink processes). The rate is the sum over the channels; a step counts as
without loss only when no channel lost a datagram. The ladder rises to the
first loss and then halves the gap to the last step without loss --refine
times; --repeats ladders per receiver, alternating, medians. With
--receiver-cpu C the receiver side (norreld, or all N loops) runs on CPU C and
the senders, and in dgram mode the veth's receive processing, on the others.

  bench/receive/run.py --build build/release --mode dgram --channels 8 --receiver-cpu 2 \
      --size-mb 64
"""
import argparse
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import netns  # noqa: E402

GROUP, PORT = "239.1.1.1", 5001
DEFAULT_LOSS_RATES = "50000,100000,200000"
# The small buffer of dgram mode, asked by both receivers (norreld through
# RcvBufSize), so that both are granted the same: about what a kernel grants
# a socket that asks for nothing (256,000 bytes).
SMALL_RCVBUF = 128000
DEFAULT_RATES = [25000, 50000, 100000, 150000, 200000, 250000, 300000, 350000, 400000, 500000,
                 600000, 800000, 1000000, 1200000, 1500000, 1800000]


def proc_cpu(pid):
    """User+system CPU seconds of a process and its finished children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / tck


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def udp_drops(pair):
    """Datagrams the receiver namespace's kernel dropped for a full buffer."""
    text = pair.run(pair.receiver, ["cat", "/proc/net/snmp"]).stdout
    lines = [l.split() for l in text.splitlines() if l.startswith("Udp:")]
    if len(lines) < 2:
        return 0
    return int(dict(zip(lines[0][1:], lines[1][1:])).get("RcvbufErrors", 0))


def spread_receive(pair, cpus):
    """Receive processing of the veth on these CPUs (RPS), as a NIC's would run on
    the receiving host, instead of in the sender's system call. False if refused."""
    mask = 0
    for c in cpus:
        mask |= 1 << c
    words = []
    while mask or not words:
        words.append(f"{mask & 0xffffffff:08x}")
        mask >>= 32
    path = f"/sys/class/net/{pair.veth_r}/queues/rx-0/rps_cpus"
    r = pair.run(pair.receiver, ["sh", "-c", f"echo {','.join(reversed(words))} > {path}"])
    return r.returncode == 0


def split_trains_at_sender(pair):
    """The sender's veth cuts segmented sends into datagrams itself, so that a
    receiver gets one datagram per message whatever its UDP_GRO; the sender
    still saves the per-datagram system call work. False without ethtool."""
    try:
        r = pair.run(pair.sender, ["ethtool", "-K", pair.veth_s, "tx-udp-segmentation", "off"])
    except FileNotFoundError:
        return False
    return r.returncode == 0


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else None


class Bench:
    def __init__(self, a, pair):
        self.a = a
        self.pair = pair
        self.work = f"/dev/shm/norrel-bench-{secrets.token_hex(3)}"
        os.makedirs(self.work)
        self.src = os.path.join(self.work, "src.bin")
        self.size = a.size_mb << 20
        with open(self.src, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(a.size_mb):
                f.write(chunk[i % 7:] + chunk[:i % 7])
        self.packets = (self.size + a.packet_size - 1) // a.packet_size
        self.sender = os.path.join(a.build, "bin", "norrel-send")
        self.deadline = time.monotonic() + a.time_limit
        self.notes = set()
        self.split_at_sender = False
        self.rounds = {}  # (who, buffer label): every ladder of a repeated receiver
        self.verify = False  # direct mode: every stored file compared with the source

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def out_of_time(self):
        return time.monotonic() > self.deadline

    def send(self, rate, *extra, threads=None):
        argv = [self.sender, "file", "--iface", netns.SENDER_ADDR, "--group", GROUP, "--port",
                str(PORT), "--packet-size", str(self.a.packet_size), "--rate-pps", str(rate),
                "--threads", str(threads or self.a.sender_threads), *extra, self.src]
        return self.pair.run(self.pair.sender, argv, timeout=600)

    # ---- the ceiling ----
    def sink_binary(self):
        binary = os.path.join(self.work, "udp_sink")
        if not os.path.exists(binary):
            subprocess.run(["cc", "-O2", "-pthread", "-o", binary,
                            os.path.join(HERE, "udp_sink.c")], check=True)
        return binary

    def receiver_argv(self, argv):
        if self.a.mode == "direct":
            return ["taskset", "-c", self.a.cpus, *argv]
        if self.a.receiver_cpu is None:
            return argv
        return ["taskset", "-c", str(self.a.receiver_cpu), *argv]

    def sink_once(self, mode, rcvbuf, rate, extra=(), threads=None):
        out = os.path.join(self.work, "sink.out")  # write and ring store the payloads here
        p = self.pair.spawn(self.pair.receiver,
                            self.receiver_argv([self.sink_binary(), GROUP, str(PORT),
                                                netns.RECEIVER_ADDR, mode, str(rcvbuf), "1500",
                                                out]),
                            stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        drops0 = udp_drops(self.pair)
        cpu0 = proc_cpu(p.pid)
        r = self.send(rate, "--no-header", *extra, threads=threads)
        cpu = proc_cpu(p.pid) - cpu0
        rss = peak_rss_mb(p.pid)
        count, nbytes, secs, granted = p.stdout.readline().split()
        p.wait(30)
        if os.path.exists(out):
            os.unlink(out)
        lost = self.packets - int(count)
        return dict(rate=rate, lost=lost, loss_pct=100.0 * lost / self.packets,
                    cpu=cpu, rss=rss, granted=int(granted), achieved=sent_rate(r.stderr),
                    drops=udp_drops(self.pair) - drops0)

    def sink(self, mode, rcvbuf, extra=(), threads=None, label=None):
        results = []
        for rate in self.a.rates:
            if self.out_of_time():
                break
            results.append(self.sink_once(mode, rcvbuf, rate, extra, threads))
            progress(label or "sink " + mode, results[-1])
            if results[-1]["lost"] > 0:
                break
        return results

    # ---- norreld ----
    def norreld(self, rcvbuf, gro=True, extra=(), label="norreld", rates=None, ladder=True,
                threads=1, build=None):
        """Ladder (stops at the first loss) or, ladder False, every rate once; the
        sender uses `threads` sockets. build: another build's norreld (--base)."""
        with Norreld(self, rcvbuf, gro, build) as n:
            if n.error:
                return n.error
            if not gro and not n.gro_setting_known:
                if self.split_at_sender:
                    self.notes.add("norreld does not know UdpGro yet; the sender's veth cuts the "
                                   "trains, so it still gets one datagram per message")
                else:
                    # Without the setting norreld takes trains: datagram by datagram
                    # needs a sender without segmentation offload then.
                    if "--no-gso" not in extra:
                        extra = (*extra, "--no-gso")
                    self.notes.add("norreld does not know UdpGro yet: its datagram-by-datagram "
                                   "runs use a sender without segmentation offload")
            results = []
            for rate in rates or self.a.rates:
                if self.out_of_time():
                    break
                results.append(n.run(rate, extra, threads=threads))
                progress(label, results[-1])
                if ladder and results[-1]["lost"] != 0:
                    break
            return results

    # ---- uftpd ----
    def uftp(self, rcvbuf):
        dest = os.path.join(self.work, "uftp")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        buf = str(max(65536, min(rcvbuf or 262144, 104857600)))
        d = self.pair.spawn(self.pair.receiver,
                            ["uftpd", "-d", "-I", self.pair.veth_r, "-D", dest, "-B", buf, "-x", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            results = []
            block = self.a.packet_size
            for rate in self.a.rates:
                if self.out_of_time():
                    break
                kbps = rate * (block + 60) * 8 // 1000
                status = os.path.join(self.work, "uftp.status")
                if os.path.exists(status):
                    os.unlink(status)  # uftp appends
                cpu0 = proc_cpu(d.pid)
                self.pair.run(self.pair.sender,
                              ["uftp", "-I", netns.SENDER_ADDR, "-R", str(kbps), "-b", str(block),
                               "-a", "1", "-C", "none", "-B", buf, "-x", "0", "-S", status,
                               self.src], timeout=600)
                time.sleep(0.3)
                cpu = proc_cpu(d.pid) - cpu0
                rss = peak_rss_mb(d.pid)
                text = open(status).read() if os.path.exists(status) else ""
                ok = re.search(r"^RESULT;[^;]*;[^;]*;[^;]*;copy;", text, re.M) is not None
                speed = re.search(r"^STATS;.*;([\d.]+)KB/s", text, re.M)
                achieved = float(speed.group(1)) * 1024 / block if speed else 0
                results.append(dict(rate=rate, lost=0 if ok else 1, loss_pct=None, cpu=cpu, rss=rss,
                                    granted=int(buf), achieved=achieved))
                progress("uftpd", results[-1])
                for f in os.listdir(dest):
                    os.unlink(os.path.join(dest, f))
                if not ok:
                    break
            return results
        finally:
            self.pair.stop(d)


class Norreld:
    """One norreld in the receiver namespace; run() sends one file to it."""

    def __init__(self, bench, rcvbuf, gro, build=None):
        self.b = bench
        self.build = build or bench.a.build
        self.own = build is None  # this build, not --base: --norreld-set applies
        self.rcvbuf = rcvbuf
        self.gro = gro
        self.error = None
        self.gro_setting_known = True
        self.p = None
        self.i = 0

    def __enter__(self):
        b = self.b
        root = self.root = os.path.join(b.work, "norreld")
        shutil.rmtree(root, ignore_errors=True)
        for d in ("log", "tmp", "home", "fec"):
            os.makedirs(os.path.join(root, d))
        # TempDir and HomeDir where the stores write (--out-dir), so that all
        # of them live on the same pages.
        tmp, self.home = os.path.join(root, "tmp"), os.path.join(root, "home")
        if b.a.mode == "direct" and b.a.out_dir:
            tmp, self.home = (os.path.join(b.a.out_dir, "norreld-" + d) for d in ("tmp", "home"))
            for d in (tmp, self.home):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
        binary = os.path.join(root, "norreld")
        shutil.copy2(os.path.join(self.build, "bin", "norreld"), binary)
        with open(os.path.join(root, "norreld.conf"), "w") as f:
            f.write("[NORRELD]\nListenIP=%s\nTrustedSenders=%s\nWebServerActivate=0\n"
                    "LogDir=%s/log/\nTempDir=%s/\nHomeDir=%s/\nFecDir=%s/fec/\n" %
                    (netns.RECEIVER_ADDR, netns.SENDER_ADDR, root, tmp, self.home, root))
            if self.rcvbuf:
                f.write("RcvBufSize=%d\n" % self.rcvbuf)
            if self.gro in ("pwritev", "copied", "in-place"):  # single datagrams
                f.write("UdpGro=0\nReceiveMapped=%d\n" %
                        {"pwritev": 0, "in-place": 1, "copied": 2}[self.gro])
            elif not self.gro:
                f.write("UdpGro=0\n")
            for line in (b.a.norreld_set if self.own else []):
                f.write(line + "\n")
        self.p = b.pair.spawn(b.pair.receiver, b.receiver_argv([binary, "-nogui", "-nowebs"]),
                              cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
        t = time.monotonic() + 10
        while "239.0.4.17" not in subprocess.run(
                ["ip", "-n", b.pair.receiver, "maddr", "show", "dev", b.pair.veth_r],
                capture_output=True, text=True).stdout:
            if time.monotonic() > t or self.p.poll() is not None:
                self.error = "norreld does not listen on the control channel"
                return self
            time.sleep(0.1)
        if not self.gro:
            self.gro_setting_known = not any(
                "unknown key" in line and "UdpGro" in line for line in self.log_lines())
        return self

    def __exit__(self, *exc):
        if self.p is not None:
            self.b.pair.stop(self.p)
        return False

    def log_lines(self):
        logs = os.path.join(self.root, "log")
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), errors="replace") as f:
                yield from f

    def run(self, rate, extra=(), threads=1):
        b, p = self.b, self.p
        tid = 2 + 2 * self.i
        name = f"run{self.i}.bin"
        self.i += 1
        drops0 = udp_drops(b.pair)
        cpu0 = proc_cpu(p.pid)
        # Several sockets reorder the packets and send some before the header.
        r = b.send(rate, "--announce", "--announce-wait-ms", "500", "--id", str(tid),
                   "--save-mode", "1", "--fname", name, *extra, threads=threads)
        line = self.end_lines([tid])[0]
        cpu = proc_cpu(p.pid) - cpu0
        rss = peak_rss_mb(p.pid)
        lost, loss_pct = self.lost_of(line)
        same = None
        if b.verify and lost == 0:
            same = files_equal(os.path.join(self.home, name), b.src)
        self.remove_delivered([name])
        return dict(rate=rate, lost=lost, loss_pct=loss_pct, cpu=cpu, rss=rss,
                    granted=self.rcvbuf, achieved=sent_rate(r.stderr),
                    drops=udp_drops(b.pair) - drops0, line=(line or "no end line").strip(),
                    identical=same)


    def end_lines(self, tids, seconds=30):
        """The end line (complete or timed out) of each transmission, None where
        none came within the bound."""
        temps = ["norrel_%d_1.NORREL" % tid for tid in tids]
        lines, end = {}, time.monotonic() + seconds
        while len(lines) < len(temps) and time.monotonic() < end:
            for text in self.log_lines():
                for i, temp in enumerate(temps):
                    if f"file {temp} complete:" in text or f"file {temp} timed out:" in text:
                        lines[i] = text
            if len(lines) < len(temps):
                time.sleep(0.2)
        return [lines.get(i) for i in range(len(temps))]

    def remove_delivered(self, names):
        for name in names:
            delivered = os.path.join(self.home, name)
            if os.path.exists(delivered):
                os.unlink(delivered)

    def lost_of(self, line):
        """Datagrams lost and their share, from a file's end line (None: no line, -1)."""
        b = self.b
        m = re.search(r"timed out: .*, (\d+) of (\d+) KB", line or "")
        if line is None:
            return -1, 100.0
        if m is None:
            return 0, 0.0
        # The line has KB; a datagram is packet_size bytes, so this is within one.
        missing = b.size - int(m.group(1)) * 1024
        lost = max(1, round(missing / b.a.packet_size))
        return lost, 100.0 * lost / b.packets


def files_equal(a, b):
    if not os.path.exists(a):
        return False
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def sent_rate(summary):
    m = re.search(r"\(([\d.]+) datagrams/s", summary)
    return float(m.group(1)) if m else 0.0


def progress(what, r):
    drops = f", kernel dropped {r['drops']}" if "drops" in r else ""
    print(f"  {what}: asked {r['rate']}/s, sent {r['achieved']:.0f}/s, lost "
          f"{'-' if r.get('loss_pct') is None and r['lost'] else r['lost']}{drops}, "
          f"CPU {r['cpu']:.2f} s", file=sys.stderr, flush=True)


def best(results):
    ok = [r for r in results if r["lost"] == 0]
    return max(ok, key=lambda r: r["achieved"] or r["rate"]) if ok else None


def print_trains(a, rows):
    size_gb = (a.size_mb << 20) / 1e9
    print(f"\n{a.size_mb} MiB file, {a.packet_size}-byte payloads, tmpfs to tmpfs, veth pair")
    print(f"{'receiver':34} {'datagrams/s':>11} {'Mbit/s':>8} {'CPU s':>7} {'CPU s/GB':>8} "
          f"{'peak RSS MB':>11} {'asked/s':>9}  first loss at (asked)")
    for name, res in rows:
        if isinstance(res, str):
            print(f"{name:34} {res}")
            continue
        r = best(res)
        lossy = next((x for x in res if x["lost"] != 0), None)
        if lossy is None:
            first_loss = "none up to the last step"
        else:
            first_loss = f"{lossy['rate']}/s"
            if lossy.get("loss_pct") is not None:
                first_loss += f" ({lossy['loss_pct']:.1f}% lost, receiver CPU {lossy['cpu']:.2f} s)"
            else:
                first_loss += f" (receiver CPU {lossy['cpu']:.2f} s)"
        if r is None:
            print(f"{name:34} {'-':>11} {'':>8} {'':>7} {'':>8} {'':>11} {'':>9}  {first_loss}")
            continue
        rate = r["achieved"] or r["rate"]
        mbit = rate * (a.packet_size + 20) * 8 / 1e6
        print(f"{name:34} {rate:>11.0f} {mbit:>8.0f} {r['cpu']:>7.2f} {r['cpu'] / size_gb:>8.2f} "
              f"{r['rss']:>11.1f} {r['rate']:>9}  {first_loss}")


# The bare loops of dgram mode: who, udp_sink mode. With --proto also the
# loop that stores every payload between receives (as norreld does today)
# and the one that hands its batches to a writer thread through a ring.
LOOPS = [("loop", "recvmmsg"), ("loop+write", "write"), ("loop+ring", "ring")]
NAMES = {"loop": "recvmmsg loop", "loop+write": "loop, writes inline", "loop+ring":
         "loop, drain + writer thread", "norreld": "norreld UdpGro=0",
         "norreld+": "norreld UdpGro=0, the loop's sockets", "base": "base norreld UdpGro=0"}


def dgram_runs(a, b):
    """Ladders at both buffers, then the loss table at the small buffer."""
    if a.rps and not spread_receive(b.pair, range(os.cpu_count() or 1)):
        b.notes.add("RPS refused: receive processing runs in the sender's system calls")
    b.split_at_sender = split_trains_at_sender(b.pair)
    if b.split_at_sender:
        b.notes.add("trains are cut into datagrams at the sender's veth (tx-udp-segmentation off)")
    ladders = {}
    loops = [(who, mode) for who, mode in LOOPS if who == "loop" or a.proto]
    for label, buf in (("small", SMALL_RCVBUF), ("large", a.large_buffer)):
        for who, mode in loops:
            ladders[(who, label)] = b.sink(mode, buf, threads=a.sender_threads,
                                           label=f"{who}, {label} buffer")
        # With --base, both builds' ladders --repeats times, taking turns at
        # going first; the table shows the median ladder, and each one below.
        for rep in range(a.repeats if a.base else 1):
            order = [("base", a.base), ("norreld", None)] if a.base else [("norreld", None)]
            for who, build in order if rep % 2 == 0 else reversed(order):
                res = b.norreld(buf, gro=False, label=f"{who}, {label} buffer", build=build)
                b.rounds.setdefault((who, label), []).append(res)
        for who in ("base", "norreld"):
            runs = b.rounds.get((who, label))
            if runs:
                ladders[(who, label)] = sorted(runs, key=lambda r: zero_loss(r) or 0)[len(runs) // 2]
        # Fed as the loop is: the same sockets, packets reordered between them.
        ladders[("norreld+", label)] = b.norreld(
            buf, gro=False, label=f"norreld, {label} buffer, {a.sender_threads} sockets",
            threads=a.sender_threads)
    # What norreld's one sending socket can offer at all: the loop behind it.
    ladders[("loop", "one socket")] = b.sink("recvmmsg", a.large_buffer, threads=1,
                                             label="loop, large buffer, one sending socket")
    losses = {(who, r): [] for who, _ in loops for r in a.loss_rates}
    losses.update({(who, r): [] for r in a.loss_rates for who in ("norreld", "base")})
    plain = ("--no-gso",)
    for rep in range(a.loss_repeats):
        for who, mode in loops:
            for rate in a.loss_rates:
                if b.out_of_time():
                    break
                losses[(who, rate)].append(
                    b.sink_once(mode, SMALL_RCVBUF, rate, plain, threads=1))
                progress(f"loss table {rep + 1}, {who}", losses[(who, rate)][-1])
        if b.out_of_time():
            break
        for who, build in (("base", a.base), ("norreld", None)):
            if who == "base" and not a.base:
                continue
            res = b.norreld(SMALL_RCVBUF, gro=False, extra=plain,
                            label=f"loss table {rep + 1}, {who}", rates=a.loss_rates,
                            ladder=False, build=build)
            if isinstance(res, str):
                print(res, file=sys.stderr)
                continue
            for r in res:
                losses[(who, r["rate"])].append(r)
    return ladders, losses


# Where a receiver's CPU goes, as shares of its samples that fall inside these.
PROFILE_SYMBOLS = ["__recvmmsg", "pwritev64", "__poll", "shmem_write_begin"]


def perf_shares(data):
    r = subprocess.run(["perf", "report", "-i", data, "--children", "-s", "sym", "--stdio",
                        "-g", "none"], capture_output=True, text=True)
    shares = {}
    for line in r.stdout.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+[\d.]+%\s+\[[.k]\] (\S+)\s*$", line)
        if m and m.group(2) in PROFILE_SYMBOLS and m.group(2) not in shares:
            shares[m.group(2)] = float(m.group(1))
    return shares


def profile_runs(a, b):
    """Each receiver of dgram mode once more at --perf datagrams/s (large
    buffer, sender with GSO), under perf record -g."""
    if shutil.which("perf") is None:
        b.notes.add("no perf: no profile")
        return []
    rows = []

    def recorded(pid, who):
        data = os.path.join(b.work, f"perf-{who}.data")
        return data, subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", str(pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(perf):
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
        if a.perf_keep:
            os.makedirs(a.perf_keep, exist_ok=True)
            shutil.copy(perf.args[perf.args.index("-o") + 1], a.perf_keep)

    for who, mode in [(w, m) for w, m in LOOPS if w == "loop" or a.proto]:
        out = os.path.join(b.work, "sink.out")
        p = b.pair.spawn(b.pair.receiver,
                         b.receiver_argv([b.sink_binary(), GROUP, str(PORT), netns.RECEIVER_ADDR,
                                          mode, str(a.large_buffer), "1500", out]),
                         stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        data, perf = recorded(p.pid, who)
        time.sleep(0.5)
        cpu0 = proc_cpu(p.pid)
        b.send(a.perf, "--no-header", threads=1)
        cpu = proc_cpu(p.pid) - cpu0
        count = int(p.stdout.readline().split()[0])
        p.wait(30)
        stop(perf)
        if os.path.exists(out):
            os.unlink(out)
        rows.append((who, cpu, b.packets - count, perf_shares(data)))
    with Norreld(b, a.large_buffer, False) as n:
        if n.error:
            return rows
        n.run(min(a.perf, 100000))  # threads and files made before the recorded run
        data, perf = recorded(n.p.pid, "norreld")
        time.sleep(0.5)
        r = n.run(a.perf)
        stop(perf)
        rows.append(("norreld", r["cpu"], r["lost"], perf_shares(data)))
    return rows


def print_profile(a, b, rows):
    if not rows:
        return
    print(f"\nperf record -g at {a.perf} datagrams/s, large buffer: share of the receiver's "
          f"samples inside")
    print(f"{'receiver':36} {'CPU s':>6} {'lost':>6}" +
          "".join(f" {s:>17}" for s in PROFILE_SYMBOLS))
    for who, cpu, lost, shares in rows:
        cells = "".join(f" {shares.get(s, 0.0):>16.1f}%" for s in PROFILE_SYMBOLS)
        print(f"{NAMES[who]:36} {cpu:>6.2f} {lost:>6}{cells}")


def zero_loss(res):
    """The rate a ladder reached without loss (what the sender achieved), None
    for a failed ladder or one without such a step."""
    r = None if isinstance(res, str) else best(res)
    return (r["achieved"] or r["rate"]) if r else None


def fmt(v, form, width):
    return f"{'-':>{width}}" if v is None else f"{v:>{width}{form}}"


def print_dgram(a, b, ladders, losses):
    size_gb = (a.size_mb << 20) / 1e9
    granted = next((x["granted"] for res in losses.values() for x in res if x.get("granted")), None)
    print(f"\nDatagram by datagram: {a.size_mb} MiB file, {a.packet_size}-byte payloads, receivers "
          f"without GRO, tmpfs to tmpfs, veth pair{' with RPS' if a.rps else ''}; small buffer: "
          f"{SMALL_RCVBUF} asked by both, {granted or '?'} granted to the loop")
    for note in sorted(b.notes):
        print(f"note: {note}")
    rates_head = "".join(f" {'lost @' + str(r // 1000) + 'k/s':>17}" for r in a.loss_rates)
    print(f"{'receiver':44} {'zero-loss/s':>11} {'CPU s/GB @100k':>14}{rates_head}")

    def cpu_gb(res):
        if isinstance(res, str):
            return None
        at = next((x for x in res if x["rate"] == 100000 and x["lost"] == 0), None)
        return at["cpu"] / size_gb if at else None

    def loss(who, rate):
        runs = losses.get((who, rate)) or []
        lost = [x["lost"] for x in runs if x["lost"] >= 0]
        return median(lost), runs

    whos = ([w for w, _ in LOOPS if (w, "small") in ladders] + (["base"] if a.base else []) +
            ["norreld", "norreld+"])
    for label in ("small", "large"):
        figures = {}
        for who in whos:
            res = ladders.get((who, label), "not run")
            z, c = zero_loss(res), cpu_gb(res)
            cells = ""
            lost = {}
            for rate in a.loss_rates:
                m, runs = loss(who, rate) if label == "small" else (None, [])
                lost[rate] = m
                if m is None:
                    cells += f" {'-':>17}"
                else:
                    sent = median([x["achieved"] for x in runs]) or rate
                    cells += f" {f'{m} ({100.0 * m / b.packets:.2f}%)':>17}"
                    if sent < 0.95 * rate:
                        b.notes.add(f"the loss table's sender reached only {sent:.0f}/s of {rate}/s")
            text = res if isinstance(res, str) else ""
            print(f"{NAMES[who] + ', ' + label + ' buffer':44} {fmt(z, '.0f', 11)} "
                  f"{fmt(c, '.2f', 14)}{cells}  {text}".rstrip())
            figures[who] = (z, c, lost)
        (zl, cl, ll) = figures["loop"]
        for who in whos[1:]:
            (zn, cn, ln) = figures[who]
            cells = ""
            for rate in a.loss_rates:
                if ln.get(rate) is None or ll.get(rate) is None:
                    cells += f" {'-':>17}"
                elif ll[rate] == 0:
                    cells += f" {'none' if ln[rate] == 0 else 'loop lost none':>17}"
                else:
                    cells += f" {f'{ln[rate] / ll[rate]:.2f}x':>17}"
            print(f"{'  ' + who + ' / loop':44} {fmt(zn / zl if zn and zl else None, '.2f', 11)} "
                  f"{fmt(cn / cl if cn and cl else None, '.2f', 14)}{cells}")
    for label in ("small", "large"):
        if not b.rounds.get(("base", label)):
            continue
        cells = []
        for who in ("base", "norreld"):
            runs = b.rounds.get((who, label), [])
            figures = " ".join(fmt(zero_loss(r), ".0f", 0).strip() for r in runs)
            cpus = " ".join(fmt(cpu_gb(r), ".2f", 0).strip() for r in runs)
            cells.append(f"{who}: {figures} (CPU s/GB @100k {cpus})")
        print(f"  {label} buffer, each ladder (taking turns): " + "; ".join(cells))
    one = ladders.get(("loop", "one socket"))
    if one is not None:
        z, c = zero_loss(one), cpu_gb(one)
        print(f"{'recvmmsg loop, large, one socket':44} {fmt(z, '.0f', 11)} {fmt(c, '.2f', 14)}"
              f"  (the ceiling of norreld's sender)")
    print(f"zero-loss: highest ladder step without a lost datagram (GSO senders: {a.sender_threads} "
          f"sockets for the loop and for \"the loop's sockets\", one for norreld); lost: median of "
          f"{a.loss_repeats} runs, one socket without GSO")


# ---- several channels at once ----
# Ladder of the sum over the channels: finer than the single-channel one,
# since a ratio near 0.8 is what it has to tell; the halvings refine it.
MULTI_RATES = [100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000, 1000000, 1200000,
               1500000, 1800000, 2100000, 2400000, 2800000, 3200000]
# Each socket's buffer: small against a channel's file (64 MiB are about
# 48,000 datagrams; 2 MiB asked hold about 1,800), so that a receiver slower
# than its senders loses within the step instead of hiding the gap in the
# buffer, and large against the time a receiver waits for the CPU behind the
# others (18 ms at 100,000/s).
MULTI_BUFFER = 2 << 20


def channel_addr(ch):
    """Group and port of channel ch; channel 0 is the single-channel one."""
    return f"239.1.1.{1 + ch}", PORT + ch


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


class Channels:
    """N transmissions at once, one sender per channel, to N loops or one norreld."""

    def __init__(self, bench):
        self.b = bench
        self.a = bench.a
        self.n = bench.a.channels
        others = set(os.sched_getaffinity(0))
        if self.a.receiver_cpu is not None:
            others.discard(self.a.receiver_cpu)
        self.other_cpus = sorted(others)

    def sender_argv(self, argv):
        """Senders off the receiver's CPU, so that it is the receiver's alone."""
        if self.a.receiver_cpu is None or not self.other_cpus:
            return argv
        return ["taskset", "-c", cpu_list(self.other_cpus), *argv]

    def send_all(self, rate, extra_of):
        """All channels' senders at once, rate/N datagrams/s each, with one socket
        (norreld counts only packets in order); extra_of(ch) gives a channel's own
        options. Returns the datagrams/s each reached."""
        b = self.b
        procs = []
        for ch in range(self.n):
            group, port = channel_addr(ch)
            argv = [b.sender, "file", "--iface", netns.SENDER_ADDR, "--group", group, "--port",
                    str(port), "--packet-size", str(self.a.packet_size), "--rate-pps",
                    str(max(1, rate // self.n)), "--threads", "1", *extra_of(ch), b.src]
            procs.append(b.pair.spawn(b.pair.sender, self.sender_argv(argv),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        sent, end = [], time.monotonic() + 600
        for p in procs:
            try:
                _, err = p.communicate(timeout=max(1.0, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                b.pair.stop(p)
                err = ""
            sent.append(sent_rate(err))
        return sent

    def result(self, rate, lost, cpu, rss, sent, drops):
        n, packets = self.n, self.b.packets
        total = -1 if any(x < 0 for x in lost) else sum(lost)
        return dict(rate=rate, lost=total, per_channel=lost,
                    loss_pct=100.0 * max(0, total) / (packets * n), cpu=cpu, rss=rss,
                    achieved=sum(sent), slowest=min(sent) if sent else 0.0, drops=drops)

    def loops_once(self, mode, rcvbuf, rate, extra=()):
        """N udp_sink processes, one socket each, all on the receiver's CPU."""
        b = self.b
        sinks, outs = [], []
        for ch in range(self.n):
            group, port = channel_addr(ch)
            outs.append(os.path.join(b.work, f"sink{ch}.out"))
            sinks.append(b.pair.spawn(b.pair.receiver, b.receiver_argv(
                [b.sink_binary(), group, str(port), netns.RECEIVER_ADDR, mode, str(rcvbuf),
                 "1500", outs[-1]]), stdout=subprocess.PIPE, text=True))
        for p in sinks:
            assert p.stdout.readline().strip() == "ready"
        drops0 = udp_drops(b.pair)
        cpu0 = [proc_cpu(p.pid) for p in sinks]
        sent = self.send_all(rate, lambda ch: ("--no-header", *extra))
        cpu = sum(proc_cpu(p.pid) - c for p, c in zip(sinks, cpu0))
        rss = sum(peak_rss_mb(p.pid) for p in sinks)
        lost = []
        for p in sinks:
            fields = p.stdout.readline().split()
            p.wait(30)
            lost.append(b.packets - int(fields[0]) if fields else b.packets)
        for out in outs:
            if os.path.exists(out):
                os.unlink(out)
        return self.result(rate, lost, cpu, rss, sent, udp_drops(b.pair) - drops0)

    def norreld_once(self, n, rate, extra=()):
        """One step into a running norreld: a file per channel under its own id."""
        b = self.b
        ids = [2 + 2 * (n.i + ch) for ch in range(self.n)]
        names = [f"run{n.i + ch}.bin" for ch in range(self.n)]
        n.i += self.n
        drops0 = udp_drops(b.pair)
        cpu0 = proc_cpu(n.p.pid)
        sent = self.send_all(rate, lambda ch: (
            "--announce", "--announce-wait-ms", "500", "--id", str(ids[ch]), "--save-mode", "1",
            "--fname", names[ch], *extra))
        lines = n.end_lines(ids)
        cpu = proc_cpu(n.p.pid) - cpu0
        rss = peak_rss_mb(n.p.pid)
        n.remove_delivered(names)
        lost = [n.lost_of(line)[0] for line in lines]
        return self.result(rate, lost, cpu, rss, sent, udp_drops(b.pair) - drops0)

    def ladder(self, step, label):
        """Rises through the rates to the first step with a loss, then halves the
        gap between it and the last step without --refine times."""
        results, good, bad = [], 0, None
        for rate in self.a.rates:
            if self.b.out_of_time():
                return results
            results.append(step(rate))
            self.progress(label, results[-1])
            if results[-1]["lost"] != 0:
                bad = rate
                break
            good = rate
        for _ in range(self.a.refine if bad else 0):
            mid = (good + bad) // 2000 * 1000
            if mid <= good or self.b.out_of_time():
                break
            results.append(step(mid))
            self.progress(label, results[-1])
            if results[-1]["lost"] != 0:
                bad = mid
            else:
                good = mid
        return results

    def progress(self, what, r):
        hit = sum(1 for x in r["per_channel"] if x != 0)
        lost = "-" if r["lost"] < 0 else r["lost"]
        print(f"  {what}: asked {r['rate']}/s, sent {r['achieved']:.0f}/s (slowest channel "
              f"{r['slowest']:.0f}/s), lost {lost} on {hit} of {self.n} channels, kernel dropped "
              f"{r['drops']}, CPU {r['cpu']:.2f} s", file=sys.stderr, flush=True)

    def norreld_ladder(self, rcvbuf, gro, label):
        b = self.b
        with Norreld(b, rcvbuf, gro) as n:
            if n.error:
                return n.error
            extra = ()
            if not gro and not n.gro_setting_known and not b.split_at_sender:
                extra = ("--no-gso",)
                b.notes.add("norreld does not know UdpGro yet: its datagram-by-datagram runs use "
                            "senders without segmentation offload")
            return self.ladder(lambda rate: self.norreld_once(n, rate, extra), label)


def multi_runs(a, b):
    """--repeats ladders per receiver, loops and norreld taking turns to go first."""
    chans = Channels(b)
    if a.mode == "dgram":
        if a.rps and not spread_receive(b.pair, chans.other_cpus):
            b.notes.add("RPS refused: receive processing runs in the sender's system calls")
        b.split_at_sender = split_trains_at_sender(b.pair)
        if b.split_at_sender:
            b.notes.add("trains are cut into datagrams at the sender's veth "
                        "(tx-udp-segmentation off)")
    ladders = {"loops": [], "norreld": []}
    for rep in range(a.repeats):
        for who in (("loops", "norreld") if rep % 2 == 0 else ("norreld", "loops")):
            if b.out_of_time():
                break
            label = f"ladder {rep + 1}, {who}"
            if who == "loops":
                res = chans.ladder(
                    lambda rate: chans.loops_once("recvmmsg", a.channel_buffer, rate), label)
            else:
                res = chans.norreld_ladder(a.channel_buffer, a.mode != "dgram", label)
            ladders[who].append(res)
    return chans, ladders


def print_multi(a, b, chans, ladders):
    n = a.channels
    step_gb = n * (a.size_mb << 20) / 1e9
    dgram = a.mode == "dgram"
    where = (f"all on CPU {a.receiver_cpu}, the senders" + (" and the veth's receive processing"
                                                           if dgram and a.rps else "") +
             f" on CPUs {cpu_list(chans.other_cpus)}") if a.receiver_cpu is not None \
        else "receivers not pinned"
    print(f"\n{n} channels at once, {where}: a {a.size_mb} MiB file per channel, "
          f"{a.packet_size}-byte payloads, " +
          ("datagram by datagram (receivers without GRO)" if dgram else
           "trains (norreld with GRO, the loops without)") +
          f", tmpfs to tmpfs, veth pair; every socket asks {a.channel_buffer} bytes")
    for note in sorted(b.notes):
        print(f"note: {note}")
    at = 100000 if 100000 in a.rates else a.rates[0]
    cpu_head = f"CPU s/GB @{at // 1000}k"
    print(f"{'receiver':40} {'zero-loss/s':>11} {'per chan.':>9} {cpu_head:>15} {'CPU %':>6} "
          f"{'RSS MB':>7}  ladders; first loss (asked)")
    names = {"loops": f"{n} recvmmsg loops ({n} processes)",
             "norreld": f"norreld{' UdpGro=0' if dgram else ''}, {n} receiver threads"}

    medians = {}
    for who in ("loops", "norreld"):
        runs = ladders[who]
        zs = [zero_loss(res) for res in runs]
        z = median([x for x in zs if x])
        medians[who] = z
        errors = sorted({res for res in runs if isinstance(res, str)})
        # The figures of the ladder whose zero-loss rate is the median one.
        mid = next((res for res, x in zip(runs, zs) if x == z and z), None)
        top = best(mid) if mid else None
        cpu_at = median([x["cpu"] / step_gb for res in runs if not isinstance(res, str)
                         for x in res if x["rate"] == at and x["lost"] == 0])
        busy = None
        if top and top["slowest"]:
            busy = 100.0 * top["cpu"] / (b.packets / top["slowest"])
        first_loss = ""
        if mid:
            above = [x for x in mid if x["lost"] != 0 and x["rate"] > (top["rate"] if top else 0)]
            lossy = min(above, key=lambda x: x["rate"]) if above else None
            if lossy is None:
                first_loss = "; none up to the last step"
            else:
                hit = sum(1 for x in lossy["per_channel"] if x != 0)
                first_loss = (f"; {lossy['rate']}/s ({lossy['loss_pct']:.2f}% lost, on {hit} of "
                              f"{n} channels)")
        each = " ".join(f"{x:.0f}" if x else "-" for x in zs)
        print(f"{names[who]:40} {fmt(z, '.0f', 11)} {fmt(z / n if z else None, '.0f', 9)} "
              f"{fmt(cpu_at, '.2f', 15)} {fmt(busy, '.0f', 6)} "
              f"{fmt(top['rss'] if top else None, '.1f', 7)}  {each}{first_loss}"
              f"{'  ' + '; '.join(errors) if errors else ''}")
    pairs = [zero_loss(x) / zero_loss(y) for x, y in zip(ladders["norreld"], ladders["loops"])
             if zero_loss(x) and zero_loss(y)]
    zn, zl = medians["norreld"], medians["loops"]
    print(f"{'  norreld / loops':40} {fmt(zn / zl if zn and zl else None, '.2f', 11)} "
          f"{'':>9} {'':>15} {'':>6} {'':>7}  " + " ".join(f"{x:.2f}" for x in pairs))
    for who in ("loops", "norreld"):
        for res in ladders[who]:
            top = None if isinstance(res, str) else best(res)
            if top and top["achieved"] < 0.95 * top["rate"]:
                print(f"note: {who}: the senders reached only {top['achieved']:.0f}/s of "
                      f"{top['rate']}/s at the zero-loss step")
    print(f"zero-loss/s: the sum over the channels at the highest step at which no channel lost a "
          f"datagram, median of {a.repeats} ladders per receiver, taking turns (--rates to the "
          f"first loss, then {a.refine} halvings of the gap); one sending socket per channel for "
          f"both receivers. CPU %: the receiver's CPU time over the slowest channel's send time "
          f"at that step. Ratios: of the medians, then of each pair of ladders.")


# ---- payloads straight into the file (--mode direct) ----
# One GSO sending socket for every receiver; the receiving socket cuts the
# trains (UDP_GRO off), so each receiver gets one datagram per message from
# the same sender. Who, the program and its mode, the CPU s/GB step.
DIRECT_ROWS = [
    ("loop", "udp_sink", "recvmmsg"),
    ("direct", "direct_sink", "direct"),
    ("direct-ahead", "direct_sink", "direct-ahead"),
    ("direct-ahead-keep", "direct_sink", "direct-ahead-keep"),
    ("direct-ahead2", "direct_sink", "direct-ahead2"),
    ("window", "window_sink", "window"),
    ("direct-fault", "direct_sink", "direct-fault"),
    ("ring", "udp_sink", "ring"),
    ("norreld", None, False),
    ("norreld-pwritev", None, "pwritev"),
    ("norreld-in-place", None, "in-place"),
    ("norreld-copied", None, "copied"),
]
TRAIN_ROWS = [
    ("gro loop", "direct_sink", "gro"),
    ("gro-direct", "direct_sink", "gro-direct"),
    ("norreld GRO", None, True),
]
DIRECT_NAMES = {
    "loop": "bare counting loop",
    "direct": "direct, fallocated+populated at header",
    "direct-ahead": "direct, 2nd thread populates 4 MiB ahead",
    "direct-ahead-keep": "direct, populated ahead, none dropped behind",
    "direct-ahead2": "direct, two threads populate 8 MiB ahead",
    "window": "direct, the station's MappedWindow+DirectBatch",
    "direct-fault": "direct, pages faulted in by the receive",
    "ring": "drain ring + pwritev writer",
    "norreld": "norreld UdpGro=0",
    "norreld-pwritev": "norreld UdpGro=0 ReceiveMapped=0 (drain + pwritev)",
    "norreld-in-place": "norreld UdpGro=0 ReceiveMapped=1 (received in place)",
    "norreld-copied": "norreld UdpGro=0 ReceiveMapped=2 (drain + copies)",
    "gro loop": "trains: GRO counting loop",
    "gro-direct": "trains: GRO, scattered into the mapping",
    "norreld GRO": "trains: norreld UdpGro=1",
}
DIRECT_RATES = [100000, 200000, 400000, 600000, 800000, 1000000, 1200000, 1400000, 1600000,
                1800000]


class Direct:
    """The rows of --mode direct, ladder by ladder, taking turns."""

    def __init__(self, bench):
        self.b = bench
        self.a = bench.a

    def binary(self, prog):
        if prog == "udp_sink":
            return self.b.sink_binary()
        if prog == "window_sink":  # built with the station (bench/reception)
            return os.path.join(self.a.build, "bin", prog)
        path = os.path.join(self.b.work, prog)
        if not os.path.exists(path):
            subprocess.run(["cc", "-O2", "-pthread", "-o", path,
                            os.path.join(HERE, prog + ".c")], check=True)
        return path

    def sink_once(self, prog, mode, rate, before_send=None):
        b = self.b
        out = os.path.join(self.a.out_dir or b.work, "sink.out")
        argv = [self.binary(prog), GROUP, str(PORT), netns.RECEIVER_ADDR, mode,
                str(self.a.large_buffer), "1000", out]
        if prog in ("direct_sink", "window_sink"):
            argv += [str(b.size), str(self.a.packet_size)]
        p = b.pair.spawn(b.pair.receiver, ["taskset", "-c", self.a.cpus, *argv],
                         stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        if before_send:
            before_send(p)
        cpu0 = proc_cpu(p.pid)
        r = b.send(rate, "--no-header", threads=1)
        cpu = proc_cpu(p.pid) - cpu0
        rss = peak_rss_mb(p.pid)
        fields = p.stdout.readline().split()
        p.wait(30)
        lost = b.packets - int(fields[0]) if fields else b.packets
        setup = float(fields[4]) if len(fields) > 4 else 0.0
        fixups = int(fields[5]) if len(fields) > 5 else 0
        stores = prog in ("direct_sink", "window_sink") and mode != "gro"
        same = files_equal(out, b.src) if stores and lost == 0 else None
        if os.path.exists(out):
            os.unlink(out)
        return dict(rate=rate, lost=lost, cpu=cpu, rss=rss, achieved=sent_rate(r.stderr),
                    setup=setup, fixups=fixups, identical=same)

    def ladder(self, step, label):
        """Rises to the first loss, then halves the gap --refine times."""
        results, good, bad = [], 0, None
        for rate in self.a.rates:
            if self.b.out_of_time():
                return results
            results.append(step(rate))
            self.progress(label, results[-1])
            if results[-1]["lost"] != 0:
                bad = rate
                break
            good = rate
        for _ in range(self.a.refine if bad else 0):
            mid = (good + bad) // 2000 * 1000
            if mid <= good or self.b.out_of_time():
                break
            results.append(step(mid))
            self.progress(label, results[-1])
            if results[-1]["lost"] != 0:
                bad = mid
            else:
                good = mid
        return results

    def progress(self, what, r):
        same = {None: "", True: ", identical", False: ", DIFFERS"}[r.get("identical")]
        fix = f", {r['fixups']} fix-ups" if r.get("fixups") else ""
        print(f"  {what}: asked {r['rate']}/s, sent {r['achieved']:.0f}/s, lost {r['lost']}, "
              f"CPU {r['cpu']:.2f} s{fix}{same}", file=sys.stderr, flush=True)

    def runs(self, rows):
        b = self.b
        b.verify = True
        spread_receive(b.pair, [c for c in range(os.cpu_count() or 1)
                                if str(c) not in self.a.cpus.split(",")])
        ladders = {who: [] for who, _, _ in rows}
        for rep in range(self.a.repeats):
            order = rows[rep % len(rows):] + rows[:rep % len(rows)]
            for who, prog, mode in order:
                if b.out_of_time():
                    break
                label = f"ladder {rep + 1}, {who}"
                if prog is None:
                    with Norreld(b, self.a.large_buffer, mode) as n:
                        if n.error:
                            ladders[who].append(n.error)
                            continue
                        ladders[who].append(self.ladder(lambda rate: n.run(rate), label))
                else:
                    ladders[who].append(self.ladder(
                        lambda rate: self.sink_once(prog, mode, rate), label))
        return ladders


def perf_top(data, n=14):
    """The symbols with the most samples (self), as (percent, symbol)."""
    r = subprocess.run(["perf", "report", "-i", data, "--no-children", "-s", "sym", "--stdio",
                        "-g", "none", "--percent-limit", "0.8"], capture_output=True, text=True)
    top = []
    for line in r.stdout.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+\[[.k]\] (\S+)", line)
        if m:
            top.append((float(m.group(1)), m.group(2)))
    return top[:n]


def direct_profiles(a, d, rows):
    """Each row once at --perf datagrams/s under perf record -g (all threads)."""
    b = d.b
    if shutil.which("perf") is None:
        return []
    out = []
    for who, prog, mode in rows:
        data = os.path.join(b.work, f"perf-{who.replace(' ', '-')}.data")

        def record(pid):
            return subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        if prog is None:
            with Norreld(b, a.large_buffer, mode) as n:
                if n.error:
                    continue
                n.run(100000)  # threads and files made before the recorded run
                perf = record(n.p.pid)
                time.sleep(0.5)
                r = n.run(a.perf)
        else:
            # Recorded from the moment the sink is ready.
            holder = {}

            def start(p):
                holder["perf"] = record(p.pid)
                time.sleep(0.5)
            r = d.sink_once(prog, mode, a.perf, before_send=start)
            perf = holder["perf"]
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
        if a.perf_keep:
            os.makedirs(a.perf_keep, exist_ok=True)
            shutil.copy(data, a.perf_keep)
        out.append((who, r["cpu"], r["lost"], perf_top(data)))
    return out


def print_direct_profiles(a, profiles):
    if not profiles:
        return
    print(f"\nperf record -g at {a.perf} datagrams/s, all threads of each receiver: the symbols "
          f"with the most samples (self)")
    for who, cpu, lost, top in profiles:
        print(f"{DIRECT_NAMES[who]} (CPU {cpu:.2f} s, lost {lost}):")
        print("   " + ", ".join(f"{sym} {pct:.1f}%" for pct, sym in top))


def print_direct(a, b, title, rows, ladders, at):
    size_gb = (a.size_mb << 20) / 1e9
    print(f"\n{title}: {a.size_mb} MiB file, {a.packet_size}-byte payloads, one GSO sending "
          f"socket for every receiver, tmpfs to tmpfs, veth pair with RPS off CPUs {a.cpus}, "
          f"{a.large_buffer >> 20} MiB buffer, receivers on CPUs {a.cpus}; {a.repeats} ladders "
          f"each, taking turns")
    head = f"CPU s/GB @{at // 1000}k"
    print(f"{'receiver':42} {'zero-loss/s':>11} {'x loop':>6} {head:>15} {'x loop':>6} "
          f"{'set-up s/GB':>11} {'RSS MB':>7}  ladders (each x its loop); identical")
    base = {}
    for who, _, _ in rows:
        runs = ladders[who]
        zs = [zero_loss(res) for res in runs]
        z = median([x for x in zs if x])
        cpus = [x for res in runs if not isinstance(res, str) for x in res
                if x["rate"] == at and x["lost"] == 0]
        c = median([x["cpu"] / size_gb for x in cpus])
        setup = median([x.get("setup", 0.0) / size_gb for x in cpus])
        rss = median([x["rss"] for x in cpus])
        if not base:
            base = dict(z=z, c=c, zs=zs)
        checked = [x["identical"] for res in runs if not isinstance(res, str) for x in res
                   if x.get("identical") is not None]
        same = (f"{sum(checked)} of {len(checked)}" if checked else "-")
        each = " ".join((f"{x:.0f}" if x else "-") + (f" ({x / y:.2f})" if x and y else "")
                        for x, y in zip(zs, base["zs"]))
        errors = sorted({res for res in runs if isinstance(res, str)})
        print(f"{DIRECT_NAMES[who]:42} {fmt(z, '.0f', 11)} "
              f"{fmt(z / base['z'] if z and base['z'] else None, '.2f', 6)} {fmt(c, '.2f', 15)} "
              f"{fmt(c / base['c'] if c and base['c'] else None, '.2f', 6)} "
              f"{fmt(setup if setup else None, '.2f', 11)} {fmt(rss, '.1f', 7)}  {each}; {same}"
              f"{'  ' + '; '.join(errors) if errors else ''}")
    for who, _, _ in rows:
        for res in ladders[who]:
            top = None if isinstance(res, str) else best(res)
            if top and top["achieved"] < 0.95 * top["rate"]:
                print(f"note: {who}: the sender reached only {top['achieved']:.0f}/s of "
                      f"{top['rate']}/s at the zero-loss step (sender-capped)")
    print("zero-loss/s: what the sender reached at the highest step without a lost datagram, "
          "median of the ladders; CPU: the receiver process's (all its threads, set-up "
          "included where it runs during the receive; set-up done before the receive shown "
          "apart); identical: stored files compared with the source at steps without loss")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--mode", choices=("trains", "dgram", "direct"), default="trains",
                    help="trains: the receivers as they come (default); dgram: one datagram "
                         "per message, with the loss table")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--packet-size", type=int, default=1400)
    ap.add_argument("--rates", default=None,
                    help="datagrams/s steps, rising (with --channels: the sum over the "
                         "channels, default %s)" % ",".join(map(str, MULTI_RATES)))
    ap.add_argument("--loss-rates", default=DEFAULT_LOSS_RATES,
                    help="dgram: datagrams/s of the loss table (small buffer)")
    ap.add_argument("--loss-repeats", type=int, default=3, help="dgram: runs per loss-table rate")
    ap.add_argument("--large-buffer", type=int, default=64 << 20, help="bytes (default 64 MiB)")
    ap.add_argument("--sender-threads", type=int, default=4,
                    help="sockets of norrel-send for the bare loop, and for norreld's rows "
                         "marked with them (its other rows get one)")
    ap.add_argument("--base", default=None, metavar="BUILD",
                    help="also run norreld's one-socket rows with BUILD's norreld, in the same "
                         "run (a build of the code before a change)")
    ap.add_argument("--receiver-cpu", type=int, default=None,
                    help="pin the receiver to this CPU (taskset)")
    ap.add_argument("--no-rps", dest="rps", action="store_false",
                    help="dgram: leave the veth's receive processing in the sender's sends")
    ap.add_argument("--netns-prefix", default=None,
                    help="names of the two network namespaces (default nrl) and of the veth "
                         "pair start with this")
    ap.add_argument("--proto", action="store_true",
                    help="dgram: also the bare loops that store the payloads (inline, and "
                         "through a drain thread)")
    ap.add_argument("--perf", type=int, default=0, metavar="RATE",
                    help="dgram: then profile each receiver at RATE datagrams/s (perf record)")
    ap.add_argument("--perf-keep", default=None, metavar="DIR",
                    help="dgram: copy the perf data of --perf to DIR (perf report -i ...)")
    ap.add_argument("--only", default="sink,norreld,uftp", help="trains: receivers to run")
    ap.add_argument("--channels", type=int, default=1,
                    help="transmissions at once, each on its own group and port (default 1)")
    ap.add_argument("--repeats", type=int, default=3,
                    help="with --channels, and for norreld and --base in dgram mode: ladders "
                         "per receiver, medians (default 3)")
    ap.add_argument("--refine", type=int, default=3,
                    help="with --channels: halvings of the gap after the first loss (default 3)")
    ap.add_argument("--channel-buffer", type=int, default=MULTI_BUFFER,
                    help="with --channels: bytes every socket asks (default 2 MiB)")
    ap.add_argument("--time-limit", type=int, default=1200, help="seconds for the whole run")
    ap.add_argument("--cpus", default="2,3",
                    help="direct: CPUs of every receiver (taskset; two, so that a second thread "
                         "has its own); RPS on the others")
    ap.add_argument("--direct-rows", default=",".join(w for w, _, _ in DIRECT_ROWS),
                    help="direct: the rows to run, of " + ",".join(w for w, _, _ in DIRECT_ROWS))
    ap.add_argument("--out-dir", default=None,
                    help="direct: where the storing loops write (default: the work folder on "
                         "/dev/shm), e.g. a tmpfs mounted with huge=within_size")
    ap.add_argument("--norreld-set", action="append", default=[], metavar="KEY=VALUE",
                    help="a line of norreld.conf for this build's norreld (not --base's)")
    ap.add_argument("--trains", action="store_true",
                    help="direct: also the trains rows (GRO): " +
                         ",".join(w for w, _, _ in TRAIN_ROWS))
    a = ap.parse_args()
    if a.channels < 1 or a.channels > 200:
        ap.error("--channels wants 1 to 200")
    if a.rates is None:
        a.rates = ",".join(map(str, MULTI_RATES if a.channels > 1 else
                               DIRECT_RATES if a.mode == "direct" else DEFAULT_RATES))
    a.rates = [int(x) for x in a.rates.split(",")]
    a.loss_rates = [int(x) for x in a.loss_rates.split(",")]
    only = set(a.only.split(","))
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 2
    rows = []
    pair = netns.NsPair("bench")
    if a.netns_prefix:
        pair.sender = pair.sender.replace("nrl-", a.netns_prefix + "-", 1)
        pair.receiver = pair.receiver.replace("nrl-", a.netns_prefix + "-", 1)
        token = pair.veth_s[3:]
        if len(a.netns_prefix) + 2 + len(token) <= 15:  # an interface name's limit
            pair.veth_s, pair.veth_r = (f"{a.netns_prefix}{side}{token}" for side in ("vs", "vr"))
    # A plain kill, too, goes through the clean-up of the namespaces and files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    load0 = open("/proc/loadavg").read().split()[0]
    with pair:
        b = Bench(a, pair)
        try:
            if a.channels > 1:
                chans, ladders = multi_runs(a, b)
            elif a.mode == "direct":
                d = Direct(b)
                wanted = a.direct_rows.split(",")
                rows1 = [r for r in DIRECT_ROWS if r[0] in wanted]
                direct_ladders = d.runs(rows1)
                train_ladders = d.runs(TRAIN_ROWS) if a.trains else None
                profiles = direct_profiles(a, d, rows1 + (TRAIN_ROWS if a.trains else [])) \
                    if a.perf else []
            elif a.mode == "dgram":
                ladders, losses = dgram_runs(a, b)
                profiles = profile_runs(a, b) if a.perf else []
            else:
                buffers = [("default", 0), ("large", a.large_buffer)]
                if "sink" in only:
                    for label, buf in buffers:
                        rows.append((f"recv() loop, {label} buffer", b.sink("recv", buf)))
                    rows.append(("recvmmsg loop, large buffer",
                                 b.sink("recvmmsg", a.large_buffer)))
                if "norreld" in only:
                    for label, buf in buffers:
                        if a.base:  # the build compared with, beside it in the same run
                            rows.append((f"base norreld, RcvBufSize {label}",
                                         b.norreld(buf, label="base", build=a.base)))
                        rows.append((f"norreld, RcvBufSize {label}", b.norreld(buf)))
                    # The loops' sockets: packets reordered between them.
                    rows.append((f"norreld, large, {a.sender_threads} sockets",
                                 b.norreld(a.large_buffer, label=f"norreld, {a.sender_threads} "
                                           "sockets", threads=a.sender_threads)))
                if "uftp" in only:
                    for label, buf in buffers:
                        rows.append((f"uftpd, {label} buffer", b.uftp(buf)))
        finally:
            b.close()
    if a.channels > 1:
        print_multi(a, b, chans, ladders)
        print(f"(the run took {time.monotonic() - started:.0f} s)")
    elif a.mode == "direct":
        print_direct(a, b, "One datagram per message", rows1, direct_ladders, 100000)
        if train_ladders:
            print_direct(a, b, "Trains", TRAIN_ROWS, train_ladders, 200000)
        print_direct_profiles(a, profiles)
        print(f"(the run took {time.monotonic() - started:.0f} s; load average before: {load0})")
    elif a.mode == "dgram":
        print_dgram(a, b, ladders, losses)
        print_profile(a, b, profiles)
    else:
        print_trains(a, rows)
    if b.out_of_time():
        print(f"(stopped at the time limit of {a.time_limit} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
