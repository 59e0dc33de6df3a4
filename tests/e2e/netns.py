"""Two network namespaces joined by a veth pair, for end-to-end runs.

The sender side has 198.18.0.1, the receiver side 198.18.0.2 with the MAC
00:0c:29:aa:bb:cc. Everything made here is removed again by close(), also
after a failure; processes started through run()/spawn() are ended by id.
"""
import os
import secrets
import signal
import subprocess
import time

SENDER_ADDR = "198.18.0.1"
RECEIVER_ADDR = "198.18.0.2"
RECEIVER_MAC = "00:0c:29:aa:bb:cc"
PREFIX = 24


class NamespaceUnavailable(Exception):
    pass


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Namespaces:
    """Namespaces made and processes started through this object; close()
    ends the processes by id and deletes the namespaces, also after a failure
    in open()."""

    def __init__(self):
        self._made = []
        self._procs = []

    def __enter__(self):
        try:
            self.open()
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def add_ns(self, ns):
        try:
            r = _ip("netns", "add", ns, check=False)
        except FileNotFoundError:
            raise NamespaceUnavailable("the ip tool (iproute2) is not installed")
        if r.returncode != 0:
            raise NamespaceUnavailable(
                f"cannot create network namespaces (ip netns add: {r.stderr.strip()})")
        self._made.append(ns)

    def command(self, ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    def run(self, ns, argv, timeout=60, **kw):
        return subprocess.run(self.command(ns, argv), timeout=timeout, capture_output=True,
                              text=True, **kw)

    def spawn(self, ns, argv, **kw):
        p = subprocess.Popen(self.command(ns, argv), start_new_session=True, **kw)
        self._procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)
        return p.returncode

    def close(self):
        for p in self._procs:
            try:
                self.stop(p, wait=5)
            except Exception:
                pass
        self._procs = []
        # Deleting a namespace deletes its end of every veth pair.
        for ns in reversed(self._made):
            _ip("netns", "del", ns, check=False)
        self._made = []


class NsPair(Namespaces):
    def __init__(self, tag="e2e", prefix="nrl-"):
        super().__init__()
        token = secrets.token_hex(3)
        self.sender = f"{prefix}{tag}-s-{token}"
        self.receiver = f"{prefix}{tag}-r-{token}"
        self.veth_s = f"nvs{token}"
        self.veth_r = f"nvr{token}"

    def open(self):
        for ns in (self.sender, self.receiver):
            self.add_ns(ns)
        _ip("link", "add", self.veth_s, "netns", self.sender, "type", "veth",
            "peer", "name", self.veth_r, "netns", self.receiver)
        self.address_links()

    def address_links(self):
        for ns, dev, addr in ((self.sender, self.veth_s, SENDER_ADDR),
                              (self.receiver, self.veth_r, RECEIVER_ADDR)):
            if ns == self.receiver:
                _ip("-n", ns, "link", "set", "dev", dev, "address", RECEIVER_MAC)
            _ip("-n", ns, "addr", "add", f"{addr}/{PREFIX}", "dev", dev)
            _ip("-n", ns, "link", "set", "dev", dev, "up")
            _ip("-n", ns, "link", "set", "dev", "lo", "up")
            self.route_multicast(ns, dev)

    def route_multicast(self, ns, dev):
        _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)


class LinkUnavailable(NamespaceUnavailable):
    pass


class VdePair(NsPair):
    """The same two namespaces joined through a slow link: each side has a
    tap device on a vde_switch of its own, and a wirefilter between the two
    switches delays every frame by delay_ms, give or take jitter_ms, lets
    later frames overtake earlier ones and repeats dup_pct % of them. The
    tap names stand where the veth names are."""

    def __init__(self, tag="e2e", prefix="nrl-", delay_ms=2, jitter_ms=2, dup_pct=0):
        super().__init__(tag, prefix)
        self.veth_s = f"nts{self.veth_s[3:]}"
        self.veth_r = f"ntr{self.veth_r[3:]}"
        self.filter = ["-d", f"{delay_ms}+{jitter_ms}U", "-N"]
        if dup_pct:
            self.filter += ["-D", str(dup_pct)]
        self.dir = None

    def open(self):
        import shutil
        import tempfile
        for tool in ("vde_switch", "wirefilter"):
            if shutil.which(tool) is None:
                raise LinkUnavailable(f"{tool} is not installed (Debian package vde2)")
        if not os.path.exists("/dev/net/tun"):
            raise LinkUnavailable("no /dev/net/tun for the tap devices")
        self.dir = tempfile.mkdtemp(prefix="norrel-vde-")
        for ns in (self.sender, self.receiver):
            self.add_ns(ns)
        socks = []
        for ns, tap in ((self.sender, self.veth_s), (self.receiver, self.veth_r)):
            sock = os.path.join(self.dir, tap)
            # The switch ends when its console's input ends: a pipe held open.
            self.spawn(ns, ["vde_switch", "-s", sock, "-t", tap], stdin=subprocess.PIPE,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            socks.append(sock)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not all(
                os.path.exists(os.path.join(s, "ctl")) for s in socks):
            time.sleep(0.05)
        for ns, tap in ((self.sender, self.veth_s), (self.receiver, self.veth_r)):
            if _ip("-n", ns, "link", "show", tap, check=False).returncode != 0:
                raise LinkUnavailable(f"vde_switch made no tap device {tap}")
        p = subprocess.Popen(["wirefilter", "-v", f"{socks[0]}:{socks[1]}", *self.filter],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self._procs.append(p)
        self.address_links()

    def close(self):
        super().close()
        if self.dir:
            import shutil
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
