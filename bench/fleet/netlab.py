"""Network namespaces on one bridge, for runs with many stations.

The hub namespace holds the bridge (198.18.0.1/15) and whatever talks to the
stations (the sender, the monitors). Each station has a namespace of its own
with one veth port on the bridge, its own address and MAC, and an nftables
table that drops a share of its incoming data-channel datagrams, drawn per
datagram (numgen random), with counters of the datagrams seen and dropped.
Only multicast to the data groups and ports is ever dropped: the control
channel, ARP and the scrapes pass untouched (unless the control channel is
blocked on purpose).

Lab.close() removes every namespace and ends every process started through
spawn(), by its id, also after a failure.
"""
import json
import os
import secrets
import signal
import subprocess

HUB_ADDR = "198.18.0.1"
PREFIX = 15  # 198.18.0.0/15: room for 130,000 stations
DATA_GROUPS = "239.2.0.0/16"
DATA_PORTS = (6000, 6999)
CONTROL_PORT = 9000


class Unavailable(Exception):
    """No root, or no ip/nft tool: the run cannot take place here."""


def _run(argv, check=True, input=None):
    r = subprocess.run(argv, capture_output=True, text=True, input=input)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def station_addr(i):
    host = i + 10
    return f"198.18.{host >> 8}.{host & 255}"


def station_mac(i):
    # Locally administered; the receiver identity is the last four bytes.
    return "02:4e:52:%02x:%02x:%02x" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


class StationNet:
    def __init__(self, lab, index, loss):
        self.lab = lab
        self.index = index
        self.ns = f"{lab.prefix}{index:04d}"
        self.addr = station_addr(index)
        self.mac = station_mac(index)
        self.dev = "eth0"
        self.hub_dev = f"{lab.token}v{index}"  # at most 15 characters
        self.loss = loss  # share of data datagrams dropped, 0..1

    def command(self, argv):
        return ["ip", "netns", "exec", self.ns, *argv]

    def nft(self, script):
        _run(self.command(["nft", "-f", "-"]), input=script)

    def block_control(self):
        """From now on the station hears nothing on its control channel."""
        _run(self.command(["nft", "add", "rule", "ip", "fleet", "rx", "udp", "dport",
                           str(CONTROL_PORT), "counter", "drop"]))

    def counters(self):
        """(data datagrams seen, of them dropped) by the loss rule."""
        r = _run(self.command(["nft", "-j", "list", "counters", "table", "ip", "fleet"]))
        got = {}
        for item in json.loads(r.stdout)["nftables"]:
            c = item.get("counter")
            if c:
                got[c["name"]] = c["packets"]
        return got.get("seen", 0), got.get("lost", 0)

    def groups_joined(self):
        return _run(["ip", "-n", self.ns, "maddr", "show", "dev", self.dev], check=False).stdout


class Lab:
    def __init__(self, prefix=None):
        self.token = secrets.token_hex(2)
        self.prefix = prefix or f"nfl{self.token}-"
        self.hub = f"{self.prefix}hub"
        self.bridge = "br0"
        self.stations = []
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

    def _add_ns(self, ns):
        try:
            r = _run(["ip", "netns", "add", ns], check=False)
        except FileNotFoundError:
            raise Unavailable("the ip tool (iproute2) is not installed")
        if r.returncode != 0:
            raise Unavailable("cannot create network namespaces "
                              f"(ip netns add: {r.stderr.strip()})")
        self._made.append(ns)

    def open(self):
        self._add_ns(self.hub)
        n = ["ip", "-n", self.hub]
        # No IGMP snooping: the bridge floods every group to every port, so
        # a join or leave on one port never changes what another receives.
        _run(n + ["link", "add", self.bridge, "type", "bridge", "mcast_snooping", "0"])
        _run(n + ["addr", "add", f"{HUB_ADDR}/{PREFIX}", "dev", self.bridge])
        _run(n + ["link", "set", self.bridge, "up"])
        _run(n + ["link", "set", "lo", "up"])
        _run(n + ["route", "add", "224.0.0.0/4", "dev", self.bridge])

    def add_station(self, index, loss):
        st = StationNet(self, index, loss)
        self._add_ns(st.ns)
        self.stations.append(st)
        _run(["ip", "link", "add", st.hub_dev, "netns", self.hub, "type", "veth", "peer", "name",
              st.dev, "netns", st.ns])
        s = ["ip", "-n", st.ns]
        _run(s + ["link", "set", "dev", st.dev, "address", st.mac])
        _run(s + ["addr", "add", f"{st.addr}/{PREFIX}", "dev", st.dev])
        _run(s + ["link", "set", "dev", st.dev, "up"])
        _run(s + ["link", "set", "dev", "lo", "up"])
        _run(s + ["route", "add", "224.0.0.0/4", "dev", st.dev])
        _run(["ip", "-n", self.hub, "link", "set", st.hub_dev, "master", self.bridge, "up"])
        permille = max(0, min(1000, round(loss * 1000)))
        rule = (f"ip daddr {DATA_GROUPS} udp dport {DATA_PORTS[0]}-{DATA_PORTS[1]} "
                f'counter name "seen" numgen random mod 1000 < {permille} '
                f'counter name "lost" drop')
        st.nft("table ip fleet {\n  counter seen {}\n  counter lost {}\n"
               "  chain rx {\n    type filter hook prerouting priority raw; policy accept;\n"
               f"    {rule}\n  }}\n}}\n")
        return st

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self._procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
                os.killpg(p.pid, signal.SIGCONT)  # a stopped process acts on it once continued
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
        procs, self._procs = self._procs, []
        for p in procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in procs:
            try:
                self.stop(p, wait=10)
            except Exception:
                pass
        for ns in reversed(self._made):
            _run(["ip", "netns", "del", ns], check=False)
        self._made = []
