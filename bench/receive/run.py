#!/usr/bin/env python3
"""Receive-rate benchmark: norreld against uftpd and a bare UDP receive loop on
one veth pair between two network namespaces, file and folders on tmpfs.

For each receiver and receive buffer the rate rises step by step until the
first step with a lost packet; the table shows the highest step without loss,
with the receiver's CPU time and peak RSS at that step. Needs root.

  bench/receive/run.py --build build            # 1 GiB, all three receivers
  bench/receive/run.py --size-mb 256 --only sink,norreld
  bench/receive/run.py --only norreld --udp-gro 0   # datagram by datagram
"""
import argparse
import os
import re
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import netns  # noqa: E402

GROUP, PORT = "239.1.1.1", 5001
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
    def sink(self, mode, rcvbuf):
        binary = os.path.join(self.work, "udp_sink")
        if not os.path.exists(binary):
            subprocess.run(["cc", "-O2", "-o", binary, os.path.join(HERE, "udp_sink.c")],
                           check=True)
        results = []
        for rate in self.a.rates:
            if self.out_of_time():
                break
            p = self.pair.spawn(self.pair.receiver,
                                [binary, GROUP, str(PORT), netns.RECEIVER_ADDR, mode, str(rcvbuf)],
                                stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline().strip() == "ready"
            cpu0 = proc_cpu(p.pid)
            r = self.send(rate, "--no-header")
            cpu = proc_cpu(p.pid) - cpu0
            rss = peak_rss_mb(p.pid)
            count, nbytes, secs, granted = p.stdout.readline().split()
            p.wait(30)
            lost = self.packets - int(count)
            results.append(dict(rate=rate, lost=lost, loss_pct=100.0 * lost / self.packets,
                                cpu=cpu, rss=rss, granted=int(granted),
                                achieved=sent_rate(r.stderr)))
            progress("sink " + mode, results[-1])
            if lost > 0:
                break
        return results

    # ---- norreld ----
    def norreld(self, rcvbuf):
        root = os.path.join(self.work, "norreld")
        shutil.rmtree(root, ignore_errors=True)
        for d in ("log", "tmp", "home", "fec"):
            os.makedirs(os.path.join(root, d))
        binary = os.path.join(root, "norreld")
        shutil.copy2(os.path.join(self.a.build, "bin", "norreld"), binary)
        with open(os.path.join(root, "norreld.conf"), "w") as f:
            f.write("[NORRELD]\nListenIP=%s\nTrustedSenders=%s\nWebServerActivate=0\n"
                    "LogDir=%s/log/\nTempDir=%s/tmp/\nHomeDir=%s/home/\nFecDir=%s/fec/\n" %
                    (netns.RECEIVER_ADDR, netns.SENDER_ADDR, root, root, root, root))
            if rcvbuf:
                f.write("RcvBufSize=%d\n" % rcvbuf)
            if self.a.udp_gro is not None:
                f.write("UdpGro=%d\n" % self.a.udp_gro)
        p = self.pair.spawn(self.pair.receiver, [binary, "-nogui", "-nowebs"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
        try:
            t = time.monotonic() + 10
            while "239.0.4.17" not in subprocess.run(
                    ["ip", "-n", self.pair.receiver, "maddr", "show", "dev", self.pair.veth_r],
                    capture_output=True, text=True).stdout:
                if time.monotonic() > t or p.poll() is not None:
                    return "norreld does not listen on the control channel"
                time.sleep(0.1)
            results = []
            for i, rate in enumerate(self.a.rates):
                if self.out_of_time():
                    break
                tid = 2 + 2 * i
                cpu0 = proc_cpu(p.pid)
                # One socket: norreld counts a packet only when it comes in order,
                # and several sockets reorder.
                r = self.send(rate, "--announce", "--announce-wait-ms", "500", "--id", str(tid),
                              "--save-mode", "1", "--fname", f"run{i}.bin", threads=1)
                temp = "norrel_%d_1.NORREL" % tid
                line, end = None, time.monotonic() + 30
                while line is None and time.monotonic() < end:
                    for name in os.listdir(os.path.join(root, "log")):
                        with open(os.path.join(root, "log", name), errors="replace") as f:
                            for text in f:
                                if f"file {temp} complete:" in text or \
                                        f"file {temp} timed out:" in text:
                                    line = text
                    time.sleep(0.2)
                cpu = proc_cpu(p.pid) - cpu0
                rss = peak_rss_mb(p.pid)
                delivered = os.path.join(root, "home", f"run{i}.bin")
                if os.path.exists(delivered):
                    os.unlink(delivered)
                m = re.search(r"timed out: .*, (\d+) of (\d+) KB", line or "")
                lost = -1 if line is None else (0 if m is None else 1)
                loss_pct = 100.0 if line is None else (
                    0.0 if m is None else 100.0 * (1 - int(m.group(1)) / int(m.group(2))))
                results.append(dict(rate=rate, lost=lost, loss_pct=loss_pct, cpu=cpu, rss=rss, granted=rcvbuf,
                                    achieved=sent_rate(r.stderr),
                                    line=(line or "no end line").strip()))
                progress("norreld", results[-1])
                if lost != 0:
                    break
            return results
        finally:
            self.pair.stop(p)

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


def sent_rate(summary):
    m = re.search(r"\(([\d.]+) datagrams/s", summary)
    return float(m.group(1)) if m else 0.0


def progress(what, r):
    print(f"  {what}: asked {r['rate']}/s, sent {r['achieved']:.0f}/s, lost "
          f"{'-' if r.get('loss_pct') is None and r['lost'] else r['lost']}, CPU {r['cpu']:.2f} s",
          file=sys.stderr, flush=True)


def best(results):
    ok = [r for r in results if r["lost"] == 0]
    return max(ok, key=lambda r: r["achieved"] or r["rate"]) if ok else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--packet-size", type=int, default=1400)
    ap.add_argument("--rates", default=",".join(map(str, DEFAULT_RATES)),
                    help="datagrams/s steps, rising")
    ap.add_argument("--large-buffer", type=int, default=64 << 20, help="bytes (default 64 MiB)")
    ap.add_argument("--sender-threads", type=int, default=4,
                    help="sockets of norrel-send for the bare loop (norreld always gets one)")
    ap.add_argument("--only", default="sink,norreld,uftp")
    ap.add_argument("--udp-gro", type=int, choices=(0, 1), default=None,
                    help="norreld's UdpGro (0: one datagram per message); default: not written")
    ap.add_argument("--time-limit", type=int, default=1200, help="seconds for the whole run")
    a = ap.parse_args()
    a.rates = [int(x) for x in a.rates.split(",")]
    only = set(a.only.split(","))
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 2
    rows = []
    with netns.NsPair("bench") as pair:
        b = Bench(a, pair)
        try:
            buffers = [("default", 0), ("large", a.large_buffer)]
            if "sink" in only:
                for label, buf in buffers:
                    rows.append((f"recv() loop, {label} buffer", b.sink("recv", buf)))
                rows.append(("recvmmsg loop, large buffer", b.sink("recvmmsg", a.large_buffer)))
            if "norreld" in only:
                for label, buf in buffers:
                    gro = "" if a.udp_gro is None else f", UdpGro {a.udp_gro}"
                    rows.append((f"norreld, RcvBufSize {label}{gro}", b.norreld(buf)))
            if "uftp" in only:
                for label, buf in buffers:
                    rows.append((f"uftpd, {label} buffer", b.uftp(buf)))
        finally:
            b.close()
    size_gb = (a.size_mb << 20) / 1e9
    print(f"\n{a.size_mb} MiB file, {a.packet_size}-byte payloads, tmpfs to tmpfs, veth pair")
    print(f"{'receiver':40} {'datagrams/s':>11} {'Mbit/s':>8} {'CPU s':>7} {'CPU s/GB':>8} "
          f"{'peak RSS MB':>11} {'asked/s':>9}  first loss at (asked)")
    for name, res in rows:
        if isinstance(res, str):
            print(f"{name:40} {res}")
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
            print(f"{name:40} {'-':>11} {'':>8} {'':>7} {'':>8} {'':>11} {'':>9}  {first_loss}")
            continue
        rate = r["achieved"] or r["rate"]
        mbit = rate * (a.packet_size + 20) * 8 / 1e6
        print(f"{name:40} {rate:>11.0f} {mbit:>8.0f} {r['cpu']:>7.2f} {r['cpu'] / size_gb:>8.2f} "
              f"{r['rss']:>11.1f} {r['rate']:>9}  {first_loss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
