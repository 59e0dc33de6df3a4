"""A receiving station in its namespace: norreld with a test configuration in a
temporary folder, and norrel-send on the other side of the veth pair."""
import glob
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import netns

CONTROL_GROUP = "239.0.4.17"
RECEIVER_UID = 0x29AABBCC
SECOND_SENDER_ADDR = "198.18.0.3"  # not in TrustedSenders

_LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d norreld\[\d+\]: (.*)$")


class ReceiverNotReady(Exception):
    pass


class Station:
    def __init__(self, pair, build_dir, conf=None, args=(), keep=False, receiver=True,
                 web_port=None):
        self.pair = pair
        self.web_port = web_port  # None: -nowebs; else the web front on this port
        self.build_dir = build_dir
        self.sender_bin = os.path.join(build_dir, "bin", "norrel-send")
        self.root = tempfile.mkdtemp(prefix="norrel-e2e-")
        self.keep = keep
        self.args = list(args)
        self.proc = None
        self._stdout = None
        self._stderr = None
        for d in ("log", "tmp", "home", "root", "fec", "src", "out"):
            os.makedirs(os.path.join(self.root, d))
        if receiver:
            self._install(build_dir, conf)

    def _install(self, build_dir, conf):
        # norreld reads norreld.conf beside its own binary.
        self.binary = os.path.join(self.root, "norreld")
        shutil.copy2(os.path.join(build_dir, "bin", "norreld"), self.binary)
        settings = {
            "ListenIP": netns.RECEIVER_ADDR,
            "TrustedSenders": netns.SENDER_ADDR,
            "LogDir": self.path("log") + "/",
            "TempDir": self.path("tmp") + "/",
            "HomeDir": self.path("home") + "/",
            "RootDir": self.path("root") + "/",
            "FecDir": self.path("fec") + "/",
            "WebServerActivate": "0",
            "SetMCReuse": "0",
            # The station's folders share the build machine's disk.
            "MinFreeMB": "16",
        }
        if self.web_port is not None:
            settings.update(WebServerActivate="1", WebServerPort=str(self.web_port))
        settings.update(conf or {})
        self.settings = settings
        with open(os.path.join(self.root, "norreld.conf"), "w") as f:
            f.write("[NORRELD]\n")
            for k, v in settings.items():
                f.write(f"{k}={v}\n")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    # ---- receiver ----

    def start(self, timeout=10):
        self._stdout = open(self.path("stdout.txt"), "w")
        self._stderr = open(self.path("stderr.txt"), "w")
        self.proc = self.pair.spawn(self.pair.receiver,
                                    [self.binary, "-nogui",
                                     *(["-nowebs"] if self.web_port is None else []), *self.args],
                                    cwd=self.root, stdout=self._stdout, stderr=self._stderr,
                                    stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ReceiverNotReady(f"norreld ended at start with status {self.proc.returncode}")
            if CONTROL_GROUP in self.groups_joined():
                return
            time.sleep(0.05)
        raise ReceiverNotReady("norreld did not join the control channel within %d s" % timeout)

    def groups_joined(self):
        r = subprocess.run(["ip", "-n", self.pair.receiver, "maddr", "show", "dev",
                            self.pair.veth_r], capture_output=True, text=True)
        return r.stdout

    def members(self, group):
        """Sockets of the receiver's namespace that have joined group on its
        interface (the kernel's own count, /proc/net/igmp)."""
        r = self.pair.run(self.pair.receiver, ["cat", "/proc/net/igmp"], timeout=10)
        want = "%08X" % struct.unpack("=I", socket.inet_aton(group))[0]
        device, users = None, 0
        for line in r.stdout.splitlines():
            fields = line.split()
            if line[:1].isdigit() and len(fields) > 1:
                device = fields[1].rstrip(":")
            elif device == self.pair.veth_r and fields[:1] == [want] and len(fields) > 1:
                users += int(fields[1])
        return users

    def wait_members(self, group, more_than, timeout=30):
        """Until more than more_than sockets have joined group."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.members(group) > more_than:
                return
            time.sleep(0.02)
        raise AssertionError(f"the receiver did not join {group} within {timeout} s\n" +
                             self.log_tail())

    def stop(self):
        if self.proc is not None:
            self.pair.stop(self.proc)
            self.proc = None
        for f in (self._stdout, self._stderr):
            if f:
                f.close()

    def close(self):
        self.stop()
        if self.keep:
            print(f"station left in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def wait_left(self, group, timeout=30):
        """Until no socket of the receiver's namespace has group joined."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.members(group) == 0:
                return
            time.sleep(0.02)
        raise AssertionError(f"the receiver did not leave {group} within {timeout} s\n" +
                             self.log_tail())

    # ---- log ----

    def log(self):
        """(severity, message) of every log line, in file order."""
        out = []
        for name in sorted(glob.glob(self.path("log", "norreld_*.log"))):
            with open(name, errors="replace") as f:
                for line in f:
                    m = _LINE.match(line.rstrip("\n"))
                    if m:
                        out.append((int(m.group(1)) & 7, m.group(2)))
        return out

    def messages(self):
        return [m for _, m in self.log()]

    def has_line(self, text, severity=None):
        return any(m == text and (severity is None or s == severity) for s, m in self.log())

    def wait_line(self, text, severity=None, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.has_line(text, severity):
                return
            time.sleep(0.1)
        raise AssertionError(f"log line not seen within {timeout} s: {text!r}\n" +
                             self.log_tail())

    def wait_match(self, pattern, timeout=20):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for _, m in self.log():
                if rx.fullmatch(m):
                    return m
            time.sleep(0.1)
        raise AssertionError(f"no log line like {pattern!r} within {timeout} s\n" + self.log_tail())

    def log_tail(self, n=40):
        lines = self.messages()[-n:]
        return "log tail:\n  " + "\n  ".join(lines)

    def output(self):
        with open(self.path("stdout.txt"), errors="replace") as f:
            return f.read()

    # ---- sender ----

    def make_file(self, name, size, seed=1):
        data = random.Random(seed).randbytes(size)
        p = self.path("src", name)
        with open(p, "wb") as f:
            f.write(data)
        return p, data

    def sender_argv(self, command, operands, iface, opts):
        argv = [self.sender_bin, command, "--iface", iface, "--quiet"]
        # Gentle enough for the default receive buffer on a loaded machine.
        if command == "file" and not {"rate_pps", "rate_mbit", "unpaced"} & set(opts):
            opts = dict(opts, rate_pps=5000)
        for k, v in opts.items():
            flag = "--" + k.replace("_", "-")
            if v is True:
                argv.append(flag)
            elif v is not False and v is not None:
                argv += [flag, str(v)]
        return argv + [str(o) for o in operands]

    def send_async(self, command, *operands, iface=netns.SENDER_ADDR, **opts):
        """Starts norrel-send and returns at once; wait() on the result."""
        return self.pair.spawn(self.pair.sender, self.sender_argv(command, operands, iface, opts),
                               env=dict(os.environ, TMPDIR=self.path("out")),
                               stdout=subprocess.DEVNULL)

    def send(self, command, *operands, iface=netns.SENDER_ADDR, timeout=120, check=True, **opts):
        argv = self.sender_argv(command, operands, iface, opts)
        r = self.pair.run(self.pair.sender, argv, timeout=timeout,
                          env=dict(os.environ, TMPDIR=self.path("out")))
        if check and r.returncode != 0:
            raise AssertionError(f"norrel-send failed ({r.returncode}): {' '.join(argv)}\n{r.stderr}")
        return r

    # Options of a file's send that its transmission start carries too.
    START_OPTS = ("uid", "mac", "control", "ttl")

    def announce(self, group="239.1.1.1", port=5001, iface=netns.SENDER_ADDR, **opts):
        """Sends a transmission start and returns once the channel is received:
        a new receiver thread has joined the group, or a thread holds it
        already and takes the start (SetMCReuse 0). opts: of the start."""
        before = self.members(group)
        self.send("start", group=group, port=port, iface=iface, **opts)
        if before > 0 and self.settings.get("SetMCReuse", "0") == "0":
            return
        self.wait_members(group, before)

    def send_file(self, path, group="239.1.1.1", port=5001, announce=True, received=True,
                  **opts):
        """announce: with a transmission start first. received: the running
        norreld takes the start (false: it is to ignore it), and the data go
        out only once it receives the channel. Later passes (passes > 1) are
        announced by norrel-send itself, with its fixed wait."""
        if announce and received and self.proc is not None and int(opts.get("passes", 1)) == 1:
            self.announce(group, port, iface=opts.get("iface", netns.SENDER_ADDR),
                          **{k: v for k, v in opts.items() if k in self.START_OPTS})
            opts.pop("announce_wait_ms", None)
            return self.send("file", path, group=group, port=port, announce=False, **opts)
        return self.send("file", path, group=group, port=port, announce=announce,
                         announce_wait_ms=opts.pop("announce_wait_ms", 400), **opts)

    def add_second_sender_address(self):
        subprocess.run(["ip", "-n", self.pair.sender, "addr", "add",
                        f"{SECOND_SENDER_ADDR}/{netns.PREFIX}", "dev", self.pair.veth_s],
                       check=True, capture_output=True)

    # ---- files ----

    def temp_name(self, id, save_mode):
        return "norrel_%u_%u.NORREL" % (id, save_mode & 0xFFFFFFFF)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def wait_file(self, *parts, timeout=20):
        p = self.path(*parts)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(p):
                return p
            time.sleep(0.1)
        raise AssertionError(f"{p} did not appear within {timeout} s\n" + self.log_tail())
