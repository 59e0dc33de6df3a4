#!/usr/bin/env python3
"""A fleet of norreld stations on one machine, watched by a real Prometheus
and Alertmanager.

  bench/fleet/fleet.py --build build/release [--stations 100]

N headless stations, each in its own network namespace on one bridge with its
own settings, folders and MAC, lose data datagrams at their own rates (0% to
--max-loss, spread evenly over all but the faulty ones, whose links lose
nothing). One norrel-send carousel sends a set of files with
an FEC file each, pass after pass, until every station has every file or
--max-passes is reached. Three stations are faulty on purpose:

  silent  its control channel is blocked once it has every file
  space   its TempDir is a small tmpfs, nearly full
  drops   RcvBufSize=16384 (about ten datagrams), so that the kernel drops

Prometheus scrapes every station (file-based targets) with the shipped rules
and sends to Alertmanager, which sends to a webhook receiver run here. The run
checks every delivered file against its source, and the alerts received
against the faults (each fault alerts for its station, nothing else alerts).
It prints a table per station (loss, passes needed against passes expected
from the binomial law of the FEC blocks, RSS, CPU), the scrape figures, and
ends with the line

  fleet: S of N stations received every file; alerts as expected: yes|no

Exit status 0 only when S = N and the alerts are as expected; 77 when it
cannot run here (no root, a tool missing). Needs root: network namespaces,
nftables, a tmpfs mount and a few kernel limits, all undone at the end (also
after a failure or Ctrl-C).
"""
import argparse
import concurrent.futures
import ctypes
import hashlib
import http.server
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
RULES = os.path.join(SOURCE, "packaging", "prometheus", "norreld-alerts.yml")
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)
import netlab  # noqa: E402

CONTROL_GROUP = "239.0.4.17"
WEB_PORT = 9580
PACKET = 1400
HEADER_REPEAT = 8
SKIP = 77

# Alert names by fault, as the shipped rules name them.
FAULT_ALERTS = {
    "silent": "NorreldControlChannelSilent",
    "space": "NorreldTempDirLowSpace",
    "drops": "NorreldKernelDrops",
}


class Skip(Exception):
    pass


class Stop(Exception):
    """SIGTERM or SIGHUP: clean up as after Ctrl-C."""


def log(msg):
    print(msg, flush=True)


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.upper())
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


# ---- the binomial law of the FEC blocks ----

def blocks(size, k):
    """Data packets per FEC block of a file of `size` bytes."""
    packets = max(1, math.ceil(size / PACKET))
    count = math.ceil(packets / k)
    return [k] * (count - 1) + [packets - (count - 1) * k]


def p_block(data, parity, q):
    """A block is rebuilt when at most `parity` of its data + parity packets
    are missing; q: the chance that a packet is still missing."""
    n = data + parity
    return sum(math.comb(n, m) * q ** m * (1 - q) ** (n - m) for m in range(parity + 1))


def p_file_done(size, k, n, loss, passes):
    """Chance that a file is whole after `passes` passes at this loss: all its
    data packets arrived, or the FEC file's first packet (its header) did and
    every block can be rebuilt. Header packets travel eight times and are
    left out of the law."""
    if passes == 0:
        return 0.0
    q = loss ** passes
    bl = blocks(size, k)
    data_all = (1 - q) ** sum(bl)
    rebuilt = math.prod(p_block(d, n - k, q) for d in bl)
    return data_all + (1 - q) * (rebuilt - data_all)


def expected_passes(sizes, k, n, loss, limit=60):
    """Mean number of passes until every file is whole: sum of P(T > j)."""
    if loss <= 0:
        return 1.0
    total = 0.0
    for j in range(limit):
        p_all = math.prod(p_file_done(s, k, n, loss, j) for s in sizes)
        total += 1 - p_all
        if 1 - p_all < 1e-9:
            break
    return total


# ---- kernel limits ----

class KernelLimits:
    """Raises sysctls to at least a value; restore() puts back what it raised."""

    def __init__(self):
        self.saved = []

    def raise_to(self, name, value):
        path = "/proc/sys/" + name.replace(".", "/")
        try:
            with open(path) as f:
                old = f.read().strip()
        except OSError:
            return
        if int(old.split()[0]) >= value:
            return
        with open(path, "w") as f:
            f.write(str(value))
        self.saved.append((path, old))

    def restore(self):
        for path, old in reversed(self.saved):
            try:
                with open(path, "w") as f:
                    f.write(old)
            except OSError as e:
                log(f"fleet: could not restore {path}: {e}")
        self.saved = []


# ---- the harness's own network namespace ----

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def enter_netns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, f"setns {path}: {os.strerror(e)}")
    finally:
        os.close(fd)


# ---- webhook receiver ----

class Webhook:
    """Records what Alertmanager posts: (seconds since start, status,
    alertname, station) per alert."""

    def __init__(self, start, path):
        self.start = start
        self.records = []
        self.posts = 0
        self.lock = threading.Lock()
        self.file = open(path, "w")
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                hook.take(body)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def take(self, body):
        try:
            msg = json.loads(body)
        except ValueError:
            return
        now = time.monotonic() - self.start
        with self.lock:
            self.posts += 1
            self.file.write(json.dumps({"t": round(now, 1), "message": msg}) + "\n")
            self.file.flush()
            for a in msg.get("alerts", []):
                lab = a.get("labels", {})
                self.records.append((now, a.get("status"), lab.get("alertname"),
                                     lab.get("station", lab.get("instance", ""))))

    def firing(self):
        with self.lock:
            return {(name, st) for _, status, name, st in self.records if status == "firing"}

    def first_firing(self):
        out = {}
        with self.lock:
            for t, status, name, st in self.records:
                if status == "firing":
                    out.setdefault((name, st), t)
        return out

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.file.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=3.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def softnet_drops():
    """Packets the CPUs' input backlogs dropped, machine-wide (the second
    column of /proc/net/softnet_stat, hexadecimal, one line per CPU)."""
    try:
        with open("/proc/net/softnet_stat") as f:
            return sum(int(line.split()[1], 16) for line in f if line.strip())
    except (OSError, ValueError, IndexError):
        return -1


def wait_until(pred, timeout, step=0.5):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


def metric_values(text, names):
    """The value of each unlabelled series in names, from a scrape."""
    got = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        parts = line.split(" ")
        if len(parts) == 2 and parts[0] in names:
            got[parts[0]] = float(parts[1])
    return got


# ---- stalls ----

class Stalls:
    """Stops every station for `pause` seconds once a `period`, each at its
    own phase: the moments a busy machine gives a station no CPU. A default
    receive buffer holds what arrives meanwhile (at 5,000 datagrams/s, 20 ms
    are 100 datagrams, under 1 MB); one of 16 KiB overflows."""

    def __init__(self, stations, period=1.0, pause=0.02):
        self.stations = stations
        self.period = period
        self.pause = pause
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        return False

    def loop(self):
        n = len(self.stations)
        stopped = [False] * n
        t0 = time.monotonic()
        try:
            while not self.done.wait(0.005):
                now = time.monotonic() - t0
                for i, st in enumerate(self.stations):
                    want = (now + self.period * i / n) % self.period < self.pause
                    if want != stopped[i] and st.proc.poll() is None:
                        os.kill(st.proc.pid, signal.SIGSTOP if want else signal.SIGCONT)
                        stopped[i] = want
        finally:
            for i, st in enumerate(self.stations):
                if stopped[i] and st.proc.poll() is None:
                    os.kill(st.proc.pid, signal.SIGCONT)


# ---- stations ----

class Station:
    def __init__(self, fleet, net, fault):
        self.fleet = fleet
        self.net = net
        self.fault = fault
        self.name = f"st{net.index:03d}"
        self.root = os.path.join(fleet.run, self.name)
        self.proc = None
        self.passes = None  # the pass after which it had every file
        self.whole = []  # files whole after each pass
        self.blocked = False
        self.gro = net.index % 2 == 0
        for d in ("log", "tmp", "home", "fec"):
            os.makedirs(self.path(d))

    def path(self, *p):
        return os.path.join(self.root, *p)

    def settings(self):
        s = {
            "ListenIP": self.net.addr,
            "TrustedSenders": netlab.HUB_ADDR,
            "LogDir": self.path("log") + "/",
            "TempDir": self.path("tmp") + "/",
            "HomeDir": self.path("home") + "/",
            "FecDir": self.path("fec") + "/",
            "WebServerActivate": "1",
            "WebServerPort": str(WEB_PORT),
            "StatusAllowFrom": f"{netlab.HUB_ADDR}/32",
            "AlarmSilenceMinutes": "1",
            "UdpGro": "1" if self.gro else "0",
        }
        if self.fault == "drops":
            s["RcvBufSize"] = "16384"
        if self.fault == "space":
            s["MinFreeMB"] = "128"
        return s

    def install(self, build):
        # norreld reads norreld.conf beside its own binary.
        binary = self.path("norreld")
        try:
            os.link(os.path.join(build, "bin", "norreld"), binary)
        except OSError:
            shutil.copy2(os.path.join(build, "bin", "norreld"), binary)
        with open(self.path("norreld.conf"), "w") as f:
            f.write("[NORRELD]\n")
            for k, v in self.settings().items():
                f.write(f"{k}={v}\n")

    def start(self):
        out = open(self.path("output.txt"), "w")
        self.proc = self.fleet.lab.spawn(self.net.command([self.path("norreld"), "-nogui"]),
                                         cwd=self.root, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        out.close()

    def joined(self):
        return CONTROL_GROUP in self.net.groups_joined()

    def url(self, path="/metrics"):
        return f"http://{self.net.addr}:{WEB_PORT}{path}"

    def metrics(self):
        return http_get(self.url()).decode()

    def idle(self):
        try:
            v = metric_values(self.metrics(), ("norreld_receivers_active",
                                               "norreld_repairs_active",
                                               "norreld_receptions_open"))
        except OSError:
            return False
        return len(v) == 3 and not any(v.values())

    def files_whole(self):
        """How many of the files lie in their destination at their size."""
        n = 0
        for name, size, _ in self.fleet.files:
            try:
                n += os.stat(self.path("home", "fleet", name)).st_size == size
            except OSError:
                pass
        return n

    def files_match(self):
        """Names of the files missing or not equal to their source."""
        bad = []
        for name, size, digest in self.fleet.files:
            h = hashlib.sha256()
            try:
                with open(self.path("home", "fleet", name), "rb") as f:
                    while True:
                        b = f.read(1 << 20)
                        if not b:
                            break
                        h.update(b)
            except OSError:
                bad.append(name)
                continue
            if h.hexdigest() != digest:
                bad.append(name)
        return bad

    def usage(self):
        """(peak RSS in bytes, CPU seconds) of the running norreld."""
        pid = self.proc.pid
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss = int(line.split()[1]) * 1024
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return rss, (int(fields[11]) + int(fields[12])) / ticks


class Fleet:
    def __init__(self, a):
        self.a = a
        self.build = os.path.abspath(a.build)
        self.sender = os.path.join(self.build, "bin", "norrel-send")
        self.start = time.monotonic()
        self.run = tempfile.mkdtemp(prefix="norrel-fleet-", dir=a.dir)
        self.lab = None
        self.limits = KernelLimits()
        self.host_ns = None
        self.mounts = []
        self.procs = []
        self.stations = []
        self.files = []  # (name, size, sha256)
        self.hook = None
        self.k, self.n = map(int, a.fec.split(":"))

    def elapsed(self):
        return time.monotonic() - self.start

    def check_time(self, what):
        if self.elapsed() > self.a.time_limit:
            raise RuntimeError(f"time limit of {self.a.time_limit} s reached ({what})")

    # ---- set-up ----

    def make_files(self):
        os.makedirs(os.path.join(self.run, "src"))
        count, lo, hi = self.a.files, self.a.min_size, self.a.max_size
        rnd = random.Random(self.a.seed)
        for i in range(count):
            size = lo if count == 1 else round(lo * (hi / lo) ** (i / (count - 1)))
            data = rnd.randbytes(size)
            name = f"file{i:02d}.bin"
            with open(os.path.join(self.run, "src", name), "wb") as f:
                f.write(data)
            self.files.append((name, size, hashlib.sha256(data).hexdigest()))

    def make_stations(self):
        # The faulty stations come first and lose nothing on their links:
        # each alerts for its fault alone, the silent one falls silent after
        # the first pass (its alarm's minute runs beside the later passes),
        # and the nearly full TempDir never holds files for a later pass.
        # The others' losses spread evenly from 0 to --max-loss.
        n = self.a.stations
        faults = dict(enumerate(["silent", "space", "drops"][:n]))
        spread = n - len(faults)
        for i in range(n):
            j = i - len(faults)
            loss = 0.0 if j < 0 or spread < 2 else self.a.max_loss * j / (spread - 1)
            net = self.lab.add_station(i, loss)
            st = Station(self, net, faults.get(i))
            st.install(self.build)
            if st.fault == "space":
                self.nearly_full(st.path("tmp"))
            self.stations.append(st)

    def nearly_full(self, path):
        # 256 MiB with 56 MiB taken: 200 MiB free, below twice its 128 MiB
        # reserve, and room above the reserve for the files that arrive while
        # the ones before are delivered.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0700", "tmpfs", path],
                       check=True)
        self.mounts.append(path)
        with open(os.path.join(path, "filler"), "wb") as f:
            f.write(b"\0" * (56 << 20))

    def start_stations(self):
        for st in self.stations:
            st.start()
        bad = wait_until(lambda: all(st.joined() or st.proc.poll() is not None
                                     for st in self.stations), 60)
        dead = [st.name for st in self.stations if st.proc.poll() is not None]
        if dead or not bad:
            raise RuntimeError("stations did not start: " +
                               ", ".join(dead or [s.name for s in self.stations if not s.joined()]))

    def start_monitors(self):
        self.hook = Webhook(self.start, os.path.join(self.run, "alerts.jsonl"))
        self.am_port, self.prom_port = free_port(), free_port()
        am = os.path.join(self.run, "alertmanager")
        os.makedirs(am)
        with open(os.path.join(am, "alertmanager.yml"), "w") as f:
            f.write("route:\n  receiver: fleet\n  group_by: [alertname, station]\n"
                    "  group_wait: 1s\n  group_interval: 5s\n  repeat_interval: 1h\n"
                    "receivers:\n  - name: fleet\n    webhook_configs:\n"
                    f"      - url: http://127.0.0.1:{self.hook.port}/\n"
                    "        send_resolved: true\n")
        with open(os.path.join(am, "log.txt"), "w") as out:
            self.procs.append(self.lab.spawn([
                "prometheus-alertmanager", "--config.file=" + os.path.join(am, "alertmanager.yml"),
                "--storage.path=" + os.path.join(am, "data"),
                f"--web.listen-address=127.0.0.1:{self.am_port}", "--cluster.listen-address=",
                "--log.level=warn"], stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL))
        prom = os.path.join(self.run, "prometheus")
        os.makedirs(prom)
        targets = [{"targets": [f"{st.net.addr}:{WEB_PORT}"],
                    "labels": {"station": st.name}} for st in self.stations]
        with open(os.path.join(prom, "targets.json"), "w") as f:
            json.dump(targets, f)
        iv = self.a.scrape_interval
        with open(os.path.join(prom, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: {iv}s\n  scrape_timeout: {max(1, iv - 1)}s\n"
                    f"  evaluation_interval: {iv}s\n"
                    f"rule_files:\n  - {RULES}\n"
                    "alerting:\n  alertmanagers:\n    - static_configs:\n"
                    f"        - targets: ['127.0.0.1:{self.am_port}']\n"
                    "scrape_configs:\n  - job_name: norreld\n    file_sd_configs:\n"
                    f"      - files: ['{os.path.join(prom, 'targets.json')}']\n")
        with open(os.path.join(prom, "log.txt"), "w") as out:
            self.prom = self.lab.spawn([
                "prometheus", "--config.file=" + os.path.join(prom, "prometheus.yml"),
                "--storage.tsdb.path=" + os.path.join(prom, "data"),
                f"--web.listen-address=127.0.0.1:{self.prom_port}", "--log.level=warn"],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(self.prom)
        for port, what in ((self.am_port, "Alertmanager"), (self.prom_port, "Prometheus")):
            def ready(port=port):
                try:
                    return http_get(f"http://127.0.0.1:{port}/-/ready", 1) is not None
                except OSError:
                    return False
            if not wait_until(ready, 30):
                raise RuntimeError(f"{what} not ready within 30 s (logs in {self.run})")

    def prom_query(self, expr):
        from urllib.parse import quote
        body = http_get(f"http://127.0.0.1:{self.prom_port}/api/v1/query?query=" + quote(expr))
        return json.loads(body)["data"]["result"]

    # ---- the carousel ----

    def send_argv(self, files, group, port, id, flags):
        return [self.sender, "file", "--iface", netlab.HUB_ADDR, "--no-loop",
                "--group", group, "--port", str(port), "--announce", "--announce-wait-ms", "300",
                "--save-mode", "3", "--fec", self.a.fec, "--id", str(id), "--rcv-flags", str(flags),
                "--fdir", "fleet/", "--rate-pps", str(self.a.rate_pps), "--no-gso",
                "--header-repeat", str(HEADER_REPEAT), *files]

    def datagrams(self, size):
        """What one pass of a file and its FEC file sends."""
        bl = blocks(size, self.k)
        return sum(bl) + 1 + len(bl) * (self.n - self.k) + 2 * HEADER_REPEAT

    def send_pass(self, number):
        # rcv_flags 1: a file the pass cannot complete waits for the next pass;
        # 3: the pass continues the one before.
        flags = 1 if number == 1 else 3
        src = [os.path.join(self.run, "src", name) for name, _, _ in self.files]
        if self.a.channels == "one":
            jobs = [(self.send_argv(src, "239.2.0.1", 6000, 2, flags), 0)]
        else:
            # Back to back: the next sender starts as the one before is due to
            # end, and spends its announce wait while that one sends its last.
            jobs = [(self.send_argv([f], f"239.2.0.{i + 1}", 6001 + i, 2 + 2 * i, flags),
                     self.datagrams(size) / self.a.rate_pps)
                    for i, (f, (_, size, _)) in enumerate(zip(src, self.files))]
        running = []
        for argv, seconds in jobs:
            self.check_time(f"pass {number}")
            started = time.monotonic()
            running.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True))
            # Senders that fall behind do not pile up: at most two at once.
            if len(running) > 1:
                self.sender_done(running.pop(0))
            time.sleep(max(0.0, started + seconds - time.monotonic()))
        for p in running:
            self.sender_done(p)

    def sender_done(self, p):
        try:
            _, err = p.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise RuntimeError("norrel-send did not finish within 600 s")
        if p.returncode != 0:
            raise RuntimeError(f"norrel-send failed ({p.returncode}): {err.strip()}")
        m = re.search(r"norrel-send: (\d+) datagrams, \d+ bytes in ([\d.]+) s", err)
        if m:
            self.sent[0] += int(m.group(1))
            self.sent[1] += float(m.group(2))

    def heartbeat(self):
        # The server's online information every 5 s: only a blocked station
        # falls silent. Bounded by the run's time limit.
        count = int(self.a.time_limit / 5) + 1
        self.procs.append(self.lab.spawn([
            self.sender, "info", "--iface", netlab.HUB_ADDR, "--no-loop", "--quiet",
            "--repeat", str(count), "--interval-ms", "5000", "fleet heartbeat"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def wait_idle(self, pool):
        def all_idle():
            return all(pool.map(lambda st: st.idle(), self.stations))
        # A pass ends 6 s after its last datagram; repairs follow.
        if not wait_until(all_idle, 120, step=1.0):
            busy = [st.name for st in self.stations if not st.idle()]
            log(f"fleet: stations still busy after 120 s: {', '.join(busy)}")

    def carousel(self, pool):
        for number in range(1, self.a.max_passes + 1):
            t = self.elapsed()
            self.sent = [0, 0.0]  # datagrams, seconds the senders took
            self.send_pass(number)
            rate = self.sent[0] / self.sent[1] if self.sent[1] else 0
            self.wait_idle(pool)
            done = 0
            for st in self.stations:
                st.whole.append(st.files_whole())
                if st.passes is None and st.whole[-1] == len(self.files):
                    st.passes = number
                if st.passes is not None:
                    done += 1
                if st.fault == "silent" and st.passes is not None and not st.blocked:
                    st.net.block_control()
                    st.blocked = True
            log(f"fleet: pass {number} in {self.elapsed() - t:.0f} s ({self.sent[0]} datagrams "
                f"sent at {rate:.0f}/s): {done} of {len(self.stations)} stations have every file")
            if done == len(self.stations):
                return number
        # A silent station that never had every file falls silent now.
        for st in self.stations:
            if st.fault == "silent" and not st.blocked:
                st.net.block_control()
                st.blocked = True
        return self.a.max_passes

    # ---- verdicts ----

    def expected_alerts(self):
        return {(FAULT_ALERTS[st.fault], st.name) for st in self.stations if st.fault}

    def wait_alerts(self):
        want = self.expected_alerts()
        # The silence alarm needs AlarmSilenceMinutes after the block, then a
        # station tick, a scrape and an evaluation.
        wait_until(lambda: want <= self.hook.firing(), 150, step=1.0)
        # Time for an alert nobody expects to show.
        time.sleep(3 * self.a.scrape_interval + 6)

    def scrape_figures(self):
        out = {}
        try:
            text = self.stations[-1].metrics()
            with open(os.path.join(self.run, "scrape.prom"), "w") as f:
                f.write(text)  # a sample for scrape_load.py
            out["bytes"] = len(text.encode())
            out["series"] = sum(1 for line in text.splitlines() if line and line[0] != "#")
            for key, expr in (("samples", "avg(scrape_samples_scraped{job=\"norreld\"})"),
                              ("duration", "avg(scrape_duration_seconds{job=\"norreld\"})")):
                r = self.prom_query(expr)
                if r:
                    out[key] = float(r[0]["value"][1])
            own = metric_values(http_get(f"http://127.0.0.1:{self.prom_port}/metrics").decode(),
                                ("prometheus_tsdb_head_series", "process_resident_memory_bytes",
                                 "process_cpu_seconds_total"))
            out["head"] = own.get("prometheus_tsdb_head_series", 0)
            out["prom_rss"] = own.get("process_resident_memory_bytes", 0)
            out["prom_cpu"] = own.get("process_cpu_seconds_total", 0)
        except (OSError, ValueError, KeyError, IndexError) as e:
            out["error"] = str(e)
        return out

    def report(self, passes_run, bad_files, usage, scrape):
        sizes = [s for _, s, _ in self.files]
        log("")
        log(f"{len(self.files)} files, {sum(sizes) / 1e6:.1f} MB ({min(sizes)} to {max(sizes)} "
            f"bytes), FEC {self.a.fec}, {self.a.rate_pps} datagrams/s, channels {self.a.channels}, "
            f"{passes_run} passes sent")
        log(f"{'station':8} {'fault':7} {'gro':>3} {'loss':>6} {'seen':>6} {'kdrops':>7} "
            f"{'passes':>6} {'expect':>6} {'RSS MiB':>8} {'CPU s':>6} files")
        for st in self.stations:
            seen, lost = st.net.counters()
            kd = usage[st.name][2]
            rss, cpu = usage[st.name][:2]
            exp = expected_passes(sizes, self.k, self.n, st.net.loss)
            got = "-" if st.passes is None else str(st.passes)
            ok = "ok" if not bad_files[st.name] else f"{len(bad_files[st.name])} bad"
            log(f"{st.name:8} {st.fault or '-':7} {'1' if st.gro else '0':>3} "
                f"{st.net.loss * 100:5.1f}% {100 * lost / max(1, seen):5.1f}% {kd:7d} "
                f"{got:>6} {exp:6.2f} {rss / 2**20:8.1f} {cpu:6.1f} {ok}")
        self.bands(sizes)
        firsts = self.hook.first_firing()
        log("")
        log(f"alerts received (first firing, seconds after the start; {self.hook.posts} "
            "webhook posts in all):")
        for (name, st), t in sorted(firsts.items(), key=lambda x: x[1]):
            log(f"  {t:6.0f} s  {name} {st}")
        if not firsts:
            log("  none")
        if "error" in scrape:
            log(f"scrape figures: {scrape['error']}")
        else:
            log(f"scrape: {scrape.get('bytes', 0)} bytes and {scrape.get('series', 0)} series "
                f"per station (last station), {scrape.get('samples', 0):.0f} samples per scrape "
                f"on average, {1000 * scrape.get('duration', 0):.1f} ms per scrape; Prometheus: "
                f"{scrape.get('head', 0):.0f} head series, {scrape.get('prom_rss', 0) / 2**20:.0f} "
                f"MiB RSS, {scrape.get('prom_cpu', 0):.1f} s CPU over "
                f"{self.elapsed():.0f} s at {self.a.scrape_interval} s scrapes")
        log(f"input backlogs of the CPUs dropped {self.backlog_drops} packets during the passes "
            "(machine-wide)")

    def bands(self, sizes):
        """Passes needed against the law, by loss band (5 bands of the spread),
        the stations with faults left out."""
        plain = [st for st in self.stations if not st.fault]
        if len(plain) < 5:
            return
        top = self.a.max_loss or 1
        log("")
        log(f"{'loss band':>13} {'stations':>8} {'passes mean':>11} {'law mean':>8} "
            f"{'1 pass':>6} {'law':>5}   files whole after pass 1, law, pass 2, law")
        for b in range(5):
            lo, hi = top * b / 5, top * (b + 1) / 5
            group = [st for st in plain if lo <= st.net.loss < hi or (b == 4 and st.net.loss == hi)]
            if not group:
                continue
            got = [st.passes if st.passes is not None else self.a.max_passes + 1 for st in group]
            law = [expected_passes(sizes, self.k, self.n, st.net.loss) for st in group]
            one = [math.prod(p_file_done(s, self.k, self.n, st.net.loss, 1) for s in sizes)
                   for st in group]
            files = []
            for j in (1, 2):
                seen = [st.whole[j - 1] if len(st.whole) >= j else len(sizes) for st in group]
                files.append(sum(seen) / (len(sizes) * len(group)))
                files.append(sum(p_file_done(s, self.k, self.n, st.net.loss, j)
                                 for st in group for s in sizes) / (len(sizes) * len(group)))
            log(f"{100 * lo:5.1f}-{100 * hi:4.1f}% {len(group):8d} {sum(got) / len(got):11.2f} "
                f"{sum(law) / len(law):8.2f} {sum(1 for g in got if g == 1) / len(got):6.0%} "
                f"{sum(one) / len(one):5.0%}   " + "  ".join(f"{x:6.1%}" for x in files))

    def run_all(self):
        a = self.a
        n = a.stations
        self.limits.raise_to("net.ipv4.neigh.default.gc_thresh2", 2 * n + 512)
        self.limits.raise_to("net.ipv4.neigh.default.gc_thresh3", 4 * n + 1024)
        self.limits.raise_to("net.core.netdev_max_backlog", 10 * n + 1000)
        self.limits.raise_to("fs.inotify.max_user_instances", n + 512)
        self.make_files()
        self.lab = netlab.Lab()
        self.lab.open()
        self.host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        # The monitors and this harness talk to the stations from the hub.
        enter_netns(f"/run/netns/{self.lab.hub}")
        self.make_stations()
        log(f"fleet: {n} stations in {self.elapsed():.0f} s; starting them")
        self.start_stations()
        self.start_monitors()
        self.heartbeat()
        log(f"fleet: stations and monitors up after {self.elapsed():.0f} s")
        backlog = softnet_drops()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            with Stalls(self.stations):
                passes_run = self.carousel(pool)
            self.backlog_drops = softnet_drops() - backlog if backlog >= 0 else -1
            bad_list = list(pool.map(lambda st: st.files_match(), self.stations))
        bad_files = {st.name: b for st, b in zip(self.stations, bad_list)}
        self.wait_alerts()
        scrape = self.scrape_figures()
        usage = {}
        for st in self.stations:
            rss, cpu = st.usage()
            try:
                kd = int(metric_values(st.metrics(), ("norreld_kernel_dropped_datagrams_total",))
                         .get("norreld_kernel_dropped_datagrams_total", 0))
            except OSError:
                kd = -1
            usage[st.name] = (rss, cpu, kd)
        self.report(passes_run, bad_files, usage, scrape)
        got = self.hook.firing()
        want = self.expected_alerts()
        for name, st in sorted(want - got):
            log(f"fleet: expected alert missing: {name} for {st}")
        for name, st in sorted(got - want):
            log(f"fleet: unexpected alert: {name} for {st}")
        whole = sum(1 for st in self.stations if st.passes is not None and not bad_files[st.name])
        for st in self.stations:
            if bad_files[st.name]:
                log(f"fleet: {st.name} lacks or differs in {', '.join(bad_files[st.name])}")
        alerts_ok = got == want
        log(f"fleet: {whole} of {n} stations received every file; "
            f"alerts as expected: {'yes' if alerts_ok else 'no'}")
        return 0 if whole == n and alerts_ok else 1

    def close(self):
        for p in self.procs:
            try:
                self.lab.stop(p, wait=10)
            except Exception:
                pass
        if self.hook:
            self.hook.close()
        if self.lab:
            self.lab.close()
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], capture_output=True)
        self.mounts = []
        if self.host_ns is not None:
            try:
                _libc.setns(self.host_ns, CLONE_NEWNET)
            finally:
                os.close(self.host_ns)
                self.host_ns = None
        self.limits.restore()
        if self.a.keep:
            log(f"fleet: run left in {self.run}")
        else:
            shutil.rmtree(self.run, ignore_errors=True)


def tools_missing():
    need = ["ip", "nft", "mount", "prometheus", "prometheus-alertmanager"]
    return [t for t in need if shutil.which(t) is None]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build folder with bin/norreld, bin/norrel-send")
    ap.add_argument("--stations", type=int, default=100)
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--min-size", type=parse_size, default=parse_size("10K"))
    ap.add_argument("--max-size", type=parse_size, default=parse_size("20M"))
    ap.add_argument("--fec", default="64:80", help="k:n of the FEC files")
    ap.add_argument("--rate-pps", type=int, default=5000, help="datagrams per second sent")
    ap.add_argument("--max-loss", type=float, default=0.2, help="loss of the worst link (0..1)")
    ap.add_argument("--max-passes", type=int, default=8)
    ap.add_argument("--channels", choices=("per-file", "one"), default="one",
                    help="each file on a data channel of its own, or all on one")
    ap.add_argument("--scrape-interval", type=int, default=5, help="seconds")
    ap.add_argument("--time-limit", type=float, default=1200, help="seconds for the whole run")
    ap.add_argument("--dir", default="/var/tmp", help="where the run's folder is made")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="leave the run's folder")
    a = ap.parse_args()
    if not 1 <= a.stations <= 4000:
        ap.error("--stations takes 1..4000")
    if os.geteuid() != 0:
        log("fleet: skipped: needs root (network namespaces, nftables, a tmpfs mount)")
        return SKIP
    missing = tools_missing()
    if missing:
        log(f"fleet: skipped: not installed: {', '.join(missing)}")
        return SKIP

    def stop(signum, frame):
        raise Stop(f"signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    fleet = Fleet(a)
    try:
        return fleet.run_all()
    except netlab.Unavailable as e:
        log(f"fleet: skipped: {e}")
        return SKIP
    except (KeyboardInterrupt, Stop) as e:
        log(f"fleet: interrupted ({e or 'Ctrl-C'})")
        return 130
    except Exception as e:
        log(f"fleet: failed: {e}")
        log(f"fleet: 0 of {a.stations} stations received every file; alerts as expected: no")
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # let the clean-up finish
        fleet.close()


if __name__ == "__main__":
    sys.exit(main())
