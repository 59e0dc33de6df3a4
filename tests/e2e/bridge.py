"""One data channel, many stations: a bridge in a namespace of its own, the
sender's namespace and one namespace per station on it. Each station may lose
a share of the datagrams that reach it, at random and independently of the
others (nftables `numgen random` on the station's side, counted).

The sender has 198.18.0.1/16 (netns.SENDER_ADDR); station i has 198.18.1.1+i
onwards and the MAC 02:00:c6:12:HH:LL, so its receiver uid is 0xc612HHLL.
Everything made here is removed again by close(), also after a failure.

    with Bridge(stations=10, losses=[0.0, 0.05, ...], lose="udp dport 5001") as br:
        for view in br.views:        # what station.Station takes as its `pair`
            ...

The views offer what station.Station uses of netns.NsPair (sender, receiver,
veth_r, spawn, run, stop), so a Station can be placed on the bridge with
conf={"ListenIP": view.addr}.
"""
import json
import secrets
import signal
import subprocess

import netns

PREFIX = 16
MAX_STATIONS = 250 * 254


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def station_addr(i):
    return "198.18.%d.%d" % (1 + i // 254, 1 + i % 254)


def station_mac(i):
    return "02:00:c6:12:%02x:%02x" % (i >> 8 & 0xFF, i & 0xFF)


def station_uid(i):
    return 0xC6120000 | (i & 0xFFFF)


class StationView:
    """Station i of a Bridge, in the shape of a netns.NsPair."""

    def __init__(self, bridge, i):
        self.bridge = bridge
        self.index = i
        self.sender = bridge.sender
        self.receiver = "%s-st%d-%s" % (bridge.name, i, bridge.token)
        self.veth_r = "cs%d%s" % (i, bridge.token)
        self.addr = station_addr(i)
        self.mac = station_mac(i)
        self.uid = station_uid(i)

    def command(self, ns, argv):
        return self.bridge.command(ns, argv)

    def run(self, ns, argv, timeout=60, **kw):
        return self.bridge.run(ns, argv, timeout=timeout, **kw)

    def spawn(self, ns, argv, **kw):
        return self.bridge.spawn(ns, argv, **kw)

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        return self.bridge.stop(p, sig, wait)


class Bridge(netns.Namespaces):
    """stations: how many; losses: the share of datagrams each station loses
    (a list, or one value for all); lose: the nftables match of the datagrams
    that may be lost (default: every UDP datagram to a multicast group)."""

    def __init__(self, stations, losses=0.0, lose="ip daddr 224.0.0.0/4 meta l4proto udp",
                 tag="car", prefix="nrl-"):
        super().__init__()
        if not 1 <= stations <= MAX_STATIONS:
            raise ValueError("stations: 1..%d" % MAX_STATIONS)
        if not isinstance(losses, (list, tuple)):
            losses = [losses] * stations
        if len(losses) != stations or any(not 0 <= p < 1 for p in losses):
            raise ValueError("one loss in [0, 1) per station")
        self.token = secrets.token_hex(2)
        self.name = prefix + tag
        self.hub = "%s-hub-%s" % (self.name, self.token)
        self.sender = "%s-snd-%s" % (self.name, self.token)
        self.bridge_dev = "cbr" + self.token
        self.losses = list(losses)
        self.lose = lose
        self.views = [StationView(self, i) for i in range(stations)]

    def add_ns(self, ns):
        super().add_ns(ns)
        _ip("-n", ns, "link", "set", "dev", "lo", "up")

    def _attach(self, ns, dev, addr, mac=None):
        """A veth pair from the bridge to ns, where it is dev with addr."""
        port = "p" + dev
        _ip("link", "add", port, "netns", self.hub, "type", "veth", "peer", "name", dev,
            "netns", ns)
        _ip("-n", self.hub, "link", "set", "dev", port, "master", self.bridge_dev)
        _ip("-n", self.hub, "link", "set", "dev", port, "up")
        if mac:
            _ip("-n", ns, "link", "set", "dev", dev, "address", mac)
        _ip("-n", ns, "addr", "add", f"{addr}/{PREFIX}", "dev", dev)
        _ip("-n", ns, "link", "set", "dev", dev, "up")
        _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

    def open(self):
        if any(p > 0 for p in self.losses) and not _have_nft():
            raise netns.NamespaceUnavailable("nft (nftables) is not installed")
        self.add_ns(self.hub)
        # Without snooping the bridge floods every group to every port: what a
        # station loses is its own rule's doing, not the bridge's.
        _ip("-n", self.hub, "link", "add", self.bridge_dev, "type", "bridge", "mcast_snooping",
            "0")
        _ip("-n", self.hub, "link", "set", "dev", self.bridge_dev, "up")
        self.add_ns(self.sender)
        self._attach(self.sender, "sn" + self.token, netns.SENDER_ADDR)
        for v in self.views:
            self.add_ns(v.receiver)
            self._attach(v.receiver, v.veth_r, v.addr, v.mac)
            self._set_loss(v, self.losses[v.index])

    def _set_loss(self, v, p):
        # numgen random mod 1000000 < p * 1000000: each datagram on its own.
        below = int(round(p * 1_000_000))
        # Named counters are declared before the chain that uses them.
        rules = ("table ip loss {\n counter seen { }\n counter lost { }\n chain in {\n"
                 "  type filter hook prerouting priority -300;\n"
                 "  %s counter name seen\n" % self.lose)
        if below > 0:
            rules += "  %s numgen random mod 1000000 < %d counter name lost drop\n" % (
                self.lose, below)
        rules += " }\n}\n"
        r = subprocess.run(["ip", "netns", "exec", v.receiver, "nft", "-f", "-"], input=rules,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise netns.NamespaceUnavailable("nft refused the loss rule: " + r.stderr.strip())

    def counts(self, v):
        """(seen, lost) datagrams of station view v so far."""
        r = subprocess.run(["ip", "netns", "exec", v.receiver, "nft", "-j", "list", "counters"],
                           capture_output=True, text=True)
        seen = lost = 0
        if r.returncode == 0:
            for item in json.loads(r.stdout).get("nftables", []):
                c = item.get("counter")
                if c and c.get("name") == "seen":
                    seen = c.get("packets", 0)
                elif c and c.get("name") == "lost":
                    lost = c.get("packets", 0)
        return seen, lost

    def reset_counts(self):
        for v in self.views:
            subprocess.run(["ip", "netns", "exec", v.receiver, "nft", "reset", "counters"],
                           capture_output=True)


def _have_nft():
    from shutil import which
    return which("nft") is not None
