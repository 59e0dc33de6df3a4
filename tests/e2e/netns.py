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


class NsPair:
    def __init__(self, tag="e2e", prefix="nrl-"):
        token = secrets.token_hex(3)
        self.sender = f"{prefix}{tag}-s-{token}"
        self.receiver = f"{prefix}{tag}-r-{token}"
        self.veth_s = f"nvs{token}"
        self.veth_r = f"nvr{token}"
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

    def open(self):
        for ns in (self.sender, self.receiver):
            try:
                r = _ip("netns", "add", ns, check=False)
            except FileNotFoundError:
                raise NamespaceUnavailable("the ip tool (iproute2) is not installed")
            if r.returncode != 0:
                raise NamespaceUnavailable(
                    f"cannot create network namespaces (ip netns add: {r.stderr.strip()})")
            self._made.append(ns)
        _ip("link", "add", self.veth_s, "netns", self.sender, "type", "veth",
            "peer", "name", self.veth_r, "netns", self.receiver)
        for ns, dev, addr in ((self.sender, self.veth_s, SENDER_ADDR),
                              (self.receiver, self.veth_r, RECEIVER_ADDR)):
            if ns == self.receiver:
                _ip("-n", ns, "link", "set", "dev", dev, "address", RECEIVER_MAC)
            _ip("-n", ns, "addr", "add", f"{addr}/{PREFIX}", "dev", dev)
            _ip("-n", ns, "link", "set", "dev", dev, "up")
            _ip("-n", ns, "link", "set", "dev", "lo", "up")
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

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
        for ns in reversed(self._made):
            _ip("netns", "del", ns, check=False)
        self._made = []
